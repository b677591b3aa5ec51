// Stream hash vectors and split invariance, segment names and the input record.
#include "diagnostics/replay_format.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tessel {
namespace {

// Fixed outputs for inputs of 0, 3 and 8 bytes catch a change that stays consistent with itself
// but alters the hash values.
TEST(StreamHash64, KnownVectors) {
  const struct {
    std::string text;
    const char* hash;
  } cases[] = {
      {"", "b8cb396de59eab6a"},
      {"abc", "4d406d7a5eb2181b"},
      {"abcdefgh", "51f0cce371ef0590"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_text(stream_hash64(c.text.data(), c.text.size())), c.hash) << '"' << c.text << '"';
  }
}

TEST(StreamHash64, AnySplitOfTheInputGivesTheSameHash) {
  // The fixed seed gives the same bytes on every run, so a failing length and split can be
  // reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(77);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const uint64_t whole = stream_hash64(bytes.data(), length);
    for (size_t a = 0; a <= length; ++a) {
      // The pieces are [0,a), [a,b) and [b,length), and any of them may be empty. With length 5
      // and a = 1, b takes 1 and 4, which gives pieces of 1, 0, 4 and then 1, 3, 1 bytes.
      for (size_t b = a; b <= length; b += 3) {
        StreamHash64 h;
        h.update(bytes.data(), a);
        h.update(bytes.data() + a, b - a);
        h.update(bytes.data() + b, length - b);
        ASSERT_EQ(h.finish(), whole) << "length " << length << " split " << a << "," << b;
      }
    }
  }
  StreamHash64 bytewise;
  for (uint8_t b : bytes) bytewise.update(&b, 1);
  EXPECT_EQ(bytewise.finish(), stream_hash64(bytes.data(), bytes.size()));
}

// Six digits is a minimum width: smaller numbers are padded with zeros and larger ones are written
// in full, not cut.
TEST(ReplayFormat, SegmentNamesTakeMoreDigitsAboveSixNines) {
  EXPECT_EQ(replay_segment_path("/r/s", 1), "/r/s-000001.replay");
  EXPECT_EQ(replay_segment_path("/r/s", 999999), "/r/s-999999.replay");
  EXPECT_EQ(replay_segment_path("/r/s", 1000000), "/r/s-1000000.replay");
}

TEST(ReplayFormat, SegmentPathsSplitIntoBaseAndNumber) {
  // Parsing is stricter than formatting. It wants a hyphen and exactly six digits before the
  // suffix, so the seven-digit name that replay_segment_path gives for 1000000 is refused here. An
  // empty base is accepted.
  const struct {
    std::string path;
    bool ok;
    std::string base;
    uint32_t segment;
  } cases[] = {
      {"/r/s-000001.replay", true, "/r/s", 1},
      {"/r/a-b-000042.replay", true, "/r/a-b", 42},
      {"-999999.replay", true, "", 999999},
      {"/r/s-1000000.replay", false, "", 0},
      {"/r/s-00001.replay", false, "", 0},
      {"/r/s_000001.replay", false, "", 0},
      {"/r/s-00a001.replay", false, "", 0},
      {"/r/s-000001.replay.state", false, "", 0},
      {"/r/line\nend-000001.replay", false, "", 0},
      // Long names take one pass, whatever their shape.
      {std::string(30000, 'a') + "-000003.replay", true, std::string(30000, 'a'), 3},
      {std::string(30000, '-') + ".replay", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string base = "unset";
    uint32_t segment = 0;
    // The outputs are compared only after success. The messages show 40 characters of the path
    // because some paths here are 30000 long.
    EXPECT_EQ(parse_replay_segment_path(c.path, &base, &segment), c.ok) << c.path.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(base, c.base) << c.path.substr(0, 40);
      EXPECT_EQ(segment, c.segment) << c.path.substr(0, 40);
    }
  }
}

TEST(ReplayFormat, InputRecordRoundTripsAndTheFaithfulViewEndsInItsFixedFields) {
  DiagnosticFrameInput preset;
  EXPECT_EQ(format_input_record(42, preset, 'h'), "I 42 03ff 0 -1 -9223372036854775808 240 160 0 0 0 0 h\n");
  DiagnosticFrameInput in;
  in.keys = 0x2A5;
  in.gyro = -300;
  in.solar_level = 128;
  in.rtc_seconds = 86400;
  // The view must equal the 240x160 screen plus its margins or the parser refuses it: 240 + 40 +
  // 41 = 321 wide and 160 + 8 = 168 high.
  in.view_width = 240 + 40 + 41;
  in.view_height = 160 + 8;
  in.margin_left = 40;
  in.margin_right = 41;
  in.margin_bottom = 8;
  const std::string line = format_input_record(7, in, 'l');
  uint64_t frame = 0;
  DiagnosticFrameInput back;
  char site = 0;
  // The formatter ends the record with a line feed, and the parser is given the line without it.
  ASSERT_TRUE(parse_input_record(line.substr(0, line.size() - 1), frame, back, site)) << line;
  EXPECT_EQ(frame, 7u);
  EXPECT_EQ(site, 'l');
  // Formatting the parsed values again compares every field that the record carries in one check.
  EXPECT_EQ(format_input_record(frame, back, site), line);
}

TEST(ReplayFormat, InputRecordsOutsideTheirRangesAreRefused) {
  // Each line departs in one place from a default record, so a refusal points to a single rule.
  const char* bad[] = {
      "I 1 0400 0 -1 0 240 160 0 0 0 0 h",   // keys above 0x3FF
      "I 1 03ff 0 -2 0 240 160 0 0 0 0 h",   // solar below -1
      "I 1 03ff 0 256 0 240 160 0 0 0 0 h",  // solar above 255
      "I 1 03ff 0 -1 0 241 160 0 0 0 0 h",   // width without its margins
      "I 1 03ff 0 -1 0 239 160 0 0 0 0 h",   // narrower than the screen
      "I 1 03ff 0 -1 0 240 161 0 0 0 0 h",   // height without its margins
      "I 1 03ff 0 -1 0 240 160 0 0 0 0 x",   // unknown call site
      "I 1 03ff 0 -1 0 240 160 0 0 0 0",     // no call site
      "I x 03ff 0 -1 0 240 160 0 0 0 0 h",   // frame not a number
  };
  for (const char* line : bad) {
    uint64_t frame = 0;
    DiagnosticFrameInput in;
    char site = 0;
    EXPECT_FALSE(parse_input_record(line, frame, in, site)) << line;
  }
}

}  // namespace
}  // namespace tessel
