// The in-game controls window (F4): edits a copy of both players' bindings, captures keys and
// gamepad inputs, and on closing saves "controls.ini" and puts the copy in force. It owns a Dear
// ImGui context of its own, current only inside its calls. Window thread only; the save runs on
// a writer thread of its own while the window stays open.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/control_bindings.h"
#include "host/host_window.h"
#include "platform/file_writer.h"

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
  // Waits for a save on its way and puts it in force first.
  void shutdown() override;
  // Closes the window and returns true when nothing changed. Otherwise false: the edited copy is
  // saved off this thread (one save at a time; `status` reads "Saving...") and the window closes
  // once the save has landed, with the copy in force; edits made while it was on its way are
  // saved after it. A failed save leaves the window open with its message in `status` and the
  // live bindings as they were.
  bool save_and_close();
  // A save is on its way: the window stays open and the players' inputs stay held.
  bool saving() const { return save_ != nullptr; }
  // Waits for the save on its way, and those that follow from it, and lands them.
  void finish_save();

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
  void start_save();
  // Takes the outcome of the save on its way once it has posted.
  void land_save();
  bool capture_event(const SDL_Event& event);
  void draw_player_tabs();
  void draw_remap_popup();
  SDL_GameController* capture_pad() const;
  int select_tab_ = -1;
  std::shared_ptr<platform::WriteOutcome> save_;  // the save on its way
  ControlBindings saving_;                        // what it writes
  platform::FileWriter writer_{"controls: the bindings could not be saved: "};
};

}  // namespace tessel
