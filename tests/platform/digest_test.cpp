/*
 * Checks digest_bytes and hex_text against published SHA-256 and SHA-1 vectors, comparing
 * lowercase hex text.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessel::platform::DigestAlgorithm;

// The buffer fits SHA-256's 32 bytes; digest_length limits the text to the bytes in use, 20 for
// SHA-1.
std::string digest_of(DigestAlgorithm a, const std::string& text) {
  uint8_t out[32] = {};
  EXPECT_TRUE(tessel::platform::digest_bytes(a, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out));
  return tessel::platform::hex_text(out, tessel::platform::digest_length(a));
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest_of(DigestAlgorithm::sha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of(DigestAlgorithm::sha256, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_of(DigestAlgorithm::sha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The explicit length carries the leading zero byte through, and 0x0f must keep its leading zero
  // digit.
  EXPECT_EQ(tessel::platform::hex_text(reinterpret_cast<const uint8_t*>("\x00\x0f\xf0\xff"), 4), "000ff0ff");
}

}  // namespace
