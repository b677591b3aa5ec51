// SHA-1 and SHA-256 of bytes, one-shot or streamed, and their hexadecimal text: the one digest
// implementation, below every layer (ROM identification and the platform's file digests both
// use it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace base {

enum class DigestAlgorithm { sha1, sha256 };

// Digest length in bytes: 20 or 32.
size_t digest_length(DigestAlgorithm algorithm);

// One digest in progress; ok() turns false at the first failure of the digest service.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  bool ok() const { return ok_; }
  void update(const uint8_t* data, size_t size);
  // Writes digest_length(algorithm) bytes to out; false when any step failed. Call once.
  bool finish(uint8_t* out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  DigestAlgorithm algorithm_;
  bool ok_ = false;
};

// Writes digest_length(algorithm) bytes to out; false when the digest service fails. A null
// data pointer goes only with size 0.
bool digest_bytes(DigestAlgorithm algorithm, const uint8_t* data, size_t size, uint8_t* out);

// Two lower-case hexadecimal digits per byte.
std::string hex_text(const uint8_t* bytes, size_t size);

}  // namespace base
