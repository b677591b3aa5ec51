// The launcher's controls editor: the "Controllers" page and its remap capture.
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorgate/launcher.h"
#include "quorgate/launcher_ui.h"

namespace quor {
namespace {

using tessel::kGbaKeyCount;
using tessel::PadInput;
using tessel::PlayerBindings;

// Rows in kBindingRowKeys order; names in GBA key order.
using tessel::kBindingRowKeys;
const char* const* const kKeyNames = tessel::kGbaKeyNames;

void end_capture(LauncherState& s) { s.capture = RemapCapture{}; }

// Null both for a player without a seat (pad_slot -1) and for a seat with no gamepad in it.
SDL_GameController* seat_pad(LauncherState& s, int player) {
  const int seat = s.bindings.players[player].pad_slot;
  return seat == 0 || seat == 1 ? s.pads.pads[seat].handle : nullptr;
}

}  // namespace

// Feeds one event to the running capture and returns true when the event is used up. During a
// capture that holds for keyboard, button and axis events even when nothing gets bound, while
// others, such as the mouse events the Cancel button needs, return false. begin_capture starts the
// capture, draw_remap_modal arms it, and a binding taken here ends it.
bool handle_remap_event(LauncherState& s, const SDL_Event& e) {
  RemapCapture& c = s.capture;
  if (c.player == -1) return false;
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      break;
    default:
      return false;
  }
  // Tested before the arming check, so Esc cancels even while the controls are still being
  // released.
  if (e.type == SDL_KEYDOWN && e.key.keysym.scancode == SDL_SCANCODE_ESCAPE) {
    end_capture(s);
    return true;
  }
  if (e.type == SDL_KEYDOWN && e.key.keysym.scancode == SDL_SCANCODE_F4) {
    s.status = "F4 is reserved for in-game remapping. Choose another key.";
    return true;
  }
  // The input that started the capture must not become the binding: nothing is taken until
  // draw_remap_modal has seen the controls released and the 180 ms set by begin_capture are over.
  if (!c.armed || SDL_GetTicks64() < c.ready_ms) return true;
  PlayerBindings& player = s.bindings.players[c.player];
  if (c.column == -1) {
    if (e.type == SDL_KEYDOWN && e.key.repeat == 0) {
      player.keys[c.action] = static_cast<int32_t>(e.key.keysym.scancode);
      end_capture(s);
    }
    return true;
  }
  const int seat = player.pad_slot;
  // The gamepad may be unplugged during the capture. Events are then swallowed and the capture
  // stays open until a pad is back in the seat or the user cancels.
  if ((seat != 0 && seat != 1) || s.pads.pads[seat].handle == nullptr) return true;
  const SDL_JoystickID id = s.pads.pads[seat].id;
  PadInput input;
  if (e.type == SDL_CONTROLLERBUTTONDOWN && e.cbutton.which == id) {
    input = {1, e.cbutton.button};
  } else if (e.type == SDL_CONTROLLERAXISMOTION && e.caxis.which == id && std::abs(static_cast<int>(e.caxis.value)) > 22000) {
    // The first number is the kind of input: 1 a button, 2 an axis pushed positive, 3 negative.
    // The threshold of 22000 is about two thirds of the full 32767, so drift and light touches are
    // ignored; a value of -25000 gives kind 3.
    input = {e.caxis.value > 0 ? 2 : 3, e.caxis.axis};
  } else {
    return true;
  }
  player.pad[c.action][c.column == 1 ? 1 : 0] = input;
  end_capture(s);
  return true;
}

std::string controls_path(const LauncherState& s) { return (std::filesystem::path(s.folder) / "controls.ini").string(); }

// saved_bindings follows only after the file is written, so after a failed save Revert still goes
// back to the last record saved or loaded.
bool save_bindings(LauncherState& s) {
  if (!tessel::save_control_bindings(s.bindings, controls_path(s), s.status)) {
    s.status_error = true;
    s.bindings_save_failed = true;
    return false;
  }
  s.saved_bindings = s.bindings;
  s.bindings_save_failed = false;
  s.status = "Controller bindings saved.";
  s.status_error = false;
  return true;
}

