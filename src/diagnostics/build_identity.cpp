/*
 * Fingerprints the running program's file and reads one switch from an INI file. The file is
 * streamed through a 64-bit hash in pieces, and the program's own result is kept for the life of
 * the process. The INI reader scans line by line and leans on the blank trimmer for section names,
 * keys and values. Failures yield a fallback value instead of an error.
 */
#include "diagnostics/build_identity.h"

#include <cstdio>
#include <vector>

#include "base/state_entry.h"
#include "diagnostics/replay_format.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace tessel {
namespace {

constexpr size_t kPathCapacity = 32768;
constexpr size_t kReadPiece = 1048576;

}  // namespace

std::string diagnostics_build_fingerprint() {
  static const std::string fingerprint = hash_file_fingerprint(executable_path());
  TESSEL_PROCESS_LIFETIME(fingerprint, "the program file's digest, taken once");
  return fingerprint;
}

std::filesystem::path executable_path() { return platform::executable_file(kPathCapacity); }

std::string hash_file_fingerprint(const std::filesystem::path& path) {
  if (path.empty()) return "unknown";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "unknown";
  std::vector<uint8_t> piece(kReadPiece, 0);
  StreamHash64 hash;
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), f);
    hash.update(piece.data(), n);
    // A short read means end of file or an error, which ferror tells apart below. A file of
    // exactly 1048576 bytes takes a second read of 0 bytes.
    if (n < piece.size()) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return failed ? "unknown" : hash_text(hash.finish());
}

std::string trim_blanks(const std::string& text) {
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool diagnostics_replay_capture_setting(const std::filesystem::path& ini_path, bool default_value) {
  std::string text;
  if (!platform::read_settings_file(ini_path.string(), text)) return default_value;
  bool result = default_value;
  bool in_section = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim_blanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // "[ Diagnostics ]" matches too; without a closing bracket the rest of the line is the name.
      const std::string name = trim_blanks(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      in_section = name == "Diagnostics";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    if (trim_blanks(line.substr(0, eq)) != "replay_capture") continue;
    // The scan goes on, so the last matching key wins.
    result = trim_blanks(line.substr(eq + 1)) != "0";
  }
  return result;
}

}  // namespace tessel
