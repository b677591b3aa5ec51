// One-shot digests of byte buffers (SHA-1, SHA-256) and their hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel::platform {

enum class DigestAlgorithm { sha1, sha256 };

// Digest length in bytes: 20 or 32.
size_t digest_length(DigestAlgorithm algorithm);

// Writes digest_length(algorithm) bytes to out; false when the digest service fails.
bool digest_bytes(DigestAlgorithm algorithm, const uint8_t* data, size_t size, uint8_t* out);

// Two lower-case hexadecimal digits per byte.
std::string hex_text(const uint8_t* bytes, size_t size);

}  // namespace tessel::platform
