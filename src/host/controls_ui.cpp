/*
 * Runs the window in which both players' bindings are edited while the game keeps using the old
 * ones. Edits go into `edited`; `runtime->current` changes when a save of them has landed.
 * handle_event opens and closes the window and feeds either a running capture or ImGui, prepare
 * builds the frame and picks up a finished save, and render draws what prepare built. A capture
 * needs both paths: the drawn popup arms it, then an event completes it. init has to come first,
 * and the runtime it receives must still be alive at shutdown.
 */
#include "host/controls_ui.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "host/imgui_layer.h"

namespace tessel {
namespace {

constexpr int kScancodeF4 = 61;
constexpr int kScancodeEscape = 41;

// Row labels, in the order of kBindingRowKeys.
const char* const kRowNames[kGbaKeyCount] = {"Up", "Down", "Left", "Right", "A", "B", "R", "L", "Start", "Select"};

// Takes a key index in key-bit order and searches for its row, because the rows are shown in
// another order: key 0 (A) is found at row 4, which reads "A".
const char* key_label(int key) {
  for (int i = 0; i < kGbaKeyCount; ++i)
    if (kBindingRowKeys[i] == key) return kRowNames[i];
  return "?";
}

}  // namespace

std::unique_ptr<HostUiLayer> make_default_controls_ui() { return std::make_unique<ControlsUi>(); }

ControlsUi::~ControlsUi() { shutdown(); }

void ControlsUi::init(SDL_Window* w, SDL_Renderer* r, BindingsRuntime* rt) {
  window = w;
  renderer = r;
  runtime = rt;
  context = create_layer_context(window, renderer, 16.0f, ImGuiConfigFlags_NavEnableKeyboard);
  if (context == nullptr) throw std::runtime_error("In-game controls UI initialization failed");
  ImGuiContextScope scope(context);
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_WindowBg] = ImVec4(0.045f, 0.06f, 0.085f, 0.98f);
  style.WindowPadding = ImVec2(18, 16);
  style.WindowRounding = 10;
  style.FramePadding = ImVec2(8, 6);
  style.FrameRounding = 4;
  style.ItemSpacing = ImVec2(8, 7);
}

void ControlsUi::shutdown() {
  // Comes before the context check and needs no ImGui context: landing a save works on the runtime
  // and this object's own fields. A second shutdown, as from the destructor, finds neither a save
  // nor a context and does nothing.
  finish_save();
  if (context == nullptr) return;
  if (runtime != nullptr) runtime->editing = false;
  destroy_layer_context(context);
  context = nullptr;
  open = false;
}

void ControlsUi::reset_capture() {
  // -1 here is what marks that no capture runs. The column cannot tell, since its -1 also stands
  // for the keyboard.
  capture_player = -1;
  capture_key = 0;
  capture_column = -1;
  capture_ready_ms = 0;
  capture_armed = false;
}

void ControlsUi::begin_capture(int player, int key, int column) {
  capture_player = player;
  capture_key = key;
  capture_column = column;
  // Inputs are swallowed for the first 180 ms: a capture begun at tick 1000 accepts one from tick
  // 1180 on, provided the popup has armed it by then.
  capture_ready_ms = SDL_GetTicks() + 180;
  capture_armed = false;
}

void ControlsUi::open_window() {
  edited = runtime->current;
  status.clear();
  reset_capture();
  runtime->editing = true;
  open = true;
  runtime->hold[0] = runtime->hold[1] = true;
  runtime->pressed[0] = runtime->pressed[1] = 0;
  clear_layer_keys();
}

void ControlsUi::close_window() {
  runtime->editing = false;
  open = false;
  // Held again on the way out, so that the key or button still down from closing the window does
  // not reach the game as a press.
  runtime->hold[0] = runtime->hold[1] = true;
  runtime->pressed[0] = runtime->pressed[1] = 0;
  reset_capture();
}