void reload_bindings_after_game(LauncherState& s) {
  // Edits not yet saved win over the file: reloading would discard them.
  if (!tessel::bindings_equal(s.bindings, s.saved_bindings)) return;
  // Both records take what the load gives, the defaults included when the file cannot be read:
  // a failed read must not look like an edit that exit or the next launch would save over the file.
  // After a failed save the bindings count as saved again only once the file is read whole.
  if (tessel::load_control_bindings(s.bindings, controls_path(s), nullptr)) s.bindings_save_failed = false;
  s.saved_bindings = s.bindings;
}

// A failed save outranks the comparison, so "Not saved" shows even after Revert has made both
// records equal.
BindingsMark bindings_mark(const LauncherState& s) {
  if (s.bindings_save_failed) return BindingsMark::not_saved;
  return tessel::bindings_equal(s.bindings, s.saved_bindings) ? BindingsMark::saved : BindingsMark::unsaved_changes;
}

const char* bindings_mark_text(BindingsMark mark) {
  switch (mark) {
    case BindingsMark::saved:
      return "Saved";
    case BindingsMark::unsaved_changes:
      return "Unsaved changes";
    case BindingsMark::not_saved:
      break;
  }
  return "Not saved";
}

namespace {

// The capture record leads and the popup follows: a capture begun by a click opens it, and one
// ended by handle_remap_event closes it on the next draw. It is called outside the tabs and
// tables, because ImGui ties a popup's id to the id stack at the call.
void draw_remap_modal(LauncherState& s) {
  RemapCapture& c = s.capture;
  if (c.player != -1 && !ImGui::IsPopupOpen("Remap input")) ImGui::OpenPopup("Remap input");
  if (!ImGui::BeginPopupModal("Remap input", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  if (c.player == -1) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::Text("Player %u / %s", static_cast<unsigned>(c.player + 1), kKeyNames[c.action]);
  const bool keyboard = c.column == -1;
  ImGui::TextUnformatted(keyboard ? "Release keys, then press the new key."
                                  : "Release controls, then press a button or move a stick/trigger.");
  SDL_GameController* pad = keyboard ? nullptr : seat_pad(s, c.player);
  if (!keyboard && pad == nullptr) ImGui::TextColored(kWarning, "Connect the selected gamepad to continue.");
  // Stays set once true, so pressing the new input does not disarm the capture again.
  if (!c.armed) c.armed = tessel::remap_inputs_released(keyboard, pad);
  ImGui::TextColored(kMuted, "Esc cancels. Changes remain pending until saved or launched.");
  if (ImGui::Button("Cancel", ImVec2(130, 32))) {
    end_capture(s);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// Records what is being remapped; the popup itself opens when draw_remap_modal runs later in the
// same frame. column is -1 for the keyboard, 0 for the gamepad and 1 for the alternate.
void begin_capture(LauncherState& s, int player, int key, int column) {
  s.capture.player = player;
  s.capture.action = static_cast<uint32_t>(key);
  s.capture.column = column;
  s.capture.ready_ms = SDL_GetTicks64() + 180;
  s.capture.armed = false;
}

void draw_player(LauncherState& s, int p) {
  PlayerBindings& player = s.bindings.players[p];
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  // On a short window the table scrolls inside its child, so the lines below stay in view.
  const float below = 2 * ImGui::GetTextLineHeightWithSpacing();
  // With 500 pixels left and 20 per line the child gets 460; the limits keep it between 240 and
  // 590.
  ImGui::BeginChild("bindings", ImVec2(0, std::clamp(ImGui::GetContentRegionAvail().y - below, 240.0f, 590.0f)), true);
  ImGui::Checkbox("Enable keyboard", &player.keyboard);
  ImGui::SameLine();
  if (ImGui::SmallButton("Reset this player")) {
    tessel::ControlBindings defaults;
    tessel::default_control_bindings(defaults);
    player = defaults.players[p];
  }
  ImGui::SetNextItemWidth(-1);
  if (ImGui::BeginCombo("##gamepad", tessel::gamepad_seat_label(s.pads, player.pad_slot).c_str())) {
    for (int seat = -1; seat <= 1; ++seat) {
      if (ImGui::Selectable(tessel::gamepad_seat_label(s.pads, seat).c_str(), player.pad_slot == seat)) {
        tessel::choose_gamepad_seat(s.bindings, p, seat);
      }
    }
    ImGui::EndCombo();
  }
  ImGui::TextColored(kMuted, "Click a binding to change it. Right-click to clear it.");
  if (ImGui::BeginTable("bindings-table", 4, ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_BordersInnerH)) {
    ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 70);
    ImGui::TableSetupColumn("Keyboard");
    ImGui::TableSetupColumn("Gamepad");
    ImGui::TableSetupColumn("Alternate");
    ImGui::TableHeadersRow();
    for (int row = 0; row < kGbaKeyCount; ++row) {
      const int key = kBindingRowKeys[row];
      // Buttons in different rows can carry the same label, so the row number has to tell their
      // ids apart; the "##" endings do so within a row and are not shown.
      ImGui::PushID(row);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(kKeyNames[key]);
      ImGui::TableNextColumn();
      if (ImGui::Button((tessel::key_binding_name(player.keys[key]) + "##key").c_str(), ImVec2(-1, 30))) {
        begin_capture(s, p, key, -1);
      }
      // IsItemClicked asks about the last item drawn, so it must follow its button directly. Zero
      // is SDL's unknown scancode.
      if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) player.keys[key] = 0;
      for (int c = 0; c < 2; ++c) {
        ImGui::TableNextColumn();
        // Without a seat neither the click nor the right-click works, so the stored gamepad
        // bindings stay unchanged.
        ImGui::BeginDisabled(player.pad_slot == -1);
        const std::string label = tessel::pad_input_name(player.pad[key][c]) + (c == 0 ? "##pad0" : "##pad1");
        if (ImGui::Button(label.c_str(), ImVec2(-1, 30))) begin_capture(s, p, key, c);
        if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) player.pad[key][c] = PadInput{};
        ImGui::EndDisabled();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  // Read after the table, so a binding changed in this frame counts at once. Bit k stands for key
  // k: a value of 5 lights names 0 and 2.
  const uint16_t held = tessel::player_keyinput(player, SDL_GetKeyboardState(nullptr), seat_pad(s, p));
  ImGui::TextUnformatted("Input check:");
  for (int k = 0; k < kGbaKeyCount; ++k) {
    ImGui::SameLine(0, 8);
    ImGui::TextColored((held >> k) & 1 ? kAccent : kMuted, "%s", kKeyNames[k]);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

}  // namespace

void draw_controllers_page(LauncherState& s) {
  page_title("Controllers");
  ImGui::TextColored(kMuted, "Remap keyboard, buttons and sticks independently for each player.");
  // Comes before the seat labels, the input check and the count below, which all read these pads.
  tessel::refresh_player_gamepads(s.pads);
  ImGui::TextWrapped("Bindings apply to menus and battles. Press F4 in game to change them immediately.");
  ImGui::TextColored(s.controller_db_loaded ? kMuted : kWarning, "%s", s.controller_db_message.c_str());
  if (accent_button("Save bindings", ImVec2(180, 36))) save_bindings(s);
  ImGui::SameLine();
  if (ImGui::Button("Revert", ImVec2(105, 36))) s.bindings = s.saved_bindings;
  ImGui::SameLine();
  // Taken after the two buttons, so that it shows the result of a click in this frame.
  const BindingsMark mark = bindings_mark(s);
  const ImVec4& colour = mark == BindingsMark::saved ? kGood : mark == BindingsMark::not_saved ? kError : kWarning;
  ImGui::TextColored(colour, "%s", bindings_mark_text(mark));
  if (ImGui::BeginTabBar("players")) {
    for (int p = 0; p < 2; ++p) {
      if (ImGui::BeginTabItem(p == 0 ? "Player 1" : "Player 2")) {
        ImGui::PushID(p);
        draw_player(s, p);
        ImGui::PopID();
        ImGui::EndTabItem();
      }
    }
    ImGui::EndTabBar();
  }
  unsigned open = 0;
  for (const tessel::PlayerPad& pad : s.pads.pads) open += pad.handle != nullptr ? 1 : 0;
  ImGui::Text("%u gamepad(s) connected. Unplugging one player preserves the other seat.", open);
  draw_status_line(s);
  draw_remap_modal(s);
}

}  // namespace quor
