/*
 * Pins the text form of a join code and checks that formatting and parsing refuse the same kinds
 * of bad endpoint. One sample record and its fixed code serve nearly every test: it is formatted,
 * parsed back bare, as a link and inside whitespace, then damaged in many ways. Since the expected
 * strings are literals, a change to the format fails here even if the formatter and parser still
 * agree with each other.
 */
#include "product/joincode/join_code.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using quor::JoinCode;

uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

JoinCode sample() {
  JoinCode c;
  c.public_ipv4 = ip("203.0.113.7");
  c.public_port = 7000;
  c.lan_ipv4 = ip("192.168.1.20");
  c.lan_port = 7001;
  for (int i = 0; i < 16; ++i) c.room_key[i] = static_cast<uint8_t>(i);
  c.public_endpoint_learned = true;
  c.use_nat_traversal = true;
  return c;
}

// Computed apart from this codec (zlib CRC-32, RFC 4648 base64url).
const std::string kSampleCode = "QUOR1-AQPLAHEHG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PrlAyWA";

// True only if parsing throws a runtime_error, whose message is checked as well, so every refusal
// reads the same to the player. An exception of another type escapes and fails the calling test.
bool refused(const std::string& text) {
  try {
    quor::parse_join_code(text);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), quor::kJoinCodeErrorText) << text;
    return true;
  }
  return false;
}

TEST(JoinCode, FixedVectorRoundTrips) {
  const std::string code = quor::format_join_code(sample());
  EXPECT_EQ(code, kSampleCode);
  // 6 characters of prefix and 46 of base64url; the link puts 14 more in front, giving 66.
  EXPECT_EQ(code.size(), 52u);
  const std::string link = quor::format_invite_link(sample());
  EXPECT_EQ(link, "quorpc://join/" + kSampleCode);
  EXPECT_EQ(link.size(), 66u);
  EXPECT_EQ(quor::parse_join_code(code), sample());
  EXPECT_EQ(quor::parse_join_code(link), sample());
  EXPECT_EQ(quor::parse_join_code(" \t\r\n" + link + "\r\n  "), sample());

  // No LAN address, no flags, key bytes that use '-' and '_'.
  JoinCode other;
  other.public_ipv4 = ip("198.51.100.200");
  other.public_port = 40000;
  // Needed even without a LAN address, since a LAN port of 0 is refused.
  other.lan_port = 7000;
  for (int i = 0; i < 16; ++i) other.room_key[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(quor::format_join_code(other), "QUOR1-AQDGM2TInEAAAAAAG1jw8fLz9PX29_j5-vv8_f7_MBD0-g");
  EXPECT_EQ(quor::parse_join_code(quor::format_join_code(other)), other);
}

// Each row breaks one rule. The length rows cut or extend the 52-character code: substr(0, 51)
// leaves 45 after the prefix. The low-bit rows replace the final A, which is 0 in base64url, with
// 1, 2, 4 or 8. The 46 characters hold 276 bits but only 34 whole bytes, or 272 bits, so those
// four spare bits must be zero or one record would have several spellings.
TEST(JoinCode, RefusesEveryMalformedCodeWithTheOneMessage) {
  std::string last_bit = kSampleCode;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only whitespace", " \t\r\n "},
      {"45 characters after the prefix", kSampleCode.substr(0, 51)},
      {"47 characters after the prefix", kSampleCode + "A"},
      {"low bit 0 of the last character", kSampleCode.substr(0, 51) + "B"},
      {"low bit 1", kSampleCode.substr(0, 51) + "C"},
      {"low bit 2", kSampleCode.substr(0, 51) + "E"},
      {"low bit 3", kSampleCode.substr(0, 51) + "I"},
      {"'+'", kSampleCode.substr(0, 20) + "+" + kSampleCode.substr(21)},
      {"'/'", kSampleCode.substr(0, 20) + "/" + kSampleCode.substr(21)},
      {"padding", kSampleCode.substr(0, 51) + "="},
      {"byte above 0x7F", kSampleCode.substr(0, 30) + "\xC3" + kSampleCode.substr(31)},
      {"NUL inside", kSampleCode.substr(0, 30) + std::string(1, '\0') + kSampleCode.substr(31)},
      {"lower-case prefix", "quor1-" + kSampleCode.substr(6)},
      {"link scheme in capitals", "QUORPC://join/" + kSampleCode},
      {"link twice", "quorpc://join/quorpc://join/" + kSampleCode},
      {"inner space", kSampleCode.substr(0, 30) + " " + kSampleCode.substr(31)},
      {"longer than 512 bytes", std::string(470, ' ') + kSampleCode},
      // Correct CRCs over refused fields.
      {"LAN port 0", "QUOR1-AQPLAHEHG1jAqAEUAAAAAQIDBAUGBwgJCgsMDQ4PjAfnoA"},
      {"public 224.0.0.1", "QUOR1-AQPgAAABG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PGlpnDA"},
      {"public 0.x.x.x", "QUOR1-AQMAAQIDG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PCUb5Zg"},
      {"public port 0", "QUOR1-AQPLAHEHAADAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PX2ZLqQ"},
      {"LAN 224.0.0.1", "QUOR1-AQPLAHEHG1jgAAABG1kAAQIDBAUGBwgJCgsMDQ4Plv6LGA"},
      {"LAN broadcast", "QUOR1-AQPLAHEHG1j_____G1kAAQIDBAUGBwgJCgsMDQ4PGsCDlQ"},
      {"flags 4", "QUOR1-AQTLAHEHG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PE1lUqg"},
      {"version 2", "QUOR1-AgPLAHEHG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PtnWTHA"},
      {"CRC off by one bit", "QUOR1-AQPLAHEHG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4Pr1AyWA"},
  };
  // The limit counts the whitespace too: 460 spaces and 52 characters make exactly 512 bytes and
  // parse, while the 470 spaces in the table make 522.
  for (const auto& c : cases) EXPECT_TRUE(refused(c.text)) << c.what;
  // 512 bytes with whitespace around a valid code still parse.
  EXPECT_EQ(quor::parse_join_code(std::string(460, ' ') + kSampleCode), sample());
}