bool ControlsUi::save_and_close() {
  if (runtime == nullptr) return false;
  // A finished save may not have been taken yet. Landing it first lets the comparison below use
  // the bindings it put in force; if it failed, `edited` still differs and this request tries
  // again.
  land_save();
  // A request while a save is on its way starts nothing: the newest edits follow once it lands.
  if (saving()) return false;
  if (bindings_equal(edited, runtime->current)) {
    close_window();
    return true;
  }
  start_save();
  land_save();  // a writer without a thread has written it already
  return !open;
}

void ControlsUi::start_save() {
  // The window stays editable during the save, so what is being written is kept apart from
  // `edited`; land_save needs exactly this copy.
  saving_ = edited;
  status = "Saving...";
  auto outcome = std::make_shared<platform::WriteOutcome>();
  save_ = outcome;
  // The durable replace syncs the disk twice: never on the window's thread.
  writer_.write_later(
      runtime->path,
      [bindings = saving_, path = runtime->path, outcome] {
        std::string error;
        const bool ok = save_game_control_bindings(bindings, path, error);
        outcome->post(ok, std::move(error));
      },
      nullptr, false);
}

void ControlsUi::land_save() {
  bool ok = false;
  std::string error;
  if (save_ == nullptr || !save_->posted(&ok, &error)) return;
  // Cleared before anything else, because start_save below may set it again and finish_save loops
  // on it.
  save_ = nullptr;
  if (!ok) {
    status = error;  // the live bindings stay as they were
    return;
  }
  put_control_bindings_in_force(*runtime, saving_);
  // Edits made during the write get their own save. If A was remapped and saved, and B changed
  // meanwhile, the first landing puts A in force and a second save then writes both; the window
  // closes after that one.
  if (!bindings_equal(edited, runtime->current)) {
    start_save();
    return;
  }
  status.clear();
  close_window();
}

void ControlsUi::finish_save() {
  // A loop, since landing one save can start the next. It ends because `edited` cannot change
  // while this thread waits here, and a failed save starts no other.
  while (saving()) {
    writer_.wait();
    land_save();
  }
}

bool ControlsUi::handle_event(const SDL_Event& e) {
  if (context == nullptr || runtime == nullptr) return false;
  ImGuiContextScope scope(context);
  const bool was_open = open;
  // Tested before the capture, so F4 saves and closes even in the middle of a remap and cannot be
  // bound. Repeats are ignored, or holding the key would toggle the window again and again.
  if (e.type == SDL_KEYDOWN && e.key.keysym.scancode == kScancodeF4 && e.key.repeat == 0) {
    if (open) {
      save_and_close();
    } else {
      open_window();
    }
  } else if (open) {
    if (e.type == SDL_KEYDOWN && e.key.keysym.scancode == kScancodeEscape && capture_player == -1) {
      save_and_close();
    } else if (capture_event(e)) {
      // Releases still reach ImGui during a capture; otherwise a key that went down before it
      // began would stay down in ImGui's state.
      if (e.type == SDL_KEYUP || e.type == SDL_CONTROLLERBUTTONUP) ImGui_ImplSDL2_ProcessEvent(&e);
    } else {
      ImGui_ImplSDL2_ProcessEvent(&e);
    }
  }
  // Looks at the state before and after, so the F4 press that opens the window and the one that
  // closes it both count as taken.
  return is_layer_input_event(e.type) && (was_open || open);
}

// Valid only while a capture runs, as capture_player is used as an index.
SDL_GameController* ControlsUi::capture_pad() const {
  const int slot = edited.players[capture_player].pad_slot;
  return slot == 0 || slot == 1 ? runtime->pads[slot].handle : nullptr;
}

