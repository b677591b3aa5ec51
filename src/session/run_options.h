// What a product hands to run_game: the game's identity and capabilities and
// the callbacks through which it takes part in the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/view_types.h"

namespace gba {
class GbaBios;
class GbaPpu;
}  // namespace gba

namespace tessel {

class NativeFrameControl;
class HostOverlay;
struct RunOptions;

// Netplay hand-off settings passed to NetplayHandoff::launch.
struct NetplayLaunchConfig {
  const gba::GbaBios* bios = nullptr;
  const std::vector<uint8_t>* rom = nullptr;
  const char* expected_rom_sha1 = nullptr;
  std::string title;
  std::string screen;
  uint32_t save_type = 0;
  uint64_t save_size = 0;
  uint32_t save_source = 0;
  std::wstring save_path;
  std::wstring exe_dir;
  std::wstring rom_path;
  std::wstring bios_path;
  uint32_t scale = 3;
  uint32_t fullscreen = 0;
  uint32_t volume = 100;
  uint32_t internal_resolution = 1;
  uint32_t frame_limit = 0;
  uint8_t linear_filter = 0;
  uint8_t sharp_filter = 0;
  uint8_t fps_in_title = 0;
  uint8_t affine_filter = 0;
};

struct NetplayHandoff {
  bool enabled = false;
  std::function<int(NetplayHandoff&, const NetplayLaunchConfig&)> launch;
};

// Appends n bytes to the reply held by sink.
using AppendFn = void (*)(void* sink, const char* bytes, size_t n);

struct RunOptions {
  int (*native_main)(NativeFrameControl&) = nullptr;
  std::shared_ptr<NetplayHandoff> netplay;
  const char* title = nullptr;
  const char* expected_rom_sha1 = nullptr;
  uint32_t expected_rom_crc32 = 0;
  void (*view_layout_hook)(ViewLayout&, int drawable_width, int drawable_height) = nullptr;
  // Internal-resolution support: whether background bg may be sampled at
  // the higher resolution on line `line`.
  bool (*hires_support)(int bg, int line) = nullptr;
  uint16_t max_view_width = 240;
  uint16_t max_resize_view_width = 240;
  uint16_t max_resize_view_height = 160;
  uint8_t resize_view_capable = 0;
  uint8_t view_density_default = 0;
  float view_density_pixel_mm = 0.3f;
  void (*view_request_hook)(uint8_t out[2], int) = nullptr;
  uint8_t suspend_enabled = 0;
  uint8_t resizable_window = 0;
  uint8_t fps_in_title = 0;
  uint8_t assist_tools_gated = 0;
  uint8_t assist_tools_default = 1;
  uint8_t replay_capture_default = 0;
  uint8_t fast_forward_default = 4;
  uint8_t rewind_seconds = 0;
  uint8_t rewind_interval_frames = 15;
  uint8_t autosave_seconds = 0;
  void (*on_view_extended)(uint32_t left, uint32_t right) = nullptr;
  void (*frame_hook)(const FrameView&, const gba::GbaPpu&) = nullptr;
  uint16_t (*keyinput_provider)(const KeyInputContext*) = nullptr;
  uint32_t touch_claims = 0;
  int32_t touch_pad_default = -1;
  void (*overlay_hook)(HostOverlay&) = nullptr;
  int (*game_command_hook)(const char* line, AppendFn append, void* sink) = nullptr;
  // Why savestates can be neither taken nor restored right now (the product keeps state of its
  // own that none holds), or null when they can.
  const char* (*savestate_refusal)() = nullptr;
  // Whether TESSEL_TCP_OBSERVE may open the observe server. Off for a session that runs inside
  // another one's process (the combat module's match), where that variable names the host's port.
  uint8_t observe_port_from_environment = 1;
  // Whether the session reads and writes the image paths remembered beside the program. Off for
  // a session that is handed its images by another in the same folder (the combat module's
  // match), which must not replace what the game host remembers.
  uint8_t remember_images = 1;
  // Told the images the session runs once both are found, however they were found (named on the
  // command line, remembered beside the program, picked in the dialog).
  void (*images_resolved)(const std::string& bios_path, const std::string& rom_path) = nullptr;
  // Told, before run_game returns 1, that the session did not start because it refused its
  // battery file at path (left as it is); what says why, in words that follow the path.
  void (*save_file_refused)(const std::string& path, const std::string& what) = nullptr;
  // Whether the session's end waits for the state and battery-save writes it asked for. Off for
  // a session that runs inside another one's frame loop (the combat module's match): its writes
  // then finish on the process's writer while the game host goes on presenting, and before the
  // process exits.
  uint8_t finish_writes_at_end = 1;
  // Writes the session report's "game" JSON value.
  void (*diagnostics_game_json)(std::string& out) = nullptr;
  uint8_t has_solar_sensor = 0;
  int (*solar_level_provider)() = nullptr;
  float gyro_calibration = 1.0f;
  uint8_t report_gyro_sensitivity = 0;
};

}  // namespace tessel
