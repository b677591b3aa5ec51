/*
 * Checks how sound voices and a pull callback are rendered into an overlay and mixed into blocks
 * of game audio. The tests share one mixer, whose table, voices and settings they write directly.
 * They then call either render, for raw 32-bit overlay samples, or mix_overlay_audio, which
 * changes 16-bit game samples in place. The expected values fix 65,536 Hz as the overlay's own
 * rate: samples are held for faster game audio and averaged in pairs for 32,768 Hz. State carries
 * over from one call to the next, so clear() runs around each test.
 */
#include "machine/overlay_mixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Every test starts from an empty table, idle voices and no pull source.
class OverlayMixerTest : public ::testing::Test {
 protected:
  gba::OverlayMixer& m = gba::overlay_mixer();

  void SetUp() override { clear(); }
  // Also drops pull_user, which PullSource leaves pointing at a local of its own body.
  void TearDown() override { clear(); }

  // reset_overlay_audio handles the voices, pull_active and the master volume but keeps the table
  // and the pull settings, so those are cleared by hand here.
  void clear() {
    for (gba::OverlaySound& s : m.sounds) s = gba::OverlaySound{};
    m.pull = nullptr;
    m.pull_user = nullptr;
    m.pull_volume = 100;
    m.pull_enabled = false;
    gba::reset_overlay_audio();
  }

  // Sound id 1: 1, 2, 3, ... n (scaled by `step`).
  void load_ramp(int id, int n, int step = 100) {
    gba::OverlaySound& s = m.sounds[id - 1];
    s.samples.clear();
    for (int i = 1; i <= n; ++i) s.samples.push_back(static_cast<int16_t>(i * step));
    s.ready = true;
  }

  // Sound ids count from 1 and a voice with sound 0 is idle, which is why load_ramp stores id at
  // index id - 1. The 0 after the id is the start position.
  void play(int voice, int id, bool loop = false, int volume = 100) {
    m.voices[voice] = {id, 0, volume, loop};
  }

  static std::vector<int16_t> game_block(size_t n) {
    std::vector<int16_t> v(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      v[i] = static_cast<int16_t>(x >> 16);
    }
    // The two extremes of the sample range show up any rounding or clipping at the edges.
    if (n > 1) {
      v[0] = -32768;
      v[1] = 32767;
    }
    return v;
  }
};

TEST_F(OverlayMixerTest, SilentOverlayLeavesGameAudioUnchanged) {
  // Every rate of the sound unit plus one it never produces, in blocks that cross 1,024.
  for (uint32_t rate : {32768u, 65536u, 131072u, 262144u, 48000u}) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{1024}, size_t{2048}, size_t{2500}}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << n << " samples");
      const std::vector<int16_t> want = game_block(n);
      std::vector<int16_t> got = want;
      gba::mix_overlay_audio(got.data(), got.size(), rate);
      EXPECT_EQ(got, want);
    }
  }
  gba::mix_overlay_audio(nullptr, 10, 65536);  // ignored
}

// Volume is a percentage and the result is cut toward zero: 3 at 50% is 1.5 and gives 1, and -3
// gives -1, not -2. At 1,000,000,000% the product with 30000 is 3e13, so the arithmetic has to be
// wider than 32 bits before it is clamped.
TEST_F(OverlayMixerTest, MasterVolumeTruncatesAndSaturates) {
  struct Case {
    int32_t master;
    int16_t in;
    int16_t out;
  } cases[] = {
      {50, 3, 1},        {50, -3, -1},          {200, 20000, 32767},
      {200, -20000, -32768}, {0, 1234, 0}, {1000000000, 30000, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.master << "% of " << c.in);
    m.master_volume = c.master;
    int16_t s = c.in;
    gba::mix_overlay_audio(&s, 1, 65536);
    EXPECT_EQ(s, c.out);
  }
  gba::reset_overlay_audio();
  EXPECT_EQ(m.master_volume, 100);
}

TEST_F(OverlayMixerTest, VoicesRenderAndEnd) {
  load_ramp(1, 5);
  play(0, 1);
  int32_t out[8];
  m.render(out, 8);
  const int32_t want[8] = {100, 200, 300, 400, 500, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
  // Running out of samples frees the voice, and the rest of the block stays silent.
  EXPECT_EQ(m.voices[0].sound, 0);

  // Looping voice at half volume, plus a voice on a missing sound that goes idle.
  play(0, 1, true, 50);
  play(1, 7);
  play(2, 65);
  m.render(out, 8);
  const int32_t loop_want[8] = {50, 100, 150, 200, 250, 50, 100, 150};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], loop_want[i]) << i;
  // Eight samples from a five-sample loop wrap once, leaving the position at 8 - 5 = 3.
  EXPECT_EQ(m.voices[0].position, 3u);
  EXPECT_EQ(m.voices[1].sound, 0);
  EXPECT_EQ(m.voices[2].sound, 0);

  // Eight full-scale voices at a huge volume saturate instead of overflowing.
  m.sounds[1].samples.assign(4, 32767);
  m.sounds[1].ready = true;
  // Each voice alone comes to 32767 * 2^30 / 100, about 3.5e11, far above INT32_MAX.
  for (int v = 0; v < 8; ++v) play(v, 2, true, 1 << 30);
  m.render(out, 4);
  EXPECT_EQ(out[0], INT32_MAX);
}

struct PullScript {
  size_t give;  // samples returned, may exceed the request
  int calls = 0;
};

