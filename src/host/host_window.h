// The SDL window of a windowed session and everything that belongs to it: renderer and frame
// texture, audio output, the window's gamepad and gyro sensor, hotkeys, per-window settings and
// the overlays drawn over the game. All calls run on the thread that runs the frame loop.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/content_layout.h"

namespace tessel {

class HostOverlay;
struct BindingsRuntime;
struct HostWindowState;

// The usable area of a display (the screen less its panels and docks); false when SDL knows no
// bounds for it.
bool usable_display_area(int display, ScreenArea* out);

// The session's view of one pump of the event queue, rebuilt on every call.
struct HostEvents {
  bool quit = false;
  bool overlay_paused = false;
  uint16_t keyinput = 0x3FF;  // player 1, active low: A B Select Start Right Left Up Down R L
  int32_t save_slot = 0;      // Shift+F1..F9
  int32_t load_slot = 0;      // F1..F9
  bool solar_brighter = false;
  bool solar_dimmer = false;
  bool solar_live = false;
  bool fast_forward = false;
  bool rewind = false;
  bool rewind_repeat = false;  // the rewind step repeats a held press
  bool toggle_fullscreen = false;
  bool toggle_pause = false;
  bool scale_up = false;
  bool scale_down = false;
  bool volume_up = false;
  bool volume_down = false;
  bool toggle_fps_title = false;
  int32_t mouse_dx = 0;
  bool mouse_drag = false;
  float gyro_rate = 0.0f;
  bool background = false;
  bool terminating = false;
};

// An overlay window drawn over the game with its own input (the F4 controls window, the online
// lobby). The window keeps one of each, made by the factories in HostWindowExtensions.
class HostUiLayer {
 public:
  virtual ~HostUiLayer() = default;
  // May throw std::runtime_error when its back-ends cannot start.
  virtual void init(SDL_Window* window, SDL_Renderer* renderer, BindingsRuntime* bindings) = 0;
  // True when the event was consumed.
  virtual bool handle_event(const SDL_Event& event) = 0;
  virtual bool is_open() const = 0;
  // Builds this frame's drawing without drawing it; a digest of what it would draw (equal
  // digests draw the same), 0 when there is nothing to draw.
  virtual uint64_t prepare(bool online) = 0;
  // Draws what the last prepare built.
  virtual void render() = 0;
  void draw(bool online) {
    if (prepare(online) != 0) render();
  }
  virtual void shutdown() = 0;
  // Lobby only: attach a model, or null to detach.
  virtual void attach(void* model) { (void)model; }
};

// Touch geometry handed to the touch model at each present.
struct TouchLayoutInfo {
  int32_t drawable_width = 0;
  int32_t drawable_height = 0;
  ContentRect content;
  int32_t logical_width = 240;
  int32_t logical_height = 160;
  int32_t margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
  float px_per_mm = 3.7795277f;
  int32_t inset_left = 0, inset_top = 0, inset_right = 0, inset_bottom = 0;
};

// The on-screen pad and the touch model. Without one the window has no touch handling.
class HostTouchInput {
 public:
  virtual ~HostTouchInput() = default;
  virtual uint32_t clock_ms() const = 0;
  virtual void set_policy(uint32_t claims, uint32_t tap_ms, uint32_t long_press_ms) = 0;
  // Finger down, up and motion events; may call HostWindow::rewrite_config_ini.
  virtual void handle_finger(HostWindowState& state, const SDL_Event& event) = 0;
  virtual void record_back_gesture(uint32_t time_ms) = 0;
  virtual void record_mouse_tap(int fingers, float view_x, float view_y, bool inside, uint32_t time_ms) = 0;
  virtual void tick(uint32_t time_ms) = 0;
  virtual void set_layout(const TouchLayoutInfo& layout) = 0;
  virtual void draw_pad(HostWindowState& state, HostOverlay& overlay) = 0;
  virtual void cancel_all(uint32_t time_ms) = 0;
};

// Filled by the product and by the pieces that plug into the window; read by create.
struct HostWindowExtensions {
  std::unique_ptr<HostUiLayer> (*make_controls_ui)() = nullptr;
  std::unique_ptr<HostUiLayer> (*make_lobby_ui)() = nullptr;
  std::unique_ptr<HostTouchInput> (*make_touch_input)() = nullptr;
  // The invitation channel: started after create and stopped before destroy, never for a
  // borrowed window.
  void (*invite_start)(SDL_Window* window) = nullptr;
  void (*invite_stop)(SDL_Window* window) = nullptr;
};
void set_host_window_extensions(const HostWindowExtensions& extensions);
// The touch handling and controls window a window gets when the extensions name none.
std::unique_ptr<HostTouchInput> make_default_touch_input();
std::unique_ptr<HostUiLayer> make_default_controls_ui();

// The 32-byte block with which the game host lends its window.
struct BorrowedWindow {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  BindingsRuntime* bindings = nullptr;
  uint8_t online = 0;
  uint8_t reserved[7] = {};
};
static_assert(sizeof(BorrowedWindow) == 32, "BorrowedWindow travels inside the combat request");

class HostWindow {
 public:
  HostWindow() = default;
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // Makes the C library's character type UTF-8 for the process first (window titles are UTF-8).
  // The window opens inside the display's usable area, at the largest scale up to `scale` that
  // fits there.
  bool create(int scale, int width, int height, const char* title, const char* screen_mode, bool linear, bool sharp,
              bool resize_view, bool resizable_window);
  void destroy();
  bool is_open() const { return open_; }
  HostWindowState* state() const { return state_; }

