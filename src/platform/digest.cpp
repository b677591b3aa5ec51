/*
 * Hashes a whole buffer in one EVP call and turns bytes into lower-case hexadecimal text; an
 * algorithm other than SHA-1 is handled as SHA-256.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace tessel::platform {

size_t digest_length(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha1 ? 20 : 32; }

bool digest_bytes(DigestAlgorithm algorithm, const uint8_t* data, size_t size, uint8_t* out) {
  const EVP_MD* md = algorithm == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
  unsigned int written = 0;
  // Gives EVP_Digest a valid address to read from when data is null.
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(data != nullptr ? data : &kEmpty, size, out, &written, md, nullptr) != 1) return false;
  return written == digest_length(algorithm);
}

std::string hex_text(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xa5 becomes "a5".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace tessel::platform
