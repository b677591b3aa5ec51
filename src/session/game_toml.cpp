/*
 * Reads a game's configuration file into HostOptions with a small line-based parser for the part
 * of TOML it needs. read_game_toml cuts the comment from a line, takes it as a section header or
 * splits it at the equals sign, cleans the value and stores it by section and key. Most unsuitable
 * values give a warning and a fallback, but a bad save type, save size or internal resolution ends
 * the read with an error. Options stored from earlier lines then stay changed. Unknown sections
 * and keys are passed over in silence.
 */
#include "session/game_toml.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/paths.h"
#include "platform/regular_file.h"
#include "session/battery_save.h"
#include "session/command_line.h"

namespace tessel {
namespace fs = std::filesystem;
namespace {

// Text of nothing but spaces gives an empty string. The casts matter because isspace is undefined
// for negative char values.
std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cuts the first '#' outside double quotes.
std::string strip_comment(const std::string& line) {
  // A backslash does not escape a quote here. From "a#b" # note the quoted part survives, while a
  // quote left open keeps a later '#' in the value.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Only these two spellings count as true; "TRUE" and an empty value are false.
bool toml_bool(const std::string& v) { return v == "true" || v == "1"; }

bool toml_size(const std::string& v, uint64_t& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  // Base 0 reads 32768 and 0x8000 as the same size, and a leading zero as octal: 0100 is 64.
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (end == v.c_str() || *end != '\0' || errno == ERANGE) return false;
  out = n;
  return true;
}

// Lenient CRC: anything that does not convert gives 0 (no check).
uint32_t toml_crc(const std::string& v) {
  uint32_t crc = 0;
  if (!parse_crc32_text(v, crc)) return 0;
  return crc;
}

void set_path(const std::string& value, const fs::path& file, std::string& field) {
  // An empty value keeps whatever path the field already holds.
  if (value.empty()) return;
  fs::path p(value);
  // Relative paths count from the configuration file's folder, not the working directory:
  // ../roms/a.gba in /games/x/game.toml becomes /games/roms/a.gba.
  if (!platform::is_absolute_path(value)) p = file.parent_path() / p;
  field = p.lexically_normal().string();
}

}  // namespace

std::string clean_toml_value(const std::string& text) {
  std::string v = trim(text);
  // One pair of quotes is removed, and spaces inside it are kept. The size test stops a lone quote
  // from serving as both ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

namespace {

// What a key's value must look like, for the messages about one that does not.
constexpr const char* kDigestForm = "40 hexadecimal digits (a SHA-1 digest)";
constexpr const char* kCrcForm = "a CRC-32 of up to 8 hexadecimal digits, such as 0x1A2B3C4D; no CRC-32 is checked";
constexpr const char* kBoolForm = "true or false; it counts as false";

bool is_digest(const std::string& v) {
  if (v.size() != 40) return false;
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An empty value passes without a warning, though toml_bool reads it as false.
bool is_bool(const std::string& v) { return v.empty() || v == "true" || v == "false" || v == "1" || v == "0"; }

// Every '"' opens or closes a quote (the comment rule): an odd count leaves one open.
bool quote_left_open(const std::string& raw) {
  size_t quotes = 0;
  for (char c : raw) quotes += c == '"' ? 1 : 0;
  return quotes % 2 != 0;
}

// The value as written, shortened for a message.
std::string shown_value(const std::string& raw) {
  constexpr size_t kLongest = 60;
  return raw.size() <= kLongest ? raw : raw.substr(0, kLongest) + "...";
}

}  // namespace

bool read_game_toml(const fs::path& path, HostOptions& o, std::string* region, std::string* error,
                    std::vector<std::string>* warnings) {
  const std::string shown = path.string();
  // A FIFO, folder or huge file in the configuration's place is refused without blocking.
  std::string text;
  // A failure here comes before the first option is stored, so o is unchanged.
  if (!platform::read_settings_file(shown, text)) {
    if (error != nullptr) *error = "could not open config " + shown;
    return false;
  }
  std::istringstream in(text);
  std::string section;
  std::string raw;
  size_t line_number = 0;
  while (std::getline(in, raw)) {
    // Counted before blank lines and comments are skipped, so messages name the line an editor
    // shows.
    ++line_number;
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      // Keys ahead of the first header have an empty section and match nothing below. Spaces
      // inside the brackets are dropped, so [ rom ] is rom.
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    // The first equals sign splits the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    // Kept with its quotes, because the check for an open quote and the messages need the text as
    // written.
    const std::string written = trim(line.substr(eq + 1));
    std::string value = clean_toml_value(written);
    // TBD acts like an empty value: a path keeps its earlier setting, a digest is cleared, and the
    // save type and size are skipped.
    if (value == "TBD") value.clear();
    const std::string where = shown + " line " + std::to_string(line_number);
    // Called for the keys that are read; `fits` tells whether the value can be what the key names.
    auto check = [&](bool fits, const char* expected) {
      if (warnings == nullptr) return;
      const std::string name = "[" + section + "]." + key + " = " + shown_value(written);
      // The open quote is tested first and regardless of fits, so a value gets at most one
      // warning, the one nearest the cause.
      if (quote_left_open(written)) {
        warnings->push_back(where + ": " + name + ": the quote is never closed; expected " + expected);
      } else if (!fits) {
        warnings->push_back(where + ": " + name + ": expected " + expected);
      }
    };
    // An empty digest is accepted without a warning.
    auto check_digest = [&] { check(value.empty() || is_digest(value), kDigestForm); };
    auto check_crc = [&] {
      uint32_t crc = 0;
      check(parse_crc32_text(value, crc), kCrcForm);
    };
    auto check_bool = [&] { check(is_bool(value), kBoolForm); };

    if (section == "game") {
      if (key == "short_name") {
        // Any text fits a name or path, so passing true leaves just the open quote to warn about.
        check(true, "a name, in quotes");
        o.title = value;
      } else if (key == "default_region" && region != nullptr) {
        check(true, "a region name, in quotes");
        *region = value;
      }
    } else if (section == "bios") {
      if (key == "path") {
        check(true, "a file path, in quotes");
        set_path(value, path, o.bios_path);
      } else if (key == "sha1") {
        check_digest();
        // Stored even after a warning; lower case makes digests written either way equal.
        o.expected_bios_sha1 = lowercase_copy(value);
      } else if (key == "crc32") {
        check_crc();
        o.expected_bios_crc32 = toml_crc(value);
      } else if (key == "hle") {
        check_bool();
        o.bios_hle = toml_bool(value) ? 1 : 0;
      } else if (key == "hle_keep_intro") {
        check_bool();
        o.hle_keep_intro = toml_bool(value) ? 1 : 0;
      } else if (key == "skip_intro") {
        check_bool();
        o.skip_intro = toml_bool(value) ? 1 : 0;
      }
    } else if (section == "rom") {
      if (key == "path") {
        check(true, "a file path, in quotes");
        set_path(value, path, o.rom_path);
      } else if (key == "sha1") {
        check_digest();
        o.expected_rom_sha1 = lowercase_copy(value);
      } else if (key == "crc32") {
        check_crc();
        o.expected_rom_crc32 = toml_crc(value);
      }
    } else if (section == "save") {
      if (key == "path") {
        check(true, "a file path, in quotes");
        set_path(value, path, o.save_path);
      } else if (key == "type" && !value.empty()) {
        gba::SaveType type{};
        // An unknown type ends the read, unlike the keys that only warn.
        if (!parse_save_type_name(value, type)) {
          if (error != nullptr) {
            *error = "invalid [save].type value \"" + value + "\" in " + where +
                     " (expected sram|eeprom|flash512|flash1m)";
          }
          return false;
        }
        // The type and its given flag are set together, so later code can tell a configured type
        // from a default.
        o.save_type = static_cast<uint32_t>(type);
        o.save_type_given = 1;
      } else if (key == "size" && !value.empty()) {
        uint64_t size = 0;
        if (!toml_size(value, size)) {
          if (error != nullptr) {
            *error = "invalid [save].size value in " + where + " (expected a number of bytes, such as 32768 or 0x8000)";
          }
          return false;
        }
        o.save_size = size;
      }
    } else if (section == "video") {
      int32_t n = 0;
      if (key == "screen") {
        check(true, "a screen name, in quotes");
        o.screen = value;
      } else if (key == "view_width") {
        // The parse must come first, because n means nothing until it succeeds. A value that does
        // not fit leaves view_width as it was.
        const bool fits = parse_int_text(value.c_str(), n) && n >= 240;
        check(fits || value.empty(), "a whole number of at least 240; the line is ignored");
        if (fits) o.view_width = static_cast<uint32_t>(n);
      } else if (key == "widescreen") {
        // The upper limit keeps the width within a signed 32-bit integer: 240 + 2 * 1073741703 =
        // 2147483646.
        const bool fits = parse_int_text(value.c_str(), n) && n >= 0 && n <= 1073741703;
        check(fits || value.empty(), "a whole number from 0 through 1073741703; the line is ignored");
        // widescreen = 24 gives a width of 288. It writes the same option as view_width, so the
        // later of the two lines wins.
        if (fits) o.view_width = 240u + 2u * static_cast<uint32_t>(n);
      } else if (key == "resize_view") {
        check_bool();
        o.resize_view = toml_bool(value) ? 1 : 0;
      } else if (key == "sharp_filter") {
        check_bool();
        o.sharp_filter = toml_bool(value) ? 1 : 0;
      } else if (key == "affine_filter") {
        check_bool();
        o.affine_filter = toml_bool(value) ? 1 : 0;
      } else if (key == "internal_resolution") {
        // Out of range is an error here and not a warning: 0 or 17 ends the read.
        if (!parse_int_text(value.c_str(), n) || n < 1 || n > 16) {
          if (error != nullptr) *error = "video.internal_resolution must be from 1 through 16 (in " + where + ")";
          return false;
        }
        o.internal_resolution = static_cast<uint32_t>(n);
      }
    } else if (section == "audio") {
      if (key == "shadow") {
        check_bool();
        o.audio_shadow = toml_bool(value) ? 1 : 0;
      }
    }
  }
  return true;
}

}  // namespace tessel
