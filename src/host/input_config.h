// "config.ini": the INI dialect, the [KeyMap]/[Launcher] and [Touch]/[Audio] loaders and the
// rewrite that stores [Touch] and [Audio].
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// (case-insensitive). A file that cannot be read calls nothing and gives false; *problem, when
// given, then says why a file that is there was not read (platform::read_settings_file's words,
// "is a folder"), and is empty when nothing is there.
bool read_ini_section(const std::string& path, const char* section, const IniHandler& handler,
                      std::string* problem = nullptr);

std::string config_ini_path(const std::string& folder);

// What a loader could not read, for its caller to say.
struct ConfigIniReport {
  // Why a config.ini that is there was not read, in words that follow its name ("is a folder",
  // "cannot be read (Permission denied)"); empty when it was read and when none is there.
  std::string unreadable;
  // One log line for each [KeyMap] line whose key could not be read: the file, the line's number
  // and text, what could not be read and what the action keeps.
  std::vector<std::string> unread_lines;
};

// assist_tools and the multiplier start from the product's defaults, then [KeyMap] and [Launcher].
// A [KeyMap] line whose key cannot be read is left out (its action keeps the key it had, the
// default unless an earlier line set it) and named in report->unread_lines; an empty value
// unbinds the action.
void load_input_config_file(const std::string& path, uint8_t assist_tools_default, uint8_t fast_forward_default,
                            InputConfig& config, ConfigIniReport* report = nullptr);
// [Touch] then [Audio].
void load_touch_audio_file(const std::string& path, TouchAudioConfig& config, ConfigIniReport* report = nullptr);

// What the window shows when config.ini beside the game cannot be read or rewritten: `fails`
// ("cannot be read"), the problem in words that follow the file's name, then what follows from it:
// "config.ini beside the game cannot be read: it is a folder; the default keys apply".
std::string config_ini_notice(const char* fails, const std::string& problem, const char* outcome);

// Keeps every section but [Touch] and [Audio], then appends them fresh. The new text is written
// to "config.ini.tmp" and renamed over "config.ini", so a failed write leaves the old file. A
// "config.ini" that is there but cannot be read whole (unreadable, too large, a folder, FIFO or
// device) is never rewritten. false when nothing was written, with *error naming the file and
// why, and *problem (when given) the why alone, in words that follow the file's name ("is a
// folder", "cannot be replaced (Permission denied)").
bool rewrite_config_ini_file(const std::string& folder, const TouchAudioConfig& config, std::string* error = nullptr,
                             std::string* problem = nullptr);

}  // namespace tessel
