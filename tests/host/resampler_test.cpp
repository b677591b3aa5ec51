#include "host/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessel {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A resampler fed with a tone in blocks; frees itself.
class ToneFeed {
 public:
  explicit ToneFeed(double period_frames = 655.36) : period_(period_frames) {
    ResamplerConfig cfg;
    EXPECT_EQ(resampler_init(&state, &cfg), 0);
  }
  ~ToneFeed() { resampler_free(&state); }

  void write(size_t frames) {
    std::vector<int16_t> block(frames);
    for (size_t i = 0; i < frames; ++i) {
      block[i] = static_cast<int16_t>(12000.0 * std::sin(2.0 * kPi * static_cast<double>(phase_++) / period_));
    }
    resampler_write(&state, block.data(), frames);
  }
  std::vector<int16_t> pull(int frames) {
    std::vector<int16_t> out(frames);
    resampler_pull(&state, out.data(), frames);
    return out;
  }
  static double rms(const std::vector<int16_t>& v) {
    double sum = 0.0;
    for (int16_t s : v) sum += static_cast<double>(s) * s;
    return v.empty() ? 0.0 : std::sqrt(sum / v.size());
  }

  ResamplerState state;

 private:
  double period_;
  uint64_t phase_ = 0;
};

TEST(Resampler, InitErrorCodes) {
  struct Case {
    const char* name;
    void (*edit)(ResamplerConfig&);
    int want;
  } cases[] = {
      {"defaults", [](ResamplerConfig&) {}, 0},
      {"channels 3", [](ResamplerConfig& c) { c.channels = 3; }, 2},
      {"channels 0", [](ResamplerConfig& c) { c.channels = 0; }, 2},
      {"taps 31", [](ResamplerConfig& c) { c.taps = 31; }, 3},
      {"taps 2", [](ResamplerConfig& c) { c.taps = 2; }, 3},
      {"phases 8", [](ResamplerConfig& c) { c.phases = 8; }, 4},
      {"input rate 0", [](ResamplerConfig& c) { c.input_rate = 0; }, 5},
      {"output rate negative", [](ResamplerConfig& c) { c.output_rate = -1; }, 5},
  };
  for (const Case& c : cases) {
    ResamplerConfig cfg;
    c.edit(cfg);
    ResamplerState s;
    EXPECT_EQ(resampler_init(&s, &cfg), c.want) << c.name;
    resampler_free(&s);
  }
  ResamplerConfig cfg;
  ResamplerState s;
  EXPECT_EQ(resampler_init(nullptr, &cfg), 1);
  EXPECT_EQ(resampler_init(&s, nullptr), 1);
}

TEST(Resampler, RingSizeAndUnityTableAtEqualRates) {
  ToneFeed feed;
  EXPECT_EQ(feed.state.ring_frames, 19039);
  EXPECT_DOUBLE_EQ(feed.state.read_pos, 15.0);
  // Each phase sums to 1, so a constant input comes out unchanged.
  for (int p = 0; p < feed.state.config.phases; p += 37) {
    double sum = 0.0;
    for (int k = 0; k < feed.state.config.taps; ++k) sum += feed.state.coefficients[p * 32 + k];
    EXPECT_NEAR(sum, 1.0, 1e-5) << p;
  }
}

TEST(Resampler, DownsamplingTableUsesALowerCutoff) {
  ResamplerConfig cfg;
  cfg.input_rate = 131072;
  ResamplerState s;
  ASSERT_EQ(resampler_init(&s, &cfg), 0);
  // Phase 0 centre tap: sinc(0) * c * w(0) normalised; a lower cutoff spreads the weight out.
  ToneFeed unity;
  EXPECT_LT(s.coefficients[15], unity.state.coefficients[15]);
  resampler_free(&s);
}

// From the initial 65536 Hz, a sequence of input rates: whether the last change kept the ring,
// the ring's size, and that input at the last rate still primes and sounds.
TEST(Resampler, RateChangesKeepOrRebuildTheRing) {
  const struct {
    const char* name;
    std::vector<double> rates;
    bool kept;  // the last change kept the ring and what it buffered
    int64_t ring_frames;
  } cases[] = {
      {"down to 32768 keeps ring and table", {32768}, true, 19039},
      {"up to 131072 rebuilds for the lower cutoff", {131072}, false, 32 + 38010 + 2},
      {"down from above the output rate rebuilds small", {131072, 32768}, false, 32 + 9502 + 2},
      // Kept, the 9536-frame ring would hold 145.5 ms at 65536 Hz, never the 250 ms that prime it.
      {"up to a rate the small ring cannot prime at", {131072, 32768, 65536}, false, 19039},
      {"back down after the rebuild keeps it", {131072, 32768, 65536, 32768}, true, 19039},
  };
  for (const auto& c : cases) {
    ToneFeed feed(655.36 * c.rates.back() / 65536.0);
    uint64_t before = 0;
    for (double rate : c.rates) {
      feed.write(1000);
      before = feed.state.written;
      ASSERT_EQ(resampler_set_input_rate(&feed.state, rate), 0) << c.name;
    }
    EXPECT_EQ(feed.state.written, c.kept ? before : 0u) << c.name;
    EXPECT_EQ(feed.state.ring_frames, c.ring_frames) << c.name;
    EXPECT_EQ(feed.state.config.input_rate, c.rates.back()) << c.name;
    // Half a second of input at the new rate against 65536 Hz output, pulled as the device would.
    const size_t block = static_cast<size_t>(c.rates.back() / 128);
    double rms = 0.0;
    for (int i = 0; i < 64; ++i) {
      feed.write(block);
      rms = ToneFeed::rms(feed.pull(512));
    }
    EXPECT_TRUE(feed.state.primed) << c.name;
    EXPECT_GT(rms, 1000.0) << c.name;
  }
}

