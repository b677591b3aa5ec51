#include "quorduel/art_import_support.h"

#include <stdexcept>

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

}  // namespace quor
