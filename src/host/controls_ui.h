// The in-game controls window (F4): edits a copy of both players' bindings, captures keys and
// gamepad inputs, and on closing saves "controls.ini" and puts the copy in force. It owns a Dear
// ImGui context of its own, current only inside its calls. Window thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

#include "host/control_bindings.h"
#include "host/host_window.h"

struct ImGuiContext;

namespace tessel {

class ControlsUi final : public HostUiLayer {
 public:
  ControlsUi() = default;
  ~ControlsUi() override;
  ControlsUi(const ControlsUi&) = delete;
  ControlsUi& operator=(const ControlsUi&) = delete;

  // Throws std::runtime_error("In-game controls UI initialization failed").
  void init(SDL_Window* window, SDL_Renderer* renderer, BindingsRuntime* runtime) override;
  bool handle_event(const SDL_Event& event) override;
  bool is_open() const override { return open; }
  uint64_t prepare(bool online) override;
  void render() override;
  void shutdown() override;
  bool save_and_close();

  // Starts remapping one cell: key index in kGbaKeyNames order, column -1 keyboard, 0/1 gamepad.
  void begin_capture(int player, int key, int column);
  void reset_capture();
  // Selects a player's tab at the next draw.
  void show_player_tab(int player) { select_tab_ = player; }

  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  ImGuiContext* context = nullptr;
  BindingsRuntime* runtime = nullptr;
  ControlBindings edited;
  bool open = false;
  std::string status;
  int32_t capture_player = -1;
  int32_t capture_key = 0;
  int32_t capture_column = -1;
  uint64_t capture_ready_ms = 0;
  bool capture_armed = false;

 private:
  void open_window();
  void close_window();
  bool capture_event(const SDL_Event& event);
  void draw_player_tabs();
  void draw_remap_popup();
  SDL_GameController* capture_pad() const;
  int select_tab_ = -1;
};

}  // namespace tessel
