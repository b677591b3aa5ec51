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

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cuts the first '#' outside double quotes.
std::string strip_comment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

bool toml_bool(const std::string& v) { return v == "true" || v == "1"; }

bool toml_size(const std::string& v, uint64_t& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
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
  if (value.empty()) return;
  fs::path p(value);
  if (!platform::is_absolute_path(value)) p = file.parent_path() / p;
  field = p.lexically_normal().string();
}

}  // namespace

std::string clean_toml_value(const std::string& text) {
  std::string v = trim(text);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

bool read_game_toml(const fs::path& path, HostOptions& o, std::string* region, std::string* error) {
  const std::string shown = path.string();
  // A FIFO, folder or huge file in the configuration's place is refused without blocking.
  std::string text;
  if (!platform::read_settings_file(shown, text)) {
    if (error != nullptr) *error = "could not open config " + shown;
    return false;
  }
  std::istringstream in(text);
  std::string section;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = clean_toml_value(line.substr(eq + 1));
    if (value == "TBD") value.clear();

    if (section == "game") {
      if (key == "short_name") {
        o.title = value;
      } else if (key == "default_region" && region != nullptr) {
        *region = value;
      }
    } else if (section == "bios") {
      if (key == "path") {
        set_path(value, path, o.bios_path);
      } else if (key == "sha1") {
        o.expected_bios_sha1 = lowercase_copy(value);
      } else if (key == "crc32") {
        o.expected_bios_crc32 = toml_crc(value);
      } else if (key == "hle") {
        o.bios_hle = toml_bool(value) ? 1 : 0;
      } else if (key == "hle_keep_intro") {
        o.hle_keep_intro = toml_bool(value) ? 1 : 0;
      } else if (key == "skip_intro") {
        o.skip_intro = toml_bool(value) ? 1 : 0;
      }
    } else if (section == "rom") {
      if (key == "path") {
        set_path(value, path, o.rom_path);
      } else if (key == "sha1") {
        o.expected_rom_sha1 = lowercase_copy(value);
      } else if (key == "crc32") {
        o.expected_rom_crc32 = toml_crc(value);
      }
    } else if (section == "save") {
      if (key == "path") {
        set_path(value, path, o.save_path);
      } else if (key == "type" && !value.empty()) {
        gba::SaveType type{};
        if (!parse_save_type_name(value, type)) {
          if (error != nullptr) {
            *error = "invalid [save].type value \"" + value + "\" in " + shown +
                     " (expected sram|eeprom|flash512|flash1m)";
          }
          return false;
        }
        o.save_type = static_cast<uint32_t>(type);
        o.save_type_given = 1;
      } else if (key == "size" && !value.empty()) {
        uint64_t size = 0;
        if (!toml_size(value, size)) {
          if (error != nullptr) *error = "invalid [save].size value in " + shown;
          return false;
        }
        o.save_size = size;
      }
    } else if (section == "video") {
      int32_t n = 0;
      if (key == "screen") {
        o.screen = value;
      } else if (key == "view_width") {
        if (parse_int_text(value.c_str(), n) && n >= 240) o.view_width = static_cast<uint32_t>(n);
      } else if (key == "widescreen") {
        if (parse_int_text(value.c_str(), n) && n >= 0 && n <= 1073741703) {
          o.view_width = 240u + 2u * static_cast<uint32_t>(n);
        }
      } else if (key == "resize_view") {
        o.resize_view = toml_bool(value) ? 1 : 0;
      } else if (key == "sharp_filter") {
        o.sharp_filter = toml_bool(value) ? 1 : 0;
      } else if (key == "affine_filter") {
        o.affine_filter = toml_bool(value) ? 1 : 0;
      } else if (key == "internal_resolution") {
        if (!parse_int_text(value.c_str(), n) || n < 1 || n > 16) {
          if (error != nullptr) *error = "video.internal_resolution must be from 1 through 16";
          return false;
        }
        o.internal_resolution = static_cast<uint32_t>(n);
      }
    } else if (section == "audio") {
      if (key == "shadow") o.audio_shadow = toml_bool(value) ? 1 : 0;
    }
  }
  return true;
}

}  // namespace tessel
