#include "platform/file_digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace tessel::platform {

bool sha256_file_hex(const std::string& path, std::string* hex) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  unsigned char buf[65536];
  while (ok) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) ok = EVP_DigestUpdate(ctx.get(), buf, n) == 1;
    if (n < sizeof buf) {
      if (std::ferror(f)) ok = false;
      break;
    }
  }
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  static const char* digits = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < len; ++i) {
    hex->push_back(digits[md[i] >> 4]);
    hex->push_back(digits[md[i] & 15]);
  }
  return true;
}

}  // namespace tessel::platform
