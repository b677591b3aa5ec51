/*
 * Fills HostOptions from game configuration files and from the command line. scan_config_path
 * finds the configuration path first, load_game_config reads that file and its regional additions,
 * and parse_command_line applies the flags. They write to the same options, so the flags override
 * the files only when they are parsed last. Both passes over the arguments use kCliValueFlags to
 * know which flags take the next argument. The text parsers at this level report failure by their
 * result and leave the messages to the caller.
 */
#include "session/command_line.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "session/game_toml.h"

namespace tessel {
namespace fs = std::filesystem;

// A flag that takes a value must be in this list; otherwise the pre-scan would mistake its value
// for a configuration path.
bool is_cli_value_flag(std::string_view arg) {
  for (std::string_view f : kCliValueFlags) {
    if (f == arg) return true;
  }
  return false;
}

// Accepts "--config path" or a bare path, and the last one given wins. Bad arguments are passed
// over here, as parse_command_line reports them.
void scan_config_path(int argc, char** argv, HostOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i] != nullptr ? argv[i] : "";
    const bool has_next = i + 1 < argc;
    if (std::strcmp(a, "--config") == 0 && has_next) {
      options.config_path = argv[i + 1] != nullptr ? argv[i + 1] : "";
      // Steps over the value of another flag: in "--rom game.gba" the file name must not become
      // the configuration path.
      ++i;
    } else if (is_cli_value_flag(a) && has_next) {
      ++i;
    } else if (a[0] != '\0' && a[0] != '-') {
      options.config_path = a;
    }
  }
}

namespace {

// Status of a path: true when something exists there, false when not found;
// any other failure is raised as a filesystem error of operation "exists".
bool path_exists_or_throw(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Tested before ec, because a missing path may set ec too and is an answer here, not a failure.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("exists", path, ec);
  return st.type() != fs::file_type::none;
}

}  // namespace

// A missing "game.toml" is accepted, while any other missing path is an error. Besides returning
// false, the function can throw a filesystem error when a path's status cannot be read.
bool load_game_config(HostOptions& options, std::string* error, std::vector<std::string>* warnings) {
  if (options.config_path.empty()) return true;
  const fs::path configured(options.config_path);
  if (!path_exists_or_throw(configured)) {
    if (options.config_path == "game.toml") return true;
    if (error != nullptr) *error = "could not open config " + options.config_path;
    return false;
  }
  std::error_code ec;
  // Made absolute so that parent_path gives a folder even for a bare file name. If that fails, the
  // path is used as configured.
  fs::path file = fs::absolute(configured, ec);
  if (ec) file = configured;
  file = file.lexically_normal();
  std::string region;
  if (!read_game_toml(file, options, &region, error, warnings)) return false;
  if (region.empty()) return true;

  const fs::path folder = file.parent_path() / "config";
  // Title "MY_GAME" with region "US" gives US.toml, MY_GAME_US.toml and MYGAME_US.toml. They are
  // read in that order, so the more specific file comes later. The list is complete before the
  // first of them is read, so a title changed by one does not alter it.
  std::vector<std::string> names{region + ".toml"};
  const std::string& title = options.title;
  if (!title.empty()) {
    names.push_back(title + "_" + region + ".toml");
    std::string compact;
    for (char c : title) {
      if (c != '_') compact.push_back(c);
    }
    if (compact != title) names.push_back(compact + "_" + region + ".toml");
  }
  for (const std::string& name : names) {
    const fs::path candidate = folder / name;
    if (!path_exists_or_throw(candidate)) continue;
    // Passes no region, so an additional file cannot lead to further ones.
    if (!read_game_toml(candidate, options, nullptr, error, warnings)) return false;
  }
  return true;
}

// Base 0 takes decimal, hexadecimal and octal: "0x10" is 16 and "010" is 8. Values beyond 32 bits
// are clamped, not refused, so "3000000000" gives 2147483647. On failure out is unchanged.
bool parse_int_text(const char* text, int32_t& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text || *end != '\0') return false;
  if (v > INT32_MAX) {
    out = INT32_MAX;
  } else if (v < INT32_MIN) {
    out = INT32_MIN;
  } else {
    out = static_cast<int32_t>(v);
  }
  return true;
}