TEST(Resampler, SilentUntilPrimedThenSettlesNearTarget) {
  ToneFeed feed;
  // 240 ms of input: not yet primed, output is silence.
  feed.write(static_cast<size_t>(0.240 * 65536));
  EXPECT_EQ(ToneFeed::rms(feed.pull(512)), 0.0);
  EXPECT_FALSE(feed.state.primed);
  feed.write(static_cast<size_t>(0.015 * 65536));
  (void)feed.pull(512);
  EXPECT_TRUE(feed.state.primed);
  EXPECT_GT(ToneFeed::rms(feed.pull(512)), 1000.0);

  // Producer and consumer at the same rate: the rate control drains the excess toward 60 ms.
  double last_correction = feed.state.correction;
  double max_step = 0.0, max_abs = 0.0;
  for (int i = 0; i < 70 * 128; ++i) {  // 70 s of 512-frame pulls
    feed.write(512);
    (void)feed.pull(512);
    max_step = std::max(max_step, std::fabs(feed.state.correction - last_correction));
    max_abs = std::max(max_abs, std::fabs(feed.state.correction));
    last_correction = feed.state.correction;
  }
  EXPECT_NEAR(feed.state.stats.fill_ms, 60.0, 3.0);
  EXPECT_LE(max_step, 0.0075 * 0.012 + 1e-12);
  EXPECT_LE(max_abs, 0.005 + 1e-12);
  EXPECT_EQ(feed.state.stats.underrun_frames, 0u);
}

TEST(Resampler, ConcealsAtMost80MsThenFadesAndCountsUnderruns) {
  ToneFeed feed;
  feed.write(static_cast<size_t>(0.300 * 65536));
  // Drain everything that was written; the rest is concealment.
  std::vector<int16_t> out;
  while (feed.state.stats.stretch_events == 0) {
    out = feed.pull(64);
  }
  const double p = feed.state.period;
  EXPECT_GE(p, 327.0);
  EXPECT_LE(p, 1638.0);
  // The tone's period is 655.36 frames: the search finds it (or a whole multiple).
  const double rem = std::fmod(p, 655.36);
  EXPECT_TRUE(rem < 3.0 || rem > 652.0) << p;

  const int limit = static_cast<int>(0.080 * 65536);  // 5242 frames
  std::vector<int16_t> conceal = feed.pull(limit - 64);
  EXPECT_GT(ToneFeed::rms(conceal), 3000.0);
  EXPECT_EQ(feed.state.stats.underrun_frames, 0u);

  std::vector<int16_t> tail = feed.pull(1000);
  EXPECT_EQ(feed.state.stats.stretched_frames, static_cast<uint64_t>(limit));
  EXPECT_EQ(feed.state.stats.stretch_events, 1u);
  EXPECT_GT(feed.state.stats.underrun_frames, 0u);
  // 3 ms ramp (about 197 frames) then silence.
  for (size_t i = 250; i < tail.size(); ++i) ASSERT_EQ(tail[i], 0) << i;

  // New input ends the run: normal output resumes.
  feed.write(static_cast<size_t>(0.1 * 65536));
  (void)feed.pull(2048);
  EXPECT_FALSE(feed.state.stretch_active);
  EXPECT_EQ(feed.state.run_length, 0u);
  EXPECT_GT(ToneFeed::rms(feed.pull(1024)), 3000.0);
}

TEST(Resampler, SampleAtIsTheTableSumOverClampedWrappedRingFrames) {
  ToneFeed feed;
  const ResamplerState& st = feed.state;
  feed.write(static_cast<size_t>(st.ring_frames) + 1000);  // the ring has wrapped
  const int64_t n = st.ring_frames, h = st.half_taps;
  // Negative frames clamp to 0, frames past the ring's end wrap.
  const double positions[] = {0.0, 3.25, h - 0.5, 100.75, n - 2.5, n + 0.125, n + 900.9, 2.0 * n - 20.0};
  for (const double pos : positions) {
    const int64_t ip = static_cast<int64_t>(std::floor(pos));
    const int phase = std::clamp(static_cast<int>((pos - ip) * st.config.phases), 0, st.config.phases - 1);
    float want = 0.0f;
    for (int k = 0; k < st.config.taps; ++k) {
      const int64_t frame = std::max<int64_t>(ip + 1 - h + k, 0);
      want += st.coefficients[phase * st.config.taps + k] * st.ring[frame % n];
    }
    float got[2] = {1.0f, 1.0f};
    resampler_sample_at(&st, pos, got);
    EXPECT_EQ(got[0], want) << "position " << pos;
    EXPECT_EQ(got[1], 0.0f) << "position " << pos;
  }
}

TEST(Resampler, OverflowDropsOldestFrames) {
  ToneFeed feed;
  feed.write(static_cast<size_t>(feed.state.ring_frames) + 100);
  // read_pos starts at 15: drops begin once written - 15 reaches ring - 1.
  EXPECT_EQ(feed.state.stats.overflow_drops, 86u);
  EXPECT_LT(static_cast<double>(feed.state.written) - feed.state.read_pos, feed.state.ring_frames);
}

}  // namespace
}  // namespace tessel