size_t scripted_pull(void* user, int16_t* out, size_t count) {
  auto* p = static_cast<PullScript*>(user);
  ++p->calls;
  // Writes no more than count samples even when it reports more, so the oversized answer is only a
  // claim and the buffer is not overrun.
  for (size_t i = 0; i < count && i < p->give; ++i) out[i] = 1000;
  return p->give;
}

TEST_F(OverlayMixerTest, PullSource) {
  struct Case {
    const char* name;
    size_t give;
    int32_t first, last;  // out[0], out[7] of an 8-sample render
    bool active_after;
  } cases[] = {
      {"full", 8, 500, 500, true},
      {"short", 3, 500, 0, false},
      {"too many", 9, 0, 0, false},
  };
  // A 1000 at volume 50 becomes 500. A short answer is played and padded with silence, then the
  // source stops. An answer above the request is discarded whole, so even out[0] is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullScript script{c.give};
    m.pull = scripted_pull;
    m.pull_user = &script;
    m.pull_volume = 50;
    m.pull_enabled = true;
    m.pull_active = true;
    int32_t out[8];
    m.render(out, 8);
    EXPECT_EQ(out[0], c.first);
    EXPECT_EQ(out[7], c.last);
    EXPECT_EQ(m.pull_active, c.active_after);
    // A stopped source must not be called again, so the count stays at 1 unless the first answer
    // was full.
    m.render(out, 8);
    EXPECT_EQ(script.calls, c.active_after ? 2 : 1);
  }
  // Active alone is not enough: with pull_enabled false the callback is not called.
  m.pull_active = true;
  m.pull_enabled = false;
  PullScript unused{8};
  m.pull_user = &unused;
  int32_t out[8];
  m.render(out, 8);
  EXPECT_EQ(unused.calls, 0);
}

TEST_F(OverlayMixerTest, RateConversion) {
  struct Case {
    uint32_t rate;
    std::vector<int16_t> want;  // overlay of a silent 8-sample block
  } cases[] = {
      {262144, {100, 100, 100, 100, 200, 200, 200, 200}},
      {131072, {100, 100, 200, 200, 300, 300, 400, 400}},
      {65536, {100, 200, 300, 400, 500, 600, 700, 800}},
      {32768, {150, 350, 550, 750, 950, 1150, 1350, 1550}},
  };
  // At 262,144 Hz each overlay sample is held for four outputs, at 131,072 Hz for two. At 32,768
  // Hz two are averaged into one, (100 + 200) / 2 = 150, so eight outputs use up sixteen samples.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    gba::reset_overlay_audio();
    load_ramp(1, 100);
    play(0, 1);
    std::vector<int16_t> s(8, 0);
    gba::mix_overlay_audio(s.data(), s.size(), c.rate);
    EXPECT_EQ(s, c.want);
  }
}

TEST_F(OverlayMixerTest, StreamIsContinuousAcrossBlocksAndRates) {
  // One long block and the same samples in uneven pieces give the same overlay.
  for (uint32_t rate : {262144u, 131072u, 32768u}) {
    SCOPED_TRACE(rate);
    gba::reset_overlay_audio();
    load_ramp(1, 3000, 1);
    play(0, 1);
    std::vector<int16_t> whole(2100, 0);
    gba::mix_overlay_audio(whole.data(), whole.size(), rate);

    gba::reset_overlay_audio();
    play(0, 1);
    std::vector<int16_t> pieces(2100, 0);
    size_t at = 0;
    // Pieces of 3 and 1 split a held sample at the faster rates, so the fraction already used must
    // carry over between calls. The sizes add up to 2100.
    for (size_t n : {size_t{3}, size_t{1}, size_t{700}, size_t{1100}, size_t{296}}) {
      gba::mix_overlay_audio(pieces.data() + at, n, rate);
      at += n;
    }
    ASSERT_EQ(at, pieces.size());
    EXPECT_EQ(pieces, whole);
  }

  // A 65,536 Hz block after a 262,144 Hz one first drains the samples rendered ahead.
  gba::reset_overlay_audio();
  load_ramp(1, 100);
  play(0, 1);
  std::vector<int16_t> s(5, 0);
  gba::mix_overlay_audio(s.data(), s.size(), 262144);  // renders 2 ahead, uses 1.25
  std::vector<int16_t> next(3, 0);
  gba::mix_overlay_audio(next.data(), next.size(), 65536);
  // Five outputs at four per sample use 100 fully and begin 200, so the next block goes on with
  // 300.
  EXPECT_EQ(next, (std::vector<int16_t>{300, 400, 500}));
}

TEST_F(OverlayMixerTest, ResetKeepsTableAndPullSettings) {
  load_ramp(1, 10);
  play(3, 1, true, 70);
  m.pull_enabled = true;
  m.pull_active = true;
  m.pull_volume = 30;
  m.master_volume = 10;
  gba::reset_overlay_audio();
  EXPECT_EQ(m.voices[3].sound, 0);
  EXPECT_EQ(m.voices[3].volume, 100);
  EXPECT_FALSE(m.voices[3].loop);
  EXPECT_FALSE(m.pull_active);
  EXPECT_TRUE(m.pull_enabled);
  EXPECT_EQ(m.pull_volume, 30);
  EXPECT_EQ(m.master_volume, 100);
  EXPECT_TRUE(m.sounds[0].ready);
  EXPECT_EQ(m.sounds[0].samples.size(), 10u);
}

}  // namespace
