#include "platform/file_digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace tessel::platform {

bool file_digest_hex(const std::string& path, DigestAlgorithm algorithm, std::string* hex, std::string* error) {
  auto fail = [error](const char* text) {
    if (error != nullptr) *error = text;
    return false;
  };
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = algorithm == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("File verification failed");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (f == nullptr) return fail("Cannot read this file");
  unsigned char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf, n) != 1) return fail("File verification failed");
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get()) != 0 || std::feof(f.get()) == 0) return fail("The file could not be read completely");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return fail("File verification failed");
  *hex = hex_text(out, len);
  return true;
}

bool sha256_file_hex(const std::string& path, std::string* hex) {
  return file_digest_hex(path, DigestAlgorithm::sha256, hex);
}

}  // namespace tessel::platform
