// "config.ini": the INI dialect, the [KeyMap]/[Launcher] and [Touch]/[Audio] loaders and the
// rewrite that stores [Touch] and [Audio].
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/hotkey.h"

namespace tessel {

// Settings of [KeyMap] and [Launcher]; the initial values are the window's defaults.
struct InputConfig {
  Hotkey hotkeys[kHotkeyCount];
  int32_t assist_rewind_key = 30;  // scancode of the digit 1
  int32_t assist_fast_key = 31;    // digit 2
  int32_t assist_rewind_pad = 109; // left trigger pressed
  int32_t assist_fast_pad = 111;   // right trigger pressed
  bool assist_tools = true;
  int32_t fast_forward_multiplier = 4;

  // Parses the default hotkey texts (needs SDL's key names).
  void set_default_hotkeys();
};

// Settings of [Touch] and [Audio].
struct TouchAudioConfig {
  bool touch_controls = false;  // input: [Touch] pad_visible is judged against it
  bool pad_visible = false;
  bool pad_visibility_saved = false;
  bool toggle_position_saved = false;
  float toggle_x = 0.0f;
  float toggle_y = 0.0f;
  bool audio_enhanced = false;
  bool audio_enhanced_set = false;
};

using IniHandler = std::function<void(const std::string& key, const std::string& value)>;

// Calls handler(key, value) in file order for each key line of every header named `section`
// (case-insensitive). A file that cannot be opened calls nothing.
void read_ini_section(const std::string& path, const char* section, const IniHandler& handler);

std::string config_ini_path(const std::string& folder);

// assist_tools and the multiplier start from the product's defaults, then [KeyMap] and [Launcher].
void load_input_config_file(const std::string& path, uint8_t assist_tools_default, uint8_t fast_forward_default,
                            InputConfig& config);
// [Touch] then [Audio].
void load_touch_audio_file(const std::string& path, TouchAudioConfig& config);

// Keeps every section but [Touch] and [Audio], then appends them fresh. The new text is written
// to "config.ini.tmp" and renamed over "config.ini", so a failed write leaves the old file. A
// "config.ini" that is there but cannot be read whole (unreadable, too large, a folder, FIFO or
// device) is never rewritten: false, with *error naming it and why.
bool rewrite_config_ini_file(const std::string& folder, const TouchAudioConfig& config, std::string* error = nullptr);

}  // namespace tessel
