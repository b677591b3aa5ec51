/*
 * Splits the command line into the host's own options and the arguments passed on. One scan from
 * left to right takes a recognised option together with its value; a repeated one overwrites the
 * earlier value. --bios and --save are both recorded and passed on.
 */
#include "product/host_arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quor {

namespace {

int32_t parse_port(const char* text) {
  const std::string message = std::string("--jp-tcp needs a decimal integer that fits in 32 bits, not \"") + text + "\"";
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') throw std::invalid_argument(message);
  // strtoll alone would skip leading blanks and stop at trailing text, reading "12x" as 12.
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') throw std::invalid_argument(message);
  }
  // strtoll signals overflow through errno and leaves it alone on success, so an old ERANGE must
  // be cleared first.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument(message);
  }
  return static_cast<int32_t>(v);
}

}  // namespace

HostArguments scan_host_arguments(int argc, const char* const* argv) {
  HostArguments out;
  if (argc <= 0 || argv == nullptr) return out;
  out.passed.emplace_back(argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A recognised option in last place is passed on as it stands. Otherwise the next argument is
    // its value even when it looks like an option.
    const bool has_value = i + 1 < argc;
    if (has_value && std::strcmp(a, "--import-jp-assets") == 0) {
      out.import_target = argv[++i];
    } else if (has_value && std::strcmp(a, "--join-code") == 0) {
      out.join_code = argv[++i];
    } else if (has_value && std::strcmp(a, "--jp-rom") == 0) {
      out.jp_rom_path = argv[++i];
    } else if (has_value && std::strcmp(a, "--jp-tcp") == 0) {
      out.jp_tcp_port = parse_port(argv[++i]);
    } else if (has_value && std::strcmp(a, "--bios") == 0) {
      out.bios_path = argv[i + 1];
      out.passed.emplace_back(a);
      out.passed.emplace_back(argv[++i]);
    } else if (has_value && std::strcmp(a, "--save") == 0) {
      out.save_path = argv[i + 1];
      out.save_given = true;
      out.passed.emplace_back(a);
      out.passed.emplace_back(argv[++i]);
    } else {
      out.passed.emplace_back(a);
    }
  }
  return out;
}

std::string jp_save_path(const HostArguments& args, const std::string& exe_folder) {
  if (args.save_given) return args.save_path + ".jp-local.sav";
  return exe_folder + "/local-vs-jp.sav";
}

}  // namespace quor
