/*
 * Loads config.ini into InputConfig and TouchAudioConfig, and stores the touch and audio settings
 * back. Each loader reads the whole file into memory, then scan_ini_section walks that text once
 * per section and passes its key lines to a lambda that fills the struct, so a later line
 * overrides an earlier one. Hotkeys missing from the file keep what the struct already holds, so
 * the defaults have to be set before loading. The rewrite does not use the scanner: it splits the
 * raw bytes itself, so that foreign sections and comments survive, and swaps the result in through
 * a temporary file.
 */
#include "host/input_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/file_replace.h"
#include "platform/regular_file.h"

namespace tessel {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// strchr also finds the terminator of chars, so trailing NUL characters are removed as well.
std::string trim_right(std::string s, const char* chars) {
  while (!s.empty() && std::strchr(chars, s.back()) != nullptr) s.pop_back();
  return s;
}

// Equal lengths are required first, so a name that merely begins with the other does not match.
bool iequals(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // casts.
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

void InputConfig::set_default_hotkeys() {
  for (int i = 0; i < kHotkeyCount; ++i) hotkeys[i] = parse_hotkey(kHotkeyDefaults[i]);
}

namespace {

// One key line of a section: the key, the value, and where it stands (its line's number and text).
using IniLineHandler =
    std::function<void(const std::string& key, const std::string& value, size_t number, const std::string& line)>;

// Keys before the first header belong to no section and are skipped. Sections of the same name
// that occur twice are both read, since each header line decides afresh whether the scan is
// inside.
void scan_ini_section(const std::string& text, const char* section, const IniLineHandler& handler) {
  bool inside = false;
  size_t at = 0;
  size_t number = 1;  // of the line the next piece starts in
  while (at < text.size()) {
    // Pieces of at most 511 characters up to and including a line end; a longer line is read as
    // several lines. A NUL ends a piece's text.
    const size_t room = std::min(text.size() - at, size_t{511});
    // The search stops at room, so a 600-character line gives one piece of 511 characters and a
    // second with the remaining 89 and the line end.
    const void* newline = std::memchr(text.data() + at, '\n', room);
    const size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - text.data()) + 1
                                          : at + room;
    const std::string piece = text.substr(at, end - at);
    // Taken before the increment, so all pieces of one long line report the same number.
    const size_t piece_number = number;
    if (newline != nullptr) ++number;
    at = end;
    const char* p = piece.c_str();
    while (is_blank(*p)) ++p;
    const std::string line = trim_right(p, " \t\r\n");
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Text after the bracket is ignored, and a header without a closing bracket takes the rest
      // of the line as its name: "[KeyMap" still opens KeyMap. Blanks inside the brackets count as
      // part of the name.
      const size_t close = line.find(']');
      const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      inside = iequals(name, section);
      continue;
    }
    if (!inside) continue;
    // The first equals sign splits the line, so a value may contain further ones.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim_right(line.substr(0, eq), " \t");
    size_t v = eq + 1;
    while (v < line.size() && is_blank(line[v])) ++v;
    std::string value = line.substr(v);
    // A '#' anywhere in the value starts a comment: "4 # fast" becomes "4". A ';' does so only at
    // the start of a line.
    const size_t hash = value.find('#');
    if (hash != std::string::npos) value.resize(hash);
    handler(key, trim_right(value, " \t"), piece_number, line);
  }
}

// The file's text, or false with report->unreadable saying why a file that is there was not read.
bool read_config_text(const std::string& path, std::string& text, ConfigIniReport* report) {
  std::string problem;
  const bool read = platform::read_settings_file(path, text, platform::kSettingsFileLimit, &problem);
  if (!read && report != nullptr) report->unreadable = problem;
  return read;
}

}  // namespace

// Same scan as the loaders use, without the line number and text that only their messages need.
bool read_ini_section(const std::string& path, const char* section, const IniHandler& handler, std::string* problem) {
  std::string text;
  if (!platform::read_settings_file(path, text, platform::kSettingsFileLimit, problem)) return false;
  scan_ini_section(text, section, [&](const std::string& key, const std::string& value, size_t, const std::string&) {
    handler(key, value);
  });
  return true;
}

std::string config_ini_path(const std::string& folder) { return folder + "/config.ini"; }

