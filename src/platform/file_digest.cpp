/*
 * Feeds a file block by block into a hasher and returns the digest as hexadecimal text. One form
 * reads by path until the stream ends and reports a reason for failure; the other reads an open
 * file up to its recorded size and then checks that nothing follows.
 */
#include "platform/file_digest.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/open_file.h"

namespace tessel::platform {
namespace {

// One digest in progress, finished as hexadecimal text.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), digest_(algorithm) {}
  bool ok() const { return digest_.ok(); }
  void update(const unsigned char* data, size_t n) { digest_.update(data, n); }
  bool finish(std::string* hex) {
    // 32 bytes hold the longest digest used here, SHA-256; SHA-1 fills the first 20.
    uint8_t out[32];
    if (!digest_.finish(out)) return false;
    *hex = hex_text(out, digest_length(algorithm_));
    return true;
  }

 private:
  DigestAlgorithm algorithm_;
  base::Digest digest_;
};

}  // namespace

bool file_digest_hex(const std::string& path, DigestAlgorithm algorithm, std::string* hex, std::string* error) {
  auto fail = [error](const char* text) {
    if (error != nullptr) *error = text;
    return false;
  };
  Hasher hasher(algorithm);
  if (!hasher.ok()) return fail("File verification failed");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (f == nullptr) return fail("Cannot read this file");
  unsigned char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    hasher.update(buf, n);
    // A short block means the end or an error, told apart after the loop. A file of exactly 65536
    // bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  if (!hasher.ok()) return fail("File verification failed");
  // The digest is finished only after a clean end of file, so a read error never yields the digest
  // of a partial file.
  if (std::ferror(f.get()) != 0 || std::feof(f.get()) == 0) return fail("The file could not be read completely");
  if (!hasher.finish(hex)) return fail("File verification failed");
  return true;
}

bool file_digest_hex(const OpenFile& file, DigestAlgorithm algorithm, std::string* hex) {
  Hasher hasher(algorithm);
  unsigned char buf[65536];
  // The last block is cut to what remains: 70000 bytes are read as 65536, then 4464. A file that
  // has shrunk fails the read.
  for (uint64_t at = 0; hasher.ok() && at < file.size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, file.size() - at));
    if (!file.read_at(at, buf, n)) return false;
    hasher.update(buf, n);
    at += n;
  }
  // A file that grew since it was opened is not the file whose size was taken.
  if (file.read_at(file.size(), buf, 1)) return false;
  return hasher.finish(hex);
}

bool sha256_file_hex(const std::string& path, std::string* hex) {
  return file_digest_hex(path, DigestAlgorithm::sha256, hex);
}

}  // namespace tessel::platform