TEST(JoinCode, FormattingRefusesUnreachableEndpoints) {
  const struct {
    const char* what;
    void (*change)(JoinCode&);
  } cases[] = {
      {"public port 0", [](JoinCode& c) { c.public_port = 0; }},
      {"LAN port 0", [](JoinCode& c) { c.lan_port = 0; }},
      {"public address 0", [](JoinCode& c) { c.public_ipv4 = 0; }},
      {"public multicast", [](JoinCode& c) { c.public_ipv4 = ip("224.0.0.1"); }},
      {"LAN 0.x.x.x", [](JoinCode& c) { c.lan_ipv4 = ip("0.0.0.1"); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that the one changed field is the only reason to refuse.
    JoinCode code = sample();
    c.change(code);
    EXPECT_THROW(quor::format_join_code(code), std::runtime_error) << c.what;
    EXPECT_THROW(quor::format_invite_link(code), std::runtime_error) << c.what;
  }
}

TEST(JoinCode, MutatedCodesNeverParseToSomethingElse) {
  // Every single-character change of a valid link is refused or (never) reads another record.
  const std::string link = quor::format_invite_link(sample());
  const char alphabet[] = "AZaz09-_+/=: \x01\x7F\x80\xFF";
  for (size_t at = 0; at < link.size(); ++at) {
    // The + 1 leaves out the literal's terminating NUL.
    for (size_t k = 0; k + 1 < sizeof alphabet; ++k) {
      std::string text = link;
      // Writing the same character back would leave the link valid, and it would rightly parse.
      if (text[at] == alphabet[k]) continue;
      text[at] = alphabet[k];
      // A space in the last position is trimmed as outer whitespace, so that case is refused for
      // being one character short.
      EXPECT_TRUE(refused(text)) << at << " " << k;
    }
    std::string cut = link;
    cut.erase(at, 1);
    EXPECT_TRUE(refused(cut)) << at;
  }
}

}  // namespace
