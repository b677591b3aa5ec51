#include "quorduel/art_import_support.h"

#include <sys/stat.h>

#include <stdexcept>

#include "platform/regular_file.h"

namespace quor {

void require(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

std::string digest_hex(const uint8_t* data, size_t size, tessel::platform::DigestAlgorithm algorithm,
                       size_t digest_length) {
  uint8_t digest[32];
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

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quor
