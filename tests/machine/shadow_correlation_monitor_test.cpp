// The shadow correlation monitor on synthetic signals, one measurement per 65,536 samples.
#include "machine/shadow_correlation_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using gba::ShadowCorrelationMonitor;
constexpr uint32_t kSecond = 65536;

// Slow triangle between 0.1 and 0.5 with a period of two seconds: each second is one ramp.
float shape(uint64_t n) {
  const double phase = static_cast<double>(n % (2 * kSecond)) / (2.0 * kSecond);
  return static_cast<float>(0.1 + 0.8 * (phase < 0.5 ? phase : 1.0 - phase));
}

struct Signals {
  std::function<float(uint64_t)> real;
  std::function<float(uint64_t)> predicted;
};

const Signals kMatching{shape, shape};
const Signals kInverted{shape, [](uint64_t n) { return 0.6f - shape(n); }};

struct Feed {
  ShadowCorrelationMonitor m;
  uint64_t n = 0;
  // One second of samples; the decision of its last sample. Every earlier sample decides nothing.
  uint32_t second(const Signals& s) {
    uint32_t r = 0;
    bool early = false;
    for (uint32_t i = 0; i < kSecond; ++i, ++n) {
      const float real = s.real(n), pred = s.predicted(n);
      r = m.update(real, real, pred, pred);
      if (i + 1 < kSecond && r != 0) early = true;
    }
    EXPECT_FALSE(early);
    return r;
  }
};

TEST(ShadowCorrelationMonitor, NothingIsDecidedBeforeASecond) {
  Feed f;
  for (uint32_t i = 0; i + 1 < kSecond; ++i) EXPECT_EQ(f.m.update(shape(i), shape(i), shape(i), shape(i)), 0u);
  EXPECT_FALSE(f.m.live);
  EXPECT_EQ(f.m.update(shape(kSecond - 1), shape(kSecond - 1), shape(kSecond - 1), shape(kSecond - 1)), 1u);
  EXPECT_TRUE(f.m.live);
}

TEST(ShadowCorrelationMonitor, SilenceDecidesNothingAndDropsThePoints) {
  Feed f;
  const Signals silence{[](uint64_t) { return 0.0f; }, shape};
  EXPECT_EQ(f.second(silence), 0u);
  EXPECT_EQ(f.m.point_count, 0u);
  EXPECT_FALSE(f.m.live);
  EXPECT_EQ(f.second(kMatching), 1u);
}

TEST(ShadowCorrelationMonitor, MeasurementTable) {
  struct Case {
    const char* name;
    Signals s;
    float correlation_min, correlation_max, ratio_min, ratio_max;
  };
  const Case cases[] = {
      {"constant real signal correlates 1.0", {[](uint64_t) { return 0.4f; }, shape}, 1.0f, 1.0f, 0.74f, 0.76f},
      {"same shape", kMatching, 0.99f, 1.01f, 0.99f, 1.01f},
      {"inverted shape", kInverted, -1.01f, -0.9f, 0.99f, 1.01f},
      {"prediction 128 x 10 samples early",
       {shape, [](uint64_t n) { return shape(n + 1280); }}, 0.99f, 1.01f, 0.95f, 1.05f},
      {"flat prediction scores nothing", {shape, [](uint64_t) { return 0.3f; }}, 0.0f, 0.0f, 0.99f, 1.01f},
  };
  for (const Case& c : cases) {
    // The second measurement, once the envelopes have settled from zero.
    ShadowCorrelationMonitor m;
    ShadowCorrelationMonitor::Measurement got;
    for (uint64_t n = 0; n < 2 * kSecond; ++n) got = m.measure(c.s.real(n), c.s.real(n), c.s.predicted(n), c.s.predicted(n));
    ASSERT_TRUE(got.measured) << c.name;
    EXPECT_GE(got.correlation, c.correlation_min) << c.name;
    EXPECT_LE(got.correlation, c.correlation_max) << c.name;
    EXPECT_GE(got.ratio, c.ratio_min) << c.name;
    EXPECT_LE(got.ratio, c.ratio_max) << c.name;
  }
}

TEST(ShadowCorrelationMonitor, CalibratesATooLoudPredictionOnce) {
  Feed f;
  const Signals loud{shape, [](uint64_t n) { return 1.3f * shape(n); }};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.second(loud), 0u) << "second " << i;
  EXPECT_TRUE(f.m.calibrated);
  EXPECT_NEAR(f.m.gain, 1.0f / 1.3f, 0.01f);
  EXPECT_FALSE(f.m.live);
  // The monitor does not scale its inputs: the ratio stays 1.3, now judged as a level that is fine.
  EXPECT_EQ(f.second(loud), 1u);
  EXPECT_TRUE(f.m.live);
  EXPECT_EQ(f.m.calib_count, 3u);
  EXPECT_NEAR(f.m.gain, 1.0f / 1.3f, 0.01f);
}

TEST(ShadowCorrelationMonitor, RevertsAfterThreePoorSecondsAndAsksForMoreGoodOnes) {
  Feed f;
  const uint32_t want_required[] = {2, 4, 8, 16, 16};
  EXPECT_EQ(f.second(kMatching), 1u);
  ASSERT_TRUE(f.m.live);
  for (uint32_t round = 0; round < 5; ++round) {
    // A good second in between takes one poor second back.
    EXPECT_EQ(f.second(kInverted), 2u);
    EXPECT_EQ(f.second(kMatching), 1u);
    EXPECT_EQ(f.second(kInverted), 2u);
    EXPECT_EQ(f.second(kInverted), 2u);
    EXPECT_TRUE(f.m.live);
    EXPECT_STREQ(f.m.pending_message(), "");
    EXPECT_EQ(f.second(kInverted), 2u);
    EXPECT_FALSE(f.m.live) << "round " << round;
    EXPECT_EQ(f.m.reverts, round + 1);
    EXPECT_EQ(f.m.required_good, want_required[round]);
    const std::string message = f.m.pending_message();
    EXPECT_EQ(message.rfind("shadow/canon correlation -", 0), 0u) << message;
    EXPECT_NE(message.find(", level ratio 1.00 (driver variant or unsupported feature)"), std::string::npos)
        << message;
    f.m.clear_message();
    // Back to live only after required_good consecutive good seconds; a poor one starts over.
    EXPECT_EQ(f.second(kMatching), 1u);
    EXPECT_EQ(f.second(kInverted), 2u);
    for (uint32_t i = 0; i < f.m.required_good; ++i) {
      EXPECT_FALSE(f.m.live);
      EXPECT_EQ(f.second(kMatching), 1u);
    }
    EXPECT_TRUE(f.m.live);
    if (round == 2) {
      EXPECT_EQ(f.m.required_good, 8u);
    }
  }
}

TEST(ShadowCorrelationMonitor, PoorButPlausibleOnlyAtAFineLevel) {
  Feed f;
  EXPECT_EQ(f.second(kInverted), 2u);
  EXPECT_TRUE(f.m.poor_plausible);  // correlation below 0.5 at ratio 1.0
  const Signals quiet{shape, [](uint64_t n) { return 0.5f * shape(n); }};
  const Signals quiet_inverted{shape, [](uint64_t n) { return 0.5f * (0.6f - shape(n)); }};
  // Inverted at half the level: poor, and not at a plausible level.
  EXPECT_EQ(f.second(quiet_inverted), 2u);
  EXPECT_FALSE(f.m.poor_plausible);
  // Correlated at half the level: a calibration ratio, no decision.
  EXPECT_EQ(f.second(quiet), 0u);
  EXPECT_EQ(f.m.calib_count, 1u);
}

}  // namespace
