// Everything a host window owns. Allocated by HostWindow::create, freed by destroy.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/content_layout.h"
#include "host/control_bindings.h"
#include "host/host_notice.h"
#include "host/host_window.h"
#include "host/input_config.h"
#include "host/lcd_table.h"
#include "host/present_cadence.h"
#include "host/present_health.h"
#include "host/resampler.h"
#include "host/sdl_overlay.h"
#include "host/touch_pad.h"
#include "platform/file_writer.h"
#include "platform/x11_window_name.h"

namespace tessel {

struct DirectAudioStats {
  uint64_t pushes = 0;
  uint64_t samples_pushed = 0;
  uint64_t underruns = 0;
  uint64_t probe_samples = 0;
  uint64_t probe_nonzero = 0;
  double probe_sum_squares = 0.0;
  int32_t probe_peak = 0;
  uint32_t min_queued = 0xFFFFFFFFu;
  uint32_t max_queued = 0;
};

struct HostWindowState {
  HostWindowState() = default;
  HostWindowState(const HostWindowState&) = delete;
  HostWindowState& operator=(const HostWindowState&) = delete;

  bool borrowed = false;
  BindingsRuntime own_bindings;
  BindingsRuntime* bindings = &own_bindings;
  std::unique_ptr<HostUiLayer> controls_window;
  std::unique_ptr<HostUiLayer> lobby_ui;
  std::unique_ptr<HostTouchInput> touch;
  bool online = false;
  bool menu_paused = false;
  bool audio_paused_before_menu = true;

  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* frame_texture = nullptr;
  OverlayImage overlay_image;  // the pictures overlays draw
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  int32_t texture_width = 0;
  int32_t texture_height = 0;
  std::vector<uint8_t> upload_buffer;
  SDL_Texture* sharp_target = nullptr;
  int32_t sharp_target_width = 0;
  int32_t sharp_target_height = 0;
  bool sharp_warned = false;

  SDL_AudioDeviceID audio_device = 0;  // the SDL2 device stands for the stream
  SDL_GameController* gamepad = nullptr;
  SDL_JoystickID gamepad_id = 0;
  bool gamepad_gyro = false;
  SDL_Sensor* gyro_sensor = nullptr;
  bool gyro_input_logged = false;

  bool touch_controls = false;
  TouchAudioConfig touch_audio;  // pad visibility, toggle position, [Audio] enhanced
  std::string config_dir;
  // What the window says across its top (HostWindow::show_notice); shared with the settings
  // writer's work, which may set it after the state is gone.
  std::shared_ptr<HostNotice> notice = std::make_shared<HostNotice>();
  // The config.ini that could not be read, and why, once said: both loaders find it, it is said once.
  std::string config_ini_unreadable_said;
  // Rewrites "config.ini" off the frame thread; joined when the state goes.
  platform::FileWriter settings_writer{"config.ini: the settings could not be saved: "};
  bool touch_policy_game = false;
  uint32_t touch_claims = 0;
  bool touch_emulation = false;
  PadPointer pad_pointers[kPadPointers];
  float px_per_mm = 3.7795277f;
  float display_px_per_mm = 3.7795277f;
  bool dpi_overridden = false;
  int32_t safe_insets[4] = {0, 0, 0, 0};   // left, top, right, bottom
  int32_t view_margins[4] = {0, 0, 0, 0};  // left, right, top, bottom
  int32_t drawable_width = 0;
  int32_t drawable_height = 0;
  ContentRect content;
  void (*overlay_hook)(HostOverlay&) = nullptr;
  bool portrait_top_align = false;
  bool insets_from_env = false;
  bool background_reported = false;

  ResamplerState resampler;
  bool resampler_ready = false;  // guarded by audio_mutex
  SDL_mutex* audio_mutex = nullptr;
  bool audio_direct = false;
  bool direct_started = false;
  uint32_t source_rate = 65536;
  DirectAudioStats direct;
  PresentHealth health;

  std::unique_ptr<LcdTable> lcd;
  std::vector<uint8_t> lcd_buffer;

  int32_t logical_width = 240;
  int32_t logical_height = 160;
  bool dynamic_view = false;
  bool resize_view = false;
  bool resizable_window = false;
  bool linear_filter = false;
  bool sharp_filter = false;
  InputConfig input;  // hotkeys, assist inputs, assist tools, fast-forward multiplier
  bool assist_latch = false;
  uint32_t assist_repeat_ms = 0;
  int32_t window_scale = 1;
  // The usable area the window was opened inside; until the window manager reports the frame it
  // adds (for so many presents), present checks that the frame fits there too.
  ScreenArea usable_area;
  bool frame_fit_pending = false;
  int32_t frame_fit_presents_left = 0;
  // The scale at which a step up was refused and said so; 0 once the scale changes.
  int32_t bigger_refused_at = 0;
  int32_t fullscreen_mode = 0;
  int32_t volume = 100;
  std::vector<int16_t> volume_buffer;
  bool fps_in_title = false;
  std::string title;
  platform::X11WindowName x11_name;  // WM_NAME in a type X clients read (X11 only)
  uint32_t fps_window_start = 0;
  int32_t fps_frames = 0;
  PresentCadence cadence;

  // What the window shows now, to present only what changed; redraw forces the next present.
  bool redraw = true;
  bool redraw_every_frame = false;
  std::vector<uint8_t> shown_frame;
  std::vector<uint8_t> shown_overlays;
  std::vector<uint8_t> overlay_scratch;
  uint64_t shown_controls = 0;
  uint64_t shown_lobby = 0;
  uint32_t shown_ms = 0;

  void report_session_health(const char* label);
  bool audio_paused() const;
};

// Host-window switches: on when set to a non-empty value that does not begin with '0'.
bool host_env_on(const char* name);

// Presentation helpers shared by create, present and reclaim (host_window.cpp).
SDL_ScaleMode frame_scale_mode(const HostWindowState& s);
// Sets the renderer's logical size, scale and viewport from the window's view: the letterbox
// of the logical size in the fixed view, window pixels otherwise. SDL2 keeps the letterbox in the
// scale and viewport, so they are always set from here and never read back: a scale or viewport
// left by someone else would otherwise carry into every frame after.
void apply_presentation(HostWindowState& s);
// Shows the text as the window's title (SDL's and WM_NAME). The title field stays as it is.
void show_window_title(HostWindowState& s, const char* text);
// While frame_fit_pending: once the window manager reports the frame, steps the window down to
// the largest scale at which it fits the usable area with the frame, and moves it inside.
void fit_window_frame(HostWindowState& s);
// Closes the window's own gamepad (gyro off first) and clears its fields.
void close_gamepad(HostWindowState& s);

// Audio output (host_audio.cpp).
void open_audio_output(HostWindowState& s);
void close_audio_output(HostWindowState& s);
void audio_stream_callback(void* state, Uint8* stream, int len);
// Queued bytes in direct mode.
uint32_t direct_queued_bytes(const HostWindowState& s);

}  // namespace tessel