void load_input_config_file(const std::string& path, uint8_t assist_tools_default, uint8_t fast_forward_default,
                            InputConfig& config, ConfigIniReport* report) {
  // Set before the file is opened, so these two hold even when it cannot be read. A fast-forward
  // default of 0 becomes 2.
  config.assist_tools = assist_tools_default != 0;
  config.fast_forward_multiplier = std::clamp<int32_t>(fast_forward_default, 2, 10);
  std::string text;
  if (!read_config_text(path, text, report)) return;
  scan_ini_section(text, "KeyMap",
                   [&](const std::string& key, const std::string& value, size_t number, const std::string& line) {
                     for (int i = 0; i < kHotkeyCount; ++i) {
                       if (!iequals(key, kHotkeyNames[i])) continue;
                       std::string problem;
                       const Hotkey hotkey = parse_hotkey(value.c_str(), &problem);
                       // The problem text decides, not the parsed hotkey, because an unbound
                       // result is valid for an empty value.
                       if (problem.empty()) {
                         config.hotkeys[i] = hotkey;
                       } else if (report != nullptr) {
                         // Read from the struct at this moment, so the message names the key an
                         // earlier line may have set.
                         const std::string kept = hotkey_text(config.hotkeys[i]);
                         report->unread_lines.push_back(path + " line " + std::to_string(number) + ": \"" + line +
                                                        "\": " + problem + "; " + kHotkeyNames[i] +
                                                        (kept.empty() ? " stays unbound" : " keeps " + kept));
                       }
                       return;
                     }
                   });
  scan_ini_section(text, "Launcher", [&](const std::string& key, const std::string& value, size_t, const std::string&) {
    // Text that does not start with a number reads as 0, which turns assist_tools off and is
    // raised to 2 for the multiplier. The key and pad codes are stored without a range check.
    const int n = std::atoi(value.c_str());
    if (iequals(key, "assist_tools")) {
      config.assist_tools = n != 0;
    } else if (iequals(key, "assist_fast_forward_multiplier")) {
      config.fast_forward_multiplier = std::clamp(n, 2, 10);
    } else if (iequals(key, "assist_rewind_key")) {
      config.assist_rewind_key = n;
    } else if (iequals(key, "assist_fast_key")) {
      config.assist_fast_key = n;
    } else if (iequals(key, "assist_rewind_pad")) {
      config.assist_rewind_pad = n;
    } else if (iequals(key, "assist_fast_pad")) {
      config.assist_fast_pad = n;
    }
  });
}

void load_touch_audio_file(const std::string& path, TouchAudioConfig& config, ConfigIniReport* report) {
  std::string text;
  if (!read_config_text(path, text, report)) return;
  scan_ini_section(text, "Touch", [&](const std::string& key, const std::string& value, size_t, const std::string&) {
    if (iequals(key, "pad_visible")) {
      // The pad shows only where touch controls are on, so the caller fills in touch_controls
      // before loading.
      config.pad_visible = std::atoi(value.c_str()) != 0 && config.touch_controls;
      // Set for a value of 0 too: it records that the file had the line, and the rewrite writes
      // the line only then.
      config.pad_visibility_saved = true;
    } else if (iequals(key, "toggle_x") || iequals(key, "toggle_y")) {
      // "nan" would pass the clamp and put the toggle nowhere: such a value counts as absent.
      const double v = std::atof(value.c_str());
      if (std::isnan(v)) return;
      (iequals(key, "toggle_x") ? config.toggle_x : config.toggle_y) = static_cast<float>(std::clamp(v, 0.0, 1.0));
      // One coordinate is enough to set this; the other keeps its earlier value, and the rewrite
      // then stores both.
      config.toggle_position_saved = true;
    }
  });
  scan_ini_section(text, "Audio", [&](const std::string& key, const std::string& value, size_t, const std::string&) {
    if (iequals(key, "enhanced")) {
      config.audio_enhanced = std::atoi(value.c_str()) != 0;
      config.audio_enhanced_set = true;
    }
  });
}

std::string config_ini_notice(const char* fails, const std::string& problem, const char* outcome) {
  // "cannot be read (Permission denied)" after "cannot be read" would say it twice.
  const std::string said = std::string(fails) + " (";
  // When the problem already starts with the words in fails, only its tail is added: "cannot be
  // read (Permission denied)" contributes " (Permission denied)".
  const std::string why = problem.compare(0, said.size(), said) == 0 ? problem.substr(std::strlen(fails))
                                                                      : ": it " + problem;
  return std::string("config.ini beside the game ") + fails + why + "; " + outcome;
}

