// The game host's own command-line options, taken out of the arguments before the session
// sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {

struct HostArguments {
  std::vector<std::string> passed;  // for run_game, starting with the program name
  std::string jp_rom_path;
  std::string bios_path;
  std::string save_path;  // the last "--save" value
  bool save_given = false;
  int32_t jp_tcp_port = 0;
  std::string join_code;
  std::string import_target;
};

// An option is recognised only when another argument follows it. Throws std::invalid_argument
// for a "--jp-tcp" value that is not a decimal integer fitting in 32 bits.
HostArguments scan_host_arguments(int argc, const char* const* argv);

// "local-vs-jp.sav" in the executable's folder, or the "--save" value with ".jp-local.sav".
std::string jp_save_path(const HostArguments& args, const std::string& exe_folder);

}  // namespace quor
