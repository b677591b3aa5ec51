// Command-line steps of run_game: the configuration-path pre-scan, loading the
// per-game configuration, and the option parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/host_options.h"

namespace tessel {

// Every option that takes a value; the pre-scan and the parser both consult it.
inline constexpr std::array<std::string_view, 28> kCliValueFlags = {
    "--config",       "--bios",        "--rom",           "--bios-sha1",          "--rom-sha1",
    "--rom-crc32",    "--steps",       "--frames",        "--scale",              "--tcp",
    "--tcp-observe",  "--dump-bmp",    "--dump-png",      "--load-state",         "--dump-state",
    "--view-width",   "--widescreen",  "--save",          "--save-path",          "--gyro-sensitivity",
    "--sharp-filter", "--linear-filter", "--affine-filter", "--internal-resolution", "--screen",
    "--volume",       "--replay-diagnostic", "--state-dir"};

bool is_cli_value_flag(std::string_view arg);

// Finds "--config" or a positional argument; the last hit wins. Never fails.
void scan_config_path(int argc, char** argv, HostOptions& options);

// Reads options.config_path and its region override files. Throws
// std::filesystem::filesystem_error when a path's status cannot be queried
// for a reason other than "not found". Values that cannot be what their keys name are reported in
// *warnings (see read_game_toml).
bool load_game_config(HostOptions& options, std::string* error, std::vector<std::string>* warnings = nullptr);

bool parse_command_line(int argc, char** argv, HostOptions& options, std::string* error);

// Whole-text strtol (base 0), clamped to the int32 range. Writes out only on success.
bool parse_int_text(const char* text, int32_t& out);
// Whole-text strtof; finite values only.
bool parse_float_text(const char* text, float& out);
// Hex digest text with an optional "0x"; 0 for empty text. False when the
// text does not convert wholly or does not fit 32 bits (out then 0).
bool parse_crc32_text(const std::string& text, uint32_t& out);

std::string lowercase_copy(const std::string& text);

}  // namespace tessel