bool rewrite_config_ini_file(const std::string& folder, const TouchAudioConfig& config, std::string* error,
                             std::string* problem) {
  if (error != nullptr) error->clear();
  if (problem != nullptr) problem->clear();
  // Without a folder there is no path to name, so this gives false with both texts empty.
  if (folder.empty()) return false;
  const std::string path = config_ini_path(folder);
  // Only a file that is not there reads as empty: one that cannot be read whole holds settings
  // this rewrite would lose.
  auto refuse = [&](const std::string& what) {
    if (error != nullptr) *error = path + " " + what + "; it is left as it is, and the touch pad's settings are not saved.";
    if (problem != nullptr) *problem = what;
    return false;
  };
  std::vector<uint8_t> bytes;
  bool missing = false;
  // A missing file is no problem here: bytes stays empty and a new file is made from the settings
  // alone.
  const std::string unreadable = platform::regular_file_problem(path, &missing);
  if (!unreadable.empty()) return refuse(unreadable);
  if (!missing) {
    uint64_t size = 0;
    switch (platform::read_regular_file(path, bytes, platform::kSettingsFileLimit, &size)) {
      case platform::FileReadResult::ok: break;
      case platform::FileReadResult::too_large:
        return refuse("is too large for a settings file (" + std::to_string(size) + " bytes)");
      default: return refuse("cannot be read whole");
    }
  }
  std::vector<std::string> kept;
  bool dropping = false;
  // Takes one line without its line feed. Carriage returns are stripped, so CRLF lines are written
  // back with a plain line feed.
  auto take = [&](std::string l) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
    size_t first = 0;
    while (first < l.size() && is_blank(l[first])) ++first;
    if (first < l.size() && l[first] == '[') {
      // Both names are seven characters with their brackets, so a longer name such as "[TouchBar]"
      // is cut to "[TouchB" and kept.
      const std::string head = l.substr(first, 7);
      // Holds until the next header, so comments and unknown keys inside a dropped section go with
      // it.
      dropping = head == "[Touch]" || head == "[Audio]";
    }
    if (!dropping) kept.push_back(std::move(l));
  };
  std::string line;
  for (const uint8_t c : bytes) {
    if (c == '\n') {
      take(std::move(line));
      // A moved-from string has unspecified content, so it is emptied before the next line is
      // collected.
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // The last line may lack a line feed.
  if (!line.empty()) take(std::move(line));
  while (!kept.empty() && kept.back().empty()) kept.pop_back();

  std::ostringstream text;
  for (const std::string& l : kept) text << l << '\n';
  // Blank lines at the end were removed above, so exactly one separates the sections and repeated
  // saves do not widen the gap.
  if (!kept.empty()) text << '\n';
  text << "[Touch]\n";
  // Settings that were not saved are left out, so the next load still sees them as unset.
  if (config.pad_visibility_saved) text << "pad_visible = " << (config.pad_visible ? 1 : 0) << '\n';
  if (config.toggle_position_saved) {
    text << "toggle_x = " << config.toggle_x << '\n';
    text << "toggle_y = " << config.toggle_y << '\n';
  }
  if (config.audio_enhanced_set) text << "\n[Audio]\nenhanced = " << (config.audio_enhanced ? 1 : 0) << '\n';

  const std::string tmp = path + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) {
    // Copied at once, since building the message could change errno.
    const int open_error = errno;
    return refuse("cannot be rewritten (" + platform::system_error_text(open_error) + ")");
  }
  const std::string s = text.str();
  // Cleared so that an old error is not reported for this write.
  errno = 0;
  bool ok = std::fwrite(s.data(), 1, s.size(), out) == s.size();
  // The call stands before "&& ok" so that it runs even after a failed write; the same order below
  // makes sure the file is closed.
  ok = std::fflush(out) == 0 && ok;
  // Saved before fclose can overwrite it.
  const int write_error = errno;
  ok = std::fclose(out) == 0 && ok;
  std::string why;
  if (!ok) {
    why = platform::system_error_text(write_error != 0 ? write_error : errno);
  } else if (!platform::replace_file_durable(tmp, path, &why)) {
    // An empty why means success below, so a failed replacement needs some text.
    if (why.empty()) why = "the new file could not be put in its place";
  }
  if (!why.empty()) {
    std::remove(tmp.c_str());
    return refuse("cannot be rewritten (" + why + ")");
  }
  return true;
}

}  // namespace tessel
