// The one digest implementation: streamed and one-shot digests agree on the standard vectors.
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::DigestAlgorithm;

// Feeds text in pieces of chunk bytes, the last one shorter: 100 bytes in chunks of 63 go as 63
// and 37. chunk must not be 0, or the loop would not advance. Empty text reaches finish without
// any update.
std::string streamed(DigestAlgorithm a, const std::string& text, size_t chunk) {
  base::Digest d(a);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t at = 0; at < text.size(); at += chunk) d.update(p + at, std::min(chunk, text.size() - at));
  uint8_t out[32] = {};
  EXPECT_TRUE(d.finish(out));
  return base::hex_text(out, base::digest_length(a));
}

TEST(Digest, StreamedAndOneShotAgreeOnTheStandardVectors) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {DigestAlgorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::sha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    uint8_t out[32] = {};
    ASSERT_TRUE(base::digest_bytes(c.algorithm, reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), out));
    EXPECT_EQ(base::hex_text(out, base::digest_length(c.algorithm)), c.hex) << c.text.size();
    // Both algorithms work on 64-byte blocks: 63 makes the block boundary drift through the
    // chunks, while 4096 is a whole number of blocks.
    for (size_t chunk : {size_t{1}, size_t{63}, size_t{4096}}) {
      // Drops just the million-byte text in single bytes; in chunks of 63 it takes about 15873
      // updates and still runs.
      if (c.text.size() / chunk > 100000) continue;
      EXPECT_EQ(streamed(c.algorithm, c.text, chunk), c.hex) << c.text.size() << " in chunks of " << chunk;
    }
  }
}

// A null pointer with length 0 gives the digest of the empty text, while one with length 5 must be
// refused.
TEST(Digest, NullDataGoesOnlyWithNoBytes) {
  uint8_t out[20] = {};
  ASSERT_TRUE(base::digest_bytes(DigestAlgorithm::sha1, nullptr, 0, out));
  EXPECT_EQ(base::hex_text(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_FALSE(base::digest_bytes(DigestAlgorithm::sha1, nullptr, 5, out));
}

}  // namespace
