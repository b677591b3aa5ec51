#include "host/controls_ui.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tessel {
namespace {

constexpr int kScancodeF4 = 61;
constexpr int kScancodeEscape = 41;

// Row labels, in the order of kBindingRowKeys.
const char* const kRowNames[kGbaKeyCount] = {"Up", "Down", "Left", "Right", "A", "B", "R", "L", "Start", "Select"};

const char* key_label(int key) {
  for (int i = 0; i < kGbaKeyCount; ++i)
    if (kBindingRowKeys[i] == key) return kRowNames[i];
  return "?";
}

// Makes a context current for one call and puts the previous one back.
class ContextScope {
 public:
  explicit ContextScope(ImGuiContext* ctx) : previous_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
  ~ContextScope() { ImGui::SetCurrentContext(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ImGuiContext* previous_;
};

void clear_keyboard_state() {
  ImGuiIO& io = ImGui::GetIO();
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

bool is_input_event(Uint32 type) {
  switch (type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<HostUiLayer> make_default_controls_ui() { return std::make_unique<ControlsUi>(); }

ControlsUi::~ControlsUi() { shutdown(); }

void ControlsUi::init(SDL_Window* w, SDL_Renderer* r, BindingsRuntime* rt) {
  window = w;
  renderer = r;
  runtime = rt;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
  ImFontConfig font;
  font.SizePixels = 16.0f;  // no dynamic font sizes: the one size is baked into the atlas
  io.Fonts->AddFontDefault(&font);
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_WindowBg] = ImVec4(0.045f, 0.06f, 0.085f, 0.98f);
  style.WindowPadding = ImVec2(18, 16);
  style.WindowRounding = 10;
  style.FramePadding = ImVec2(8, 6);
  style.FrameRounding = 4;
  style.ItemSpacing = ImVec2(8, 7);
  const bool platform_ok = ImGui_ImplSDL2_InitForSDLRenderer(window);
  const bool renderer_ok = platform_ok && ImGui_ImplSDLRenderer_Init(renderer);
  if (!renderer_ok) {
    if (platform_ok) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(context);
    context = nullptr;
    ImGui::SetCurrentContext(previous);
    throw std::runtime_error("In-game controls UI initialization failed");
  }
  ImGui::SetCurrentContext(previous);
}

void ControlsUi::shutdown() {
  if (context == nullptr) return;
  if (runtime != nullptr) runtime->editing = false;
  {
    ContextScope scope(context);
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  }
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(context);
  if (previous != context) ImGui::SetCurrentContext(previous);
  context = nullptr;
  open = false;
}

void ControlsUi::reset_capture() {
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
  clear_keyboard_state();
}

void ControlsUi::close_window() {
  runtime->editing = false;
  open = false;
  runtime->hold[0] = runtime->hold[1] = true;
  runtime->pressed[0] = runtime->pressed[1] = 0;
  reset_capture();
}

bool ControlsUi::save_and_close() {
  if (runtime == nullptr) return false;
  if (!bindings_equal(edited, runtime->current) && !apply_control_bindings(*runtime, edited, status)) return false;
  close_window();
  return true;
}

bool ControlsUi::handle_event(const SDL_Event& e) {
  if (context == nullptr || runtime == nullptr) return false;
  ContextScope scope(context);
  const bool was_open = open;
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
      if (e.type == SDL_KEYUP || e.type == SDL_CONTROLLERBUTTONUP) ImGui_ImplSDL2_ProcessEvent(&e);
    } else {
      ImGui_ImplSDL2_ProcessEvent(&e);
    }
  }
  return is_input_event(e.type) && (was_open || open);
}

SDL_GameController* ControlsUi::capture_pad() const {
  const int slot = edited.players[capture_player].pad_slot;
  return slot == 0 || slot == 1 ? runtime->pads[slot].handle : nullptr;
}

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

void ControlsUi::draw(bool online) {
  if (!open || context == nullptr) return;
  ContextScope scope(context);
  refresh_player_gamepads(*runtime);
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  float sx = 1.0f, sy = 1.0f;
  SDL_RenderGetScale(renderer, &sx, &sy);
  SDL_Rect vp{};
  SDL_RenderGetViewport(renderer, &vp);
  SDL_RenderSetLogicalSize(renderer, 0, 0);
  SDL_RenderSetScale(renderer, 1.0f, 1.0f);
  SDL_RenderSetViewport(renderer, nullptr);

  ImGui_ImplSDLRenderer_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, 0x91000000);
  ImGui::SetNextWindowPos(ImVec2(size.x * 0.5f, size.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(std::min(size.x - 20, 760.0f), std::min(size.y - 20, 660.0f)), ImGuiCond_Always);
  if (ImGui::Begin("Controls / F4", nullptr,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    if (online) {
      ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.35f, 1.0f), "ONLINE - MATCH RUNNING");
    } else {
      ImGui::TextColored(ImVec4(0.35f, 0.85f, 0.72f, 1.0f), "OFFLINE - GAME PAUSED");
    }
    ImGui::TextWrapped("Your inputs are held neutral while editing. Changes apply when you close.");
    if (ImGui::Button("Save and close", ImVec2(150, 0))) save_and_close();
    ImGui::SameLine();
    if (ImGui::Button("Discard changes")) {
      edited = runtime->current;
      close_window();
    }
    ImGui::SameLine();
    ImGui::TextDisabled("F4 / Esc: save and close");
    if (!status.empty()) ImGui::TextWrapped("%s", status.c_str());
    ImGui::Separator();
    draw_player_tabs();
    draw_remap_popup();
  }
  ImGui::End();
  ImGui::Render();
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());

  if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(renderer, lw, lh);
  SDL_RenderSetScale(renderer, sx, sy);
  SDL_RenderSetViewport(renderer, &vp);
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
  select_tab_ = -1;
}

void ControlsUi::draw_remap_popup() {
  if (capture_player != -1 && !ImGui::IsPopupOpen("Remap input")) ImGui::OpenPopup("Remap input");
  if (!ImGui::BeginPopupModal("Remap input", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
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
  if (!capture_armed) capture_armed = remap_inputs_released(keyboard, pad);
  ImGui::TextDisabled("Esc cancels. F4 is reserved for this overlay.");
  if (ImGui::Button("Cancel")) {
    reset_capture();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tessel
