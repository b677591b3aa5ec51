/*
 * Turns failed conditions into exceptions, hashes buffers, reads size-limited files and clears
 * leftovers of dead processes. Hashing and reading report failure through the one throwing helper,
 * except that a file over its limit comes back empty. The clean-up instead passes over directory
 * and removal errors, so leftovers never stop an import.
 */
#include "quorduel/art_import_support.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/process_runner.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace quor {

void require(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

std::string digest_hex(const uint8_t* data, size_t size, tessel::platform::DigestAlgorithm algorithm,
                       size_t digest_length) {
  uint8_t digest[32];
  // The length is compared first, so a mismatch ends the test before anything is hashed.
  require(digest_length == tessel::platform::digest_length(algorithm) &&
              tessel::platform::digest_bytes(algorithm, data, size, digest),
          "Cannot verify game files");
  return tessel::platform::hex_text(digest, digest_length);
}

std::vector<uint8_t> read_file_bytes(const std::string& path, size_t max_bytes) {
  std::vector<uint8_t> bytes;
  const tessel::platform::FileReadResult r = tessel::platform::read_regular_file(path, bytes, max_bytes);
  if (r == tessel::platform::FileReadResult::too_large) return {};
  require(r == tessel::platform::FileReadResult::ok, "Cannot read an input file");
  return bytes;
}

bool same_file(const std::string& a, const std::string& b) { return tessel::platform::same_file(a, b); }

}  // namespace quor

namespace quor {

void remove_stale_process_files(const std::string& folder, const std::string& prefix,
                                const std::vector<std::string>& suffixes) {
  namespace fs = std::filesystem;
  // Paths are gathered here and removed after the walk, because deleting entries during the
  // iteration leaves unspecified what the iterator still returns.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // The id as getpid() prints it: 1 to 9 digits, no leading zero.
    size_t end_of_id = prefix.size();
    while (end_of_id < name.size() && name[end_of_id] >= '0' && name[end_of_id] <= '9') ++end_of_id;
    const size_t digits = end_of_id - prefix.size();
    // For ".asset-import-4321.sav.tmp" the id is 4321 and the remainder ".sav.tmp" must equal a
    // suffix exactly. Nine digits give at most 999999999, so std::stoi below cannot overflow a
    // 32-bit int.
    if (digits == 0 || digits > 9 || name[prefix.size()] == '0') continue;
    if (std::find(suffixes.begin(), suffixes.end(), name.substr(end_of_id)) == suffixes.end()) continue;
    if (tessel::platform::process_exists(std::stoi(name.substr(prefix.size(), digits)))) continue;
    std::error_code type_error;
    // The link itself is examined, not its target, so a dangling link can be removed too.
    const fs::file_type type = fs::symlink_status(it->path(), type_error).type();
    if (!type_error && (type == fs::file_type::regular || type == fs::file_type::symlink)) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove(p, ec);
}

}  // namespace quor