bool parse_float_text(const char* text, float& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  // The whole text must be a number. The isfinite test drops "nan" and "inf", and also "1e99",
  // which overflows a float to infinity.
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Empty text is valid and gives 0. Unlike the number parsers above, this one clears out first, so
// it is 0 after a failure as well.
bool parse_crc32_text(const std::string& text, uint32_t& out) {
  out = 0;
  if (text.empty()) return true;
  const char* s = text.c_str();
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  // strtoull accepts signs and blanks; a digest is digits only.
  if (!std::isxdigit(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 16);
  // Limits the value, not the number of digits: "1FFFFFFFF" is refused, but leading zeros may make
  // the text longer than eight digits.
  if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string lowercase_copy(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// The position is shared with the loop in parse_command_line: taking a value moves index on, so
// the loop does not see that value as an argument.
struct Parser {
  int argc;
  char** argv;
  int index;
  std::string* error;

  void fail(const std::string& message) {
    if (error != nullptr) *error = message;
  }

  // Takes the next argument even when it starts with a dash, as the pre-scan does: "--rom --quiet"
  // makes "--quiet" the ROM path. Null means failure with the error already set.
  const char* next_option_value(const char* option) {
    if (!is_cli_value_flag(option)) {
      fail(std::string("internal: value flag ") + option + " is missing from kCliValueFlags");
      return nullptr;
    }
    if (index + 1 < argc) {
      ++index;
      return argv[index] != nullptr ? argv[index] : "";
    }
    fail(std::string("missing value for ") + option);
    return nullptr;
  }
};

// The range is tested after clamping, so with hi at INT32_MAX a larger number is accepted as
// INT32_MAX.
bool int_in(const char* text, int32_t lo, int32_t hi, int32_t& out) {
  int32_t v = 0;
  if (!parse_int_text(text, v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// Options are written as the flags are read: a repeated flag keeps its last value, and a failure
// leaves the earlier flags applied.
bool parse_command_line(int argc, char** argv, HostOptions& o, std::string* error) {
  if (argc < 2) return true;
  Parser p{argc, argv, 1, error};
  for (; p.index < argc; ++p.index) {
    const std::string arg = argv[p.index] != nullptr ? argv[p.index] : "";
    const char* a = arg.c_str();
    auto value = [&]() { return p.next_option_value(a); };
    auto bad = [&](const char* message) {
      p.fail(message);
      return false;
    };
    int32_t n = 0;
    // A new value flag needs its entry in kCliValueFlags and a branch here. With the entry alone,
    // its value is consumed without effect.
    if (is_cli_value_flag(arg)) {
      const char* v = value();
      if (v == nullptr) return false;
      // Already applied by scan_config_path; the branch is empty because the value just has to be
      // consumed.
      if (arg == "--config") {
      } else if (arg == "--bios") {
        o.bios_path = v;
      } else if (arg == "--rom") {
        o.rom_path = v;
      } else if (arg == "--bios-sha1") {
        o.expected_bios_sha1 = lowercase_copy(v);
      } else if (arg == "--rom-sha1") {
        o.expected_rom_sha1 = lowercase_copy(v);
      } else if (arg == "--rom-crc32") {
        uint32_t crc = 0;
        if (!parse_crc32_text(v, crc)) return bad("invalid --rom-crc32 value (expected up to 8 hexadecimal digits)");
        o.expected_rom_crc32 = crc;
      } else if (arg == "--steps") {
        if (!parse_int_text(v, n)) return bad("invalid --steps value");
        o.steps = n;
        o.steps_given = 1;
      } else if (arg == "--frames") {
        if (!parse_int_text(v, n)) return bad("invalid --frames value");
        o.frames = n;
        o.frames_given = 1;
      } else if (arg == "--scale") {
        if (!parse_int_text(v, n)) return bad("invalid --scale value");
        o.scale = n;
      } else if (arg == "--tcp") {
        if (!int_in(v, 1, 65535, n)) return bad("invalid --tcp value");
        o.tcp_port = n;
        o.quiet = 1;
      } else if (arg == "--tcp-observe") {
        if (!int_in(v, 1, 65535, n)) return bad("invalid --tcp-observe port");
        o.tcp_observe_port = static_cast<uint32_t>(n);
      } else if (arg == "--dump-bmp") {
        o.dump_bmp = v;
      } else if (arg == "--dump-png") {
        o.dump_png = v;
      } else if (arg == "--dump-state") {
        o.dump_state = v;
      } else if (arg == "--load-state") {
        o.load_state = v;
      } else if (arg == "--view-width") {
        if (!int_in(v, 240, INT32_MAX, n)) return bad("invalid --view-width value (expected >= 240)");
        o.view_width = static_cast<uint32_t>(n);
      } else if (arg == "--widescreen") {
        // The argument is the extra width on each side: 40 gives 240 + 80 = 320. The upper limit
        // gives 2147483646, the largest even width that fits the signed range used by
        // --view-width.
        if (!int_in(v, 0, 1073741703, n)) return bad("invalid --widescreen value (expected >= 0)");
        o.view_width = 240u + 2u * static_cast<uint32_t>(n);
      } else if (arg == "--save" || arg == "--save-path") {
        o.save_path = v;
      } else if (arg == "--replay-diagnostic") {
        o.replay_diagnostic = v;
      } else if (arg == "--state-dir") {
        o.state_dir = v;
      } else if (arg == "--screen") {
        o.screen = v;
      } else if (arg == "--volume") {
        if (!int_in(v, 0, 100, n)) return bad("invalid --volume value (expected 0..100)");
        o.volume = static_cast<uint32_t>(n);
      } else if (arg == "--linear-filter") {
        if (!int_in(v, 0, 1, n)) return bad("invalid --linear-filter value (expected 0 or 1)");
        o.linear_filter = static_cast<uint8_t>(n);
      } else if (arg == "--sharp-filter") {
        if (!int_in(v, 0, 1, n)) return bad("invalid --sharp-filter value (expected 0 or 1)");
        o.sharp_filter = static_cast<uint8_t>(n);
      } else if (arg == "--affine-filter") {
        if (!int_in(v, 0, 1, n)) return bad("invalid --affine-filter value (expected 0 or 1)");
        o.affine_filter = static_cast<uint8_t>(n);
      } else if (arg == "--internal-resolution") {
        if (!int_in(v, 1, 16, n)) return bad("--internal-resolution must be from 1 through 16");
        o.internal_resolution = static_cast<uint32_t>(n);
        o.ir_given = 1;
      } else if (arg == "--gyro-sensitivity") {
        float f = 0;
        if (!parse_float_text(v, f) || f < 0.25f || f > 4.0f) {
          return bad("invalid --gyro-sensitivity value (expected 0.25..4.00)");
        }
        o.gyro_sensitivity = f;
      }
      continue;
    }
    if (arg == "--resize-view") {
      o.resize_view = 1;
      // Records that a choice was made, so that an explicit --no-resize-view can be told from no
      // flag at all.
      o.resize_view_given = 1;
    } else if (arg == "--no-resize-view") {
      o.resize_view = 0;
      o.resize_view_given = 1;
    } else if (arg == "--touch-emulation") {
      o.touch_emulation = 1;
    } else if (arg == "--view-density") {
      o.view_density = 1;
    } else if (arg == "--fullscreen") {
      o.fullscreen = 1;
    } else if (arg.rfind("--fullscreen=", 0) == 0) {
      // Skips the 13 characters of "--fullscreen=". Text that is not a number is refused, but a
      // number out of range is clamped, so 5 becomes 2.
      if (!parse_int_text(a + 13, n)) return bad("invalid --fullscreen value (expected 0..2)");
      o.fullscreen = static_cast<uint32_t>(n < 0 ? 0 : n > 2 ? 2 : n);
    } else if (arg == "--quiet") {
      o.quiet = 1;
    } else if (arg == "--bios-hle") {
      o.bios_hle = 1;
    } else if (arg == "--no-bios-hle") {
      o.bios_hle = 0;
    } else if (arg == "--bios-hle-keep-intro") {
      o.hle_keep_intro = 1;
    } else if (arg == "--bios-skip-intro") {
      o.skip_intro = 1;
    } else if (arg == "--no-bios-skip-intro") {
      o.skip_intro = 0;
    } else if (arg == "--uncapped") {
      o.uncapped = 1;
    } else if (arg == "--window") {
      o.window = 1;
      o.quiet = 1;
      o.window_choice_given = 1;
    } else if (arg == "--no-window") {
      o.window = 0;
      o.window_choice_given = 1;
    } else if (arg == "--help" || arg == "-h") {
    } else if (!arg.empty() && arg[0] != '-') {
      // The configuration path of the pre-scan.
    } else {
      // An empty argument ends up here too, although the pre-scan ignores it. The temporary string
      // lives until bad returns, and fail has copied it by then.
      return bad(("unknown argument " + arg).c_str());
    }
  }
  return true;
}

}  // namespace tessel