// True means the event is used up, even when it binds nothing. Event types outside the list, such
// as the mouse, go on to ImGui, which keeps the popup's Cancel button working.
bool ControlsUi::capture_event(const SDL_Event& e) {
  if (capture_player == -1) return false;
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
  if (e.type == SDL_KEYDOWN && e.key.keysym.scancode == kScancodeEscape) {
    reset_capture();
    return true;
  }
  if (!capture_armed || SDL_GetTicks() < capture_ready_ms) return true;
  PlayerBindings& player = edited.players[capture_player];
  if (capture_column == -1) {
    if (e.type == SDL_KEYDOWN && e.key.repeat == 0 && e.key.keysym.scancode != kScancodeF4) {
      player.keys[capture_key] = static_cast<int32_t>(e.key.keysym.scancode);
      reset_capture();
    }
    return true;
  }
  const int slot = player.pad_slot;
  const SDL_JoystickID id = slot == 0 || slot == 1 ? runtime->pads[slot].id : 0;
  PadInput input;
  if (e.type == SDL_CONTROLLERBUTTONDOWN && e.cbutton.which == id) {
    // An axis has to pass 22,000, well beyond the 12,000 within which the capture arms, so slight
    // drift binds nothing. A value of -25,000 on axis 1 is stored as {3, 1}, and 25,000 as {2, 1}.
    input = {1, e.cbutton.button};
  } else if (e.type == SDL_CONTROLLERAXISMOTION && e.caxis.which == id && std::abs(static_cast<int>(e.caxis.value)) > 22000) {
    input = {e.caxis.value < 0 ? 3 : 2, e.caxis.axis};
  } else {
    return true;
  }
  player.pad[capture_key][capture_column == 1 ? 1 : 0] = input;
  reset_capture();
  return true;
}

