/*
 * Wraps OpenSSL's EVP digest calls behind one success flag: construction starts the digest,
 * updates feed it, finish writes it, and after a failure the later calls skip OpenSSL and report
 * false. The one-shot function runs that sequence on one buffer; the hexadecimal helper stands
 * apart.
 */
#include "base/digest.h"

#include <openssl/evp.h>

namespace base {

struct Digest::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

size_t digest_length(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha1 ? 20 : 32; }

Digest::Digest(DigestAlgorithm algorithm) : context_(std::make_unique<Context>()), algorithm_(algorithm) {
  const EVP_MD* md = algorithm == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
  ok_ = context_->ctx != nullptr && EVP_DigestInit_ex(context_->ctx, md, nullptr) == 1;
}

Digest::~Digest() = default;

void Digest::update(const uint8_t* data, size_t size) {
  // Size 0 skips OpenSSL, so an empty update may carry a null pointer.
  ok_ = ok_ && (size == 0 || EVP_DigestUpdate(context_->ctx, data, size) == 1);
}

bool Digest::finish(uint8_t* out) {
  unsigned int written = 0;
  // A length other than the caller's expected 20 or 32 also counts as failure.
  ok_ = ok_ && EVP_DigestFinal_ex(context_->ctx, out, &written) == 1 && written == digest_length(algorithm_);
  return ok_;
}

bool digest_bytes(DigestAlgorithm algorithm, const uint8_t* data, size_t size, uint8_t* out) {
  if (data == nullptr && size != 0) return false;
  Digest digest(algorithm);
  digest.update(data, size);
  return digest.finish(out);
}

std::string hex_text(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xA5 becomes "a5".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace base