  void set_touch_policy(bool game_policy, uint32_t claims, int pad_default, bool emulation);
  bool suspend_in_background();
  void set_fps_in_title(bool on);
  // Shows the text as the window's title; the title given to create, which the frame-rate title
  // and a reclaimed window show, stays.
  void show_title(const char* text);
  void open_first_gamepad();
  // SDL2 reports added gamepads by device index.
  bool open_gamepad(int device_index);

  // Presenting (may throw std::runtime_error("cannot allocate presentation texture")).
  void present(const uint8_t* rgb, int width, int height);
  void present_logical(const uint8_t* rgb) { present(rgb, 0, 0); }
  // WindowBigger / WindowSmaller: one whole scale up or down, placed inside the display's usable
  // area. A step up stops at the largest scale whose window, with its frame, fits there (said
  // once in the log at each such stop); a step down is always taken.
  void step_scale(int delta);
  void set_fullscreen_mode(int mode);
  bool resize_logical(int width, int height);
  void set_view_margins(int left, int right, int top, int bottom);
  bool drawable_size(int* width, int* height) const;

  void queue_audio(const int16_t* samples, size_t count, uint32_t rate);
  void pump_events(HostEvents& out);

  // Both read "config.ini" in the folder. One that is there but cannot be read is said once, in
  // the log and as the window's notice (the defaults apply; it is never rewritten); each [KeyMap]
  // line whose key cannot be read is named in the log.
  void load_input_config(const char* folder, uint8_t assist_tools_default, uint8_t fast_forward_default);
  void load_config_ini(const char* folder);

  // The window's own notice, shown across its top by the overlay that draws the session's bars,
  // for duration_ms of being drawn; a newer one replaces it. May be called from any thread.
  void show_notice(std::string text, uint32_t duration_ms);
  // Once per drawn frame, with the drawing's clock (HostOverlay::time_ms): the notice while it
  // lasts, else empty.
  std::string notice_for_frame(uint32_t now_ms);

  bool assist_tools_enabled() const;
  int fast_forward_multiplier() const;
  int fullscreen_mode() const;
  bool fps_in_title() const;
  float pixels_per_mm() const;
  int volume() const;
  void set_volume(int volume);
  bool touch_pad_visible() const;
  bool audio_enhanced(bool* out) const;
  void set_overlay_hook(void (*hook)(HostOverlay&));
  void set_online_mode(bool on);
  void set_portrait_top_align(bool on);
  // Every present draws, even one that shows nothing new (uncapped runs measure the whole path).
  void set_redraw_every_frame(bool on);

 private:
  bool open_ = false;
  HostWindowState* state_ = nullptr;
};

// Current window's state: set by a successful create, cleared by destroy.
extern HostWindowState* g_host_window_state;
// While false, present and queue_audio return at once.
extern bool g_host_output_enabled;
extern bool g_lent_audio_was_paused;
// Set by the combat module to end its session; every pump then reports quit.
extern bool host_window_stop_request;
// Set when a quit or close request arrives for a borrowed window.
extern bool host_window_close_seen;

// The combat module fills this from the BorrowedWindow it receives before it creates its window.
void host_window_set_borrowed(const BorrowedWindow& lent);
void host_window_clear_borrowed();

BorrowedWindow host_window_lend();
void host_window_reclaim();
void host_window_sample_keyinput(uint32_t* out);
void host_window_attach_lobby(void* model);

bool pad_binding_pressed(SDL_GameController* pad, int pad_code);
enum class RewindStep { none, press, repeat };
// One rewind step at the press of the assist rewind input and a repeat every 500 ms while it is
// held.
RewindStep assist_rewind_step(bool held, uint32_t now_ms, bool& latch, uint32_t& repeat_ms);
void log_display_mode(SDL_Window* window, const char* label);
// The window's mode as SDL has it: 0 windowed, 1 fullscreen on the desktop, 2 exclusive.
int window_fullscreen_mode(SDL_Window* window);
// Rewrites "config.ini" with the window's [Touch] and [Audio] settings on the state's settings
// writer, and returns without waiting for it; the state's end finishes it.
void rewrite_config_ini(HostWindowState& state);
// Layout of the picture for the window's current view and drawable.
ContentRect compute_layout(HostWindowState& state, int* drawable_width, int* drawable_height);

}  // namespace tessel