uint64_t ControlsUi::prepare(bool online) {
  // Stands before the open check because landing may close the window, in which case no frame is
  // built and 0 is returned.
  land_save();  // every presented frame looks for the save on its way
  if (!open || context == nullptr) return 0;
  ImGuiContextScope scope(context);
  refresh_player_gamepads(*runtime);

  ImGui_ImplSDLRenderer_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, 0x91000000);
  ImGui::SetNextWindowPos(ImVec2(size.x * 0.5f, size.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Leaves a 10 pixel margin on small displays: 640 by 480 gives a window of 620 by 460.
  ImGui::SetNextWindowSize(ImVec2(std::min(size.x - 20, 760.0f), std::min(size.y - 20, 660.0f)), ImGuiCond_Always);
  if (ImGui::Begin("Controls / F4", nullptr,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    if (online) {
      ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.35f, 1.0f), "ONLINE - MATCH RUNNING");
    } else {
      ImGui::TextColored(ImVec4(0.35f, 0.85f, 0.72f, 1.0f), "OFFLINE - GAME PAUSED");
    }
    ImGui::TextWrapped("Your inputs are held neutral while editing. Changes apply when you close.");
    // This can close the window in mid-frame. The rest is still drawn, since ImGui needs its Begin
    // and End calls paired and the frame finished.
    if (ImGui::Button("Save and close", ImVec2(150, 0))) save_and_close();
    ImGui::SameLine();
    // What is on its way to the disk cannot be called back.
    ImGui::BeginDisabled(saving());
    if (ImGui::Button("Discard changes")) {
      edited = runtime->current;
      close_window();
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextDisabled("F4 / Esc: save and close");
    if (!status.empty()) ImGui::TextWrapped("%s", status.c_str());
    ImGui::Separator();
    draw_player_tabs();
    draw_remap_popup();
  }
  ImGui::End();
  ImGui::Render();
  return draw_data_digest(ImGui::GetDrawData());
}

// Needs a frame built by prepare beforehand, whose draw data ImGui keeps until the next NewFrame.
void ControlsUi::render() {
  if (context == nullptr) return;
  ImGuiContextScope scope(context);
  WindowPixelScope pixels(renderer);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
}

void ControlsUi::draw_player_tabs() {
  if (!ImGui::BeginTabBar("players")) return;
  for (int p = 0; p < 2; ++p) {
    const ImGuiTabItemFlags flags = select_tab_ == p ? ImGuiTabItemFlags_SetSelected : 0;
    if (!ImGui::BeginTabItem(p == 0 ? "Player 1" : "Player 2", nullptr, flags)) continue;
    ImGui::PushID(p);
    PlayerBindings& player = edited.players[p];
    ImGui::Checkbox("Keyboard", &player.keyboard);
    ImGui::SameLine();
    if (ImGui::SmallButton("Reset player")) {
      ControlBindings defaults;
      default_control_bindings(defaults);
      player = defaults.players[p];
    }
    ImGui::SetNextItemWidth(-1);
    if (ImGui::BeginCombo("##pad", gamepad_seat_label(*runtime, player.pad_slot).c_str())) {
      for (int slot = -1; slot <= 1; ++slot) {
        if (ImGui::Selectable(gamepad_seat_label(*runtime, slot).c_str(), player.pad_slot == slot)) {
          // Seats are swapped, not shared: with player 1 on seat 0 and player 2 on seat 1, player
          // 1 choosing 1 moves player 2 to 0.
          choose_gamepad_seat(edited, p, slot);
        }
      }
      ImGui::EndCombo();
    }
    ImGui::TextDisabled("Click to remap. Right-click to clear.");
    if (ImGui::BeginTable("bindings", 4, ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_BordersInnerH)) {
      ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 58);
      ImGui::TableSetupColumn("Keyboard");
      ImGui::TableSetupColumn("Gamepad");
      ImGui::TableSetupColumn("Alternate");
      ImGui::TableHeadersRow();
      for (int row = 0; row < kGbaKeyCount; ++row) {
        const int key = kBindingRowKeys[row];
        ImGui::PushID(row);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(kRowNames[row]);
        ImGui::TableNextColumn();
        const std::string key_name = key_binding_name(player.keys[key]) + "##key";
        if (ImGui::Button(key_name.c_str(), ImVec2(-1, 0))) begin_capture(p, key, -1);
        if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) player.keys[key] = 0;
        for (int c = 0; c < 2; ++c) {
          ImGui::TableNextColumn();
          ImGui::BeginDisabled(player.pad_slot == -1);
          // The text after ## is not shown but is part of the ImGui ID. Without it, two cells of a
          // row with the same name, such as two unbound ones, would collide.
          const std::string label = pad_input_name(player.pad[key][c]) + (c == 0 ? "##pad0" : "##pad1");
          if (ImGui::Button(label.c_str(), ImVec2(-1, 0))) begin_capture(p, key, c);
          if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) player.pad[key][c] = PadInput{};
          ImGui::EndDisabled();
        }
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    ImGui::PopID();
    ImGui::EndTabItem();
  }
  ImGui::EndTabBar();
  // The request lasts for one drawn frame; left set, it would force the tab back whenever the user
  // picked the other one.
  select_tab_ = -1;
}

void ControlsUi::draw_remap_popup() {
  // Opened here rather than in begin_capture because ImGui resolves a popup's name against the
  // current ID stack, which must be the same for OpenPopup and BeginPopupModal.
  if (capture_player != -1 && !ImGui::IsPopupOpen("Remap input")) ImGui::OpenPopup("Remap input");
  if (!ImGui::BeginPopupModal("Remap input", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // The capture ended in an event since the last draw, by a binding or by Esc, so the popup
  // follows it.
  if (capture_player == -1) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::Text("Player %d / %s", capture_player + 1, key_label(capture_key));
  const bool keyboard = capture_column == -1;
  SDL_GameController* pad = keyboard ? nullptr : capture_pad();
  ImGui::TextUnformatted(keyboard ? "Release keys, then press a key."
                                  : "Release controls, then press a button or move a stick.");
  if (!keyboard && pad == nullptr) ImGui::TextUnformatted("Connect the selected gamepad.");
  // Checked on each draw until it succeeds, then kept until the capture is reset. Without the
  // wait, an Enter or Space press that activated the cell could be bound itself.
  if (!capture_armed) capture_armed = remap_inputs_released(keyboard, pad);
  ImGui::TextDisabled("Esc cancels. F4 is reserved for this overlay.");
  if (ImGui::Button("Cancel")) {
    reset_capture();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tessel
