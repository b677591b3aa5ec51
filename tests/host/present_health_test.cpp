#include "host/present_health.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tessel {
namespace {

constexpr uint64_t kFreq = 1000000;  // counter in microseconds

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) text += buf;
  return text;
}

TEST(PresentHealth, GapsCountOnePresentLate) {
  struct Case {
    uint64_t gap_us;
    uint64_t late, hitches, max_gap;
  } cases[] = {
      {16667, 0, 0, 16667}, {30000, 1, 0, 30000}, {150000, 1, 1, 150000}, {2500000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PresentHealth h;
    std::FILE* log = std::tmpfile();
    h.frame(1000, kFreq, log);
    h.frame(1000 + c.gap_us, kFreq, log);
    EXPECT_EQ(h.late_frames, 0u) << "counted one present late";
    h.frame(1000 + c.gap_us + 16667, kFreq, log);
    EXPECT_EQ(h.late_frames, c.late) << c.gap_us;
    EXPECT_EQ(h.hitches, c.hitches) << c.gap_us;
    EXPECT_EQ(h.max_gap_us, std::max<uint64_t>(c.max_gap, c.gap_us >= 2000000 ? 0 : 16667)) << c.gap_us;
    EXPECT_EQ(h.frames, 3u);
    const std::string text = read_all(log);
    EXPECT_EQ(text.find("hitch") != std::string::npos, c.hitches != 0) << text;
    std::fclose(log);
  }
}

TEST(PresentHealth, HitchLinesStopAfterTwentyAndTheLastGapIsReportedNotCounted) {
  PresentHealth h;
  std::FILE* log = std::tmpfile();
  uint64_t t = 5000;
  h.frame(t, kFreq, log);
  for (int i = 0; i < 22; ++i) {
    t += 200000;
    h.frame(t, kFreq, log);
  }
  // 22 gaps measured, 21 counted so far; the last one is still pending.
  EXPECT_EQ(h.hitches, 21u);
  EXPECT_EQ(h.hitch_lines, 20u);
  h.report("exit", 0.0, 0.0, log);
  const std::string text = read_all(log);
  size_t lines = 0;
  for (size_t at = text.find("host_window: hitch 200.0 ms"); at != std::string::npos;
       at = text.find("host_window: hitch 200.0 ms", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 20u);
  EXPECT_NE(text.find("host_window: hitch 200.0 ms at frame 1, 0.2 s into the session\n"), std::string::npos);
  EXPECT_NE(text.find("host_window: 200.0 ms before the last frame (exit), not counted\n"), std::string::npos);
  EXPECT_NE(text.find("host_window: session_health (exit) frames=23 late_frames=21 hitches=21 max_gap_ms=200.0 "
                      "audio_dry_ms=0.0 audio_dropped_ms=0.0\n"),
            std::string::npos)
      << text;
  std::fclose(log);
}

TEST(PresentHealth, LongStopsOfAFastCounterDoNotWrap) {
  PresentHealth h;
  const uint64_t ns = 1000000000;
  h.frame(ns, ns, nullptr);
  // 20 s of a nanosecond counter: (t - last) * 1e6 exceeds 64 bits.
  EXPECT_EQ(h.frame(ns + 20 * ns, ns, nullptr), 0u);
  EXPECT_EQ(h.pending_gap_us, 0u);
}

// Taking the window back from another presenter: without its last present no gap is measured;
// with it, the seam from there is a gap like any other, however long (a freeze between the two
// sessions is one the player saw), and the gaps after it are measured as before.
TEST(PresentHealth, TheSeamFromAnotherPresentersLastFrameIsMeasured) {
  const struct {
    const char* what;
    uint64_t lent_last;  // the other presenter's last present, 0 for none
    uint64_t hitches, max_gap;
  } cases[] = {
      {"no present of the borrower", 0, 0, 16667},
      {"a seam of 20 ms", 10000000 - 20000, 0, 20000},
      {"a seam of 3 s", 10000000 - 3000000, 1, 3000000},
  };
  for (const auto& c : cases) {
    PresentHealth h;
    std::FILE* log = std::tmpfile();
    h.frame(1000, kFreq, log);  // before the lend
    if (c.lent_last != 0) {
      h.resume_from(c.lent_last);
    } else {
      h.resume();
    }
    h.frame(10000000, kFreq, log);
    h.frame(10016667, kFreq, log);
    h.frame(10016667 + 2500000, kFreq, log);  // a stop of the session itself: not counted
    h.frame(10016667 + 2516667, kFreq, log);
    EXPECT_EQ(h.hitches, c.hitches) << c.what;
    EXPECT_EQ(h.max_gap_us, c.max_gap) << c.what;
    const std::string text = read_all(log);
    EXPECT_EQ(text.find("host_window: hitch 3000.0 ms at frame 1, ") != std::string::npos, c.hitches != 0)
        << c.what << ": " << text;
    std::fclose(log);
  }
}

TEST(PresentHealth, AudioLossChargedOnlyAcrossNormalGaps) {
  PresentHealth h;
  h.audio(16667, 100, 5);
  EXPECT_EQ(h.audio_dry_frames, 100u);
  EXPECT_EQ(h.audio_dropped_frames, 5u);
  h.audio(150000, 400, 9);  // across a hitch: remembered, not charged
  EXPECT_EQ(h.audio_dry_frames, 100u);
  h.audio(16667, 450, 9);
  EXPECT_EQ(h.audio_dry_frames, 150u);
  h.audio(16667, 10, 1);  // counts that went down (a rebuilt resampler) add nothing
  EXPECT_EQ(h.audio_dry_frames, 150u);
  EXPECT_EQ(h.audio_dropped_frames, 5u);
}

}  // namespace
}  // namespace tessel
