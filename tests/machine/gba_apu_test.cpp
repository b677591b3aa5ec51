#include "machine/gba_apu.h"
#include "machine/gba_bus.h"
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The FIFO trace switch is read once per process; turn it on before any test runs
// unless the process was started with a value (the switch test's child processes).
const bool kTraceSwitch = [] {
  setenv("TESSEL_AUDIO_FIFO_TRACE", "1", 0);
  return true;
}();

constexpr uint32_t kRates[4] = {32768, 65536, 131072, 262144};

class ApuTest : public ::testing::Test {
 protected:
  std::unique_ptr<gba::GbaApu> owned = std::make_unique<gba::GbaApu>();
  gba::GbaApu& apu = *owned;

  void w(uint32_t off, uint8_t v) { apu.write_u8(off, v); }

  // Sample resolution 0-3 (bits 14-15 of SOUNDBIAS), bias level kept at 0x200.
  void set_resolution(gba::GbaApu& a, uint32_t res) {
    a.write_u16(0x88, static_cast<uint16_t>(0x200 | res << 14));
  }

  // Master on, full PSG volume, both sides at 7.
  void power_on(gba::GbaApu& a) {
    a.write_u8(0x84, 0x80);
    a.write_u8(0x80, 0x77);
    a.write_u8(0x82, 0x02);
  }

  // Runs whole events until at least `count` samples were produced; returns the first `count`.
  std::vector<int16_t> run_samples(gba::GbaApu& a, size_t count) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(4096);
    while (out.size() < count) {
      a.advance(a.cycles_until_event());
      size_t n;
      while ((n = a.pull_debug_samples(buf.data(), buf.size())) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    out.resize(count);
    return out;
  }
  std::vector<int16_t> run_samples(size_t count) { return run_samples(apu, count); }

  // Closes the event that is due at power-on and drops its samples.
  void settle(gba::GbaApu& a) {
    a.advance(a.cycles_until_event());
    int16_t buf[64];
    while (a.pull_debug_samples(buf, 64) > 0) {
    }
  }

  static int rising_crossings(const std::vector<int16_t>& s) {
    int n = 0;
    for (size_t i = 1; i < s.size(); ++i)
      if (s[i - 1] <= 0 && s[i] > 0) ++n;
    return n;
  }

  // Smallest period (in samples) of the sign pattern after `skip`, checked over `window`.
  static size_t sign_period(const std::vector<int16_t>& s, size_t skip, size_t window, size_t max_p) {
    for (size_t p = 1; p <= max_p; ++p) {
      if (skip + window + p > s.size()) break;
      bool same = true;
      for (size_t i = skip; i < skip + window && same; ++i) same = (s[i] > 0) == (s[i + p] > 0);
      if (same) return p;
    }
    return 0;
  }

  void start_tone1(gba::GbaApu& a, uint16_t f) {
    a.write_u8(0x81, 0x11);
    a.write_u8(0x62, 0x80);  // duty 2
    a.write_u8(0x63, 0xF0);
    a.write_u8(0x64, static_cast<uint8_t>(f));
    a.write_u8(0x65, static_cast<uint8_t>(0x80 | (f >> 8)));
  }
  void start_tone1(uint16_t f) { start_tone1(apu, f); }

  // Bank 0 holds a square: 16 samples of 15, 16 of 0.
  void start_wave(gba::GbaApu& a, uint16_t f, uint8_t vol_byte = 0x20) {
    a.write_u8(0x70, 0x40);  // select bank 1 so the writes land in bank 0
    for (uint32_t i = 0; i < 16; ++i) a.write_u8(0x90 + i, i < 8 ? 0xFF : 0x00);
    a.write_u8(0x70, 0x80);  // DAC on, play bank 0
    a.write_u8(0x73, vol_byte);
    a.write_u8(0x81, 0x44);
    a.write_u8(0x74, static_cast<uint8_t>(f));
    a.write_u8(0x75, static_cast<uint8_t>(0x80 | (f >> 8)));
  }
};

TEST_F(ApuTest, ToneFrequencyFollowsRegister) {
  struct Case {
    uint32_t res;
    uint16_t f;
  } cases[] = {{0, 1024}, {0, 1536}, {0, 1920}, {1, 1800}, {2, 2000}, {3, 2040}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "res " << c.res << " f " << c.f);
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    set_resolution(a, c.res);
    power_on(a);
    a.write_u8(0x81, 0x11);
    a.write_u8(0x62, 0x80);
    a.write_u8(0x63, 0xF0);
    a.write_u8(0x64, static_cast<uint8_t>(c.f));
    a.write_u8(0x65, static_cast<uint8_t>(0x80 | (c.f >> 8)));
    const uint32_t rate = kRates[c.res];
    EXPECT_EQ(a.rate(), rate);
    const std::vector<int16_t> s = run_samples(a, rate);  // one second
    const double want = 131072.0 / (2048 - c.f);
    EXPECT_NEAR(rising_crossings(s), want, 1.0);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 9000);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -9000);
  }
}

TEST_F(ApuTest, WaveFrequencyAndVolume) {
  struct Case {
    uint32_t res;
    uint16_t f;
    uint8_t vol;  // register 0x73
    int16_t peak;
  } cases[] = {
      {0, 1024, 0x20, 15 * 600}, {1, 1792, 0x20, 15 * 600}, {3, 2000, 0x20, 15 * 600},
      {0, 1536, 0x40, 7 * 600},  {0, 1536, 0x60, 3 * 600},  {0, 1536, 0x80, 11 * 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "res " << c.res << " f " << c.f << " vol " << int{c.vol});
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    set_resolution(a, c.res);
    power_on(a);
    start_wave(a, c.f, c.vol);
    const std::vector<int16_t> s = run_samples(a, kRates[c.res]);
    EXPECT_NEAR(rising_crossings(s), 65536.0 / (2048 - c.f), 1.0);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), c.peak);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -c.peak);
  }
}

TEST_F(ApuTest, WaveTwoBanksPlaysBothHalves) {
  set_resolution(apu, 3);
  power_on(apu);
  // Bank 0 all 15 (written while bank 1 selected), bank 1 all 0.
  w(0x70, 0x40);
  for (uint32_t i = 0; i < 16; ++i) w(0x90 + i, 0xFF);
  w(0x70, 0x80);
  for (uint32_t i = 0; i < 16; ++i) w(0x90 + i, 0x00);
  EXPECT_EQ(apu.wave.wave_ram[0], 0xFF);
  EXPECT_EQ(apu.wave.wave_ram[16], 0x00);
  w(0x70, 0xA0);  // 64-sample mode, bank 0 first
  w(0x73, 0x20);
  w(0x81, 0x44);
  const uint16_t f = 2016;  // one wave step per 256 cycles = 4 samples
  w(0x74, static_cast<uint8_t>(f));
  w(0x75, static_cast<uint8_t>(0x80 | (f >> 8)));
  const std::vector<int16_t> s = run_samples(64 * 4 * 3);
  // 32 steps high, 32 steps low: one period every 256 samples.
  EXPECT_EQ(sign_period(s, 16, 256, 400), 256u);
}

TEST_F(ApuTest, NoisePeriods) {
  struct Case {
    uint8_t code;
    uint8_t shift;
    bool narrow;
  } cases[] = {{0, 4, true}, {1, 3, true}, {3, 2, true}, {7, 0, true}, {1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int{c.code} << " shift " << int{c.shift}
                                    << " narrow " << c.narrow);
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    set_resolution(a, 3);  // 64 cycles per sample
    power_on(a);
    a.write_u8(0x81, 0x88);
    a.write_u8(0x79, 0xF0);
    a.write_u8(0x7C, static_cast<uint8_t>(c.code | (c.narrow ? 8 : 0) | c.shift << 4));
    a.write_u8(0x7D, 0x80);
    static constexpr uint32_t kDiv[8] = {8, 16, 32, 48, 64, 80, 96, 112};
    const uint32_t clock = kDiv[c.code] << c.shift << 2;  // cycles per LFSR clock
    const uint32_t steps = c.narrow ? 127 : 32767;
    const size_t want = static_cast<size_t>(steps) * clock / 64;
    const std::vector<int16_t> s = run_samples(a, want * 2 + 64);
    EXPECT_EQ(sign_period(s, 32, want, want), want);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 9000);
  }
}

TEST_F(ApuTest, LongNoiseRunsMatchClockByClock) {
  // A noise timer left far above a shortened period clocks the register many
  // times in one sample; the result must equal clocking it one step at a time.
  struct Case {
    uint16_t lfsr;
    bool narrow;
    uint32_t timer;
  } cases[] = {{0xFFFF, false, 12800000}, {0x1234, false, 1048544}, {0x7FFF, true, 14680000},
               {0x8001, true, 5000}, {0x0000, false, 9000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.lfsr << " narrow " << c.narrow);
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    settle(a);
    a.master_enable = true;
    a.noise.enabled = true;
    a.noise.volume = 15;
    a.noise.narrow = c.narrow;
    a.noise.lfsr = c.lfsr;
    a.noise.freq_timer = c.timer;  // divisor code 0, shift 0: 32 cycles per clock
    a.advance(1024);               // two samples of 512 cycles
    uint32_t want = c.lfsr;
    for (uint64_t i = 0; i < (uint64_t{c.timer} + 1024) / 32; ++i) {
      const uint32_t fb = (want ^ (want >> 1)) & 1u;
      want = (want >> 1) | (fb << 14);
      if (c.narrow) want = (want & ~0x40u) | (fb << 6);
    }
    EXPECT_EQ(a.noise.lfsr, want);
  }
}

TEST_F(ApuTest, PsgVolumeAndSideScaling) {
  struct Case {
    uint8_t lr;      // register 0x80
    uint8_t psg;     // register 0x82
    int16_t peak;
  } cases[] = {
      {0x77, 0, 3 * 600}, {0x77, 1, 7 * 600}, {0x77, 2, 15 * 600}, {0x77, 3, 0},
      {0x33, 2, 6 * 600}, {0x70, 2, 7 * 600}, {0x00, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lr " << int{c.lr} << " psg " << int{c.psg});
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    a.write_u8(0x84, 0x80);
    a.write_u8(0x80, c.lr);
    a.write_u8(0x82, c.psg);
    a.write_u8(0x81, 0x01);  // tone 1 on the right only: counted once
    a.write_u8(0x62, 0x80);
    a.write_u8(0x63, 0xF0);
    a.write_u8(0x64, 0x00);
    a.write_u8(0x65, 0x84);
    const std::vector<int16_t> s = run_samples(a, 4096);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), c.peak);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -c.peak);
  }
}

TEST_F(ApuTest, RegisterEffects) {
  // Restart with initial volume 0 and a decreasing envelope leaves tone 1 off.
  w(0x84, 0x80);
  w(0x63, 0x00);
  w(0x65, 0x80);
  EXPECT_FALSE(apu.tone1.enabled);
  w(0x63, 0x08);  // increasing from 0: plays
  w(0x65, 0x80);
  EXPECT_TRUE(apu.tone1.enabled);
  // Wave restart with the DAC off stays off.
  w(0x70, 0x00);
  w(0x75, 0x80);
  EXPECT_FALSE(apu.wave.enabled);
  // Wave RAM written while bank 1 is selected lands in bytes 0-15.
  w(0x70, 0x40);
  w(0x93, 0xAB);
  EXPECT_EQ(apu.wave.wave_ram[3], 0xAB);
  w(0x70, 0x00);
  w(0x93, 0xCD);
  EXPECT_EQ(apu.wave.wave_ram[19], 0xCD);
  // Length registers count down from 64 / 256.
  w(0x62, 0x3F);
  EXPECT_EQ(apu.tone1.length, 1);
  w(0x72, 0x00);
  EXPECT_EQ(apu.wave.length, 256);
  w(0x72, 0xFF);
  EXPECT_EQ(apu.wave.length, 1);
  // SOUNDCNT_X bit 7 clear disables every channel.
  w(0x70, 0x80);
  w(0x75, 0x80);
  w(0x79, 0xF0);
  w(0x7D, 0x80);
  EXPECT_TRUE(apu.wave.enabled);
  EXPECT_TRUE(apu.noise.enabled);
  w(0x84, 0x00);
  EXPECT_FALSE(apu.tone1.enabled || apu.tone2.enabled || apu.wave.enabled || apu.noise.enabled);
}

TEST_F(ApuTest, MasterOffSilencesDirectSoundButPsgMuteDoesNot) {
  power_on(apu);
  w(0x82, 0x07);  // PSG muted (3), FIFO A at 100 %
  w(0x83, 0x03);  // A both sides, timer 0
  apu.push_fifo(0, 0x40404040);
  apu.on_timer_overflow(0);
  start_tone1(1024);
  std::vector<int16_t> s = run_samples(8);
  // Slot 0 of the first event predates the pop; after that A = 64 x 4 -> 256 x 48.
  EXPECT_EQ(s.back(), 256 * 48);
  w(0x84, 0x00);
  s = run_samples(8);
  for (int16_t v : s) EXPECT_EQ(v, 0);
}

TEST_F(ApuTest, SweepUpPastLimitDisablesInThatSample) {
  settle(apu);
  power_on(apu);
  w(0x60, 0x10);  // period 1, increase, shift 0
  start_tone1(0x500);
  // Sweep steps at the 256th sample, (32768 >> 7) x 1, after the restart.
  run_samples(254);
  EXPECT_TRUE(apu.tone1.enabled);
  run_samples(2);
  EXPECT_FALSE(apu.tone1.enabled);
  gba::HistoryEntry h[2];
  uint64_t first = 0;
  ASSERT_EQ(apu.read_history(2 + 254, 2, h, &first), 2u);
  EXPECT_NE(h[0].ch1, 0);
  EXPECT_EQ(h[1].ch1, 0);
  EXPECT_EQ(h[1].mixed, 0);
  EXPECT_EQ(apu.tone1.frequency, 0x500);

  // A sweep that stays in range adds frequency >> shift.
  owned = std::make_unique<gba::GbaApu>();
  gba::GbaApu& a = *owned;
  settle(a);
  power_on(a);
  a.write_u8(0x60, 0x11);
  a.write_u8(0x81, 0x11);
  a.write_u8(0x63, 0xF0);
  a.write_u8(0x64, 0x00);
  a.write_u8(0x65, 0x84);
  run_samples(a, 256);
  EXPECT_EQ(a.tone1.frequency, 0x600);
  a.write_u8(0x60, 0x19);  // decrease, shift 1
  run_samples(a, 256);
  EXPECT_EQ(a.tone1.frequency, 0x300);
}

TEST_F(ApuTest, EnvelopeAndLengthTimersSurviveShorterPeriods) {
  power_on(apu);
  start_tone1(1024);
  w(0x63, 0xF7);  // envelope down, period 7: a step every 512 x 7 samples
  run_samples(3000);
  EXPECT_EQ(apu.tone1.volume, 15);
  EXPECT_GT(apu.tone1.env_timer, 512u);
  w(0x63, 0xF1);  // period 1 without restart: the next sample is already past it
  run_samples(2);
  EXPECT_EQ(apu.tone1.volume, 14);

  // Length: 64 - 63 = 1 step; the length clock (rate >> 8) shrinks with a rate change.
  w(0x62, 0xBF);
  set_resolution(apu, 3);
  w(0x65, 0xC4);  // restart with length enabled
  run_samples(600);
  EXPECT_GT(apu.tone1.length_timer, 128u);
  EXPECT_TRUE(apu.tone1.enabled);
  set_resolution(apu, 0);
  run_samples(4);
  EXPECT_FALSE(apu.tone1.enabled);
}

TEST_F(ApuTest, EventTimingAndTags) {
  EXPECT_EQ(apu.cycles_until_event(), 1u);  // the first event is due at once
  apu.advance(1);
  int16_t buf[64];
  uint32_t rate = 0;
  EXPECT_EQ(apu.pull_samples(buf, 64, &rate), 2u);
  EXPECT_EQ(rate, 32768u);
  EXPECT_EQ(apu.cycles_until_event(), 1023u);
  set_resolution(apu, 3);
  EXPECT_EQ(apu.samples_per_event(), 16u);
  apu.advance(1023);
  EXPECT_EQ(apu.pull_samples(buf, 64, &rate), 16u);
  EXPECT_EQ(rate, 262144u);
  rate = 7;
  EXPECT_EQ(apu.pull_samples(buf, 64, &rate), 0u);
  EXPECT_EQ(rate, 7u);
}

TEST_F(ApuTest, BiasChangeMidEvent) {
  struct Run {
    size_t samples;
    uint32_t rate;
    bool operator==(const Run&) const = default;
  };
  struct Case {
    uint32_t from, to;
    uint32_t cycles;  // into the event when the bias changes
    std::vector<Run> runs;  // pulled over the two events that follow
  } cases[] = {
      // 16 slots, 9 mixed before the change to 2 slots: only 2 entries of that event leave.
      {3, 0, 600, {{2, 262144}, {2, 32768}}},
      // 2 slots, 1 mixed before the change to 16 slots: slots 1-15 at the new rate.
      {0, 3, 600, {{1, 32768}, {31, 262144}}},
      // A change right at the start of an event.
      {0, 2, 0, {{16, 131072}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    set_resolution(a, c.from);
    power_on(a);
    settle(a);
    a.advance(c.cycles);
    set_resolution(a, c.to);
    a.advance(a.cycles_until_event());
    a.advance(a.cycles_until_event());
    std::vector<Run> runs;
    int16_t buf[64];
    uint32_t rate = 0;
    size_t n;
    while ((n = a.pull_samples(buf, 64, &rate)) > 0) runs.push_back({n, rate});
    EXPECT_TRUE(runs == c.runs);
  }
}

TEST_F(ApuTest, FifoQueue) {
  struct Case {
    const char* name;
    int pushes;  // words 0x04030201 * k for k = 1..pushes
    int pops;
    std::vector<int8_t> played;  // value of each pop
    uint8_t count_after;
  } cases[] = {
      {"empty", 0, 3, {0, 0, 0}, 0},
      {"one word then dry", 1, 6, {1, 2, 3, 4, 0, 0}, 0},
      {"two words", 2, 8, {1, 2, 3, 4, 2, 4, 6, 8}, 0},
      {"nine drop the oldest", 9, 4, {2, 4, 6, 8}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    for (int k = 1; k <= c.pushes; ++k) a.write_u32(0xA0, 0x04030201u * static_cast<uint32_t>(k));
    EXPECT_EQ(a.fifo_state(0).count, std::min(c.pushes, 8));
    std::vector<int8_t> played;
    for (int i = 0; i < c.pops; ++i) {
      a.pop_fifo(0);
      played.push_back(a.fifo_state(0).samples[a.samples_per_event() - 1]);
    }
    EXPECT_EQ(played, c.played);
    EXPECT_EQ(a.fifo_state(0).count, c.count_after);
    EXPECT_EQ(a.fifo_state(1).count, 0);  // B untouched
  }
}

TEST_F(ApuTest, FifoResetAndTimerRouting) {
  for (int i = 0; i < 5; ++i) apu.write_u32(0xA0, 0x11111111);
  for (int i = 0; i < 3; ++i) apu.write_u32(0xA4, 0x22222222);
  w(0x83, 0x40);  // A on timer 0, B on timer 1
  EXPECT_FALSE(apu.fifo_needs_refill(0));
  EXPECT_TRUE(apu.fifo_needs_refill(1));
  // Timer 0 pops A only; A held 5 words so no refill.
  EXPECT_EQ(apu.on_timer_overflow(0), 0u);
  EXPECT_EQ(apu.fifo_state(0).count, 4);
  EXPECT_EQ(apu.fifo_state(1).count, 3);
  // Timer 1 pops B, which asks for DMA channel 2.
  EXPECT_EQ(apu.on_timer_overflow(1), 2u);
  EXPECT_EQ(apu.fifo_state(1).count, 2);
  EXPECT_EQ(apu.on_timer_overflow(2), 0u);
  EXPECT_EQ(apu.fifo_state(1).count, 2);
  // Both on timer 1: both pop (A's word still has bytes, so its count stays).
  w(0x83, 0x44);
  EXPECT_EQ(apu.on_timer_overflow(1), 2u);
  EXPECT_EQ(apu.fifo_state(0).count, 4);
  // Reset bits clear the queue indices only.
  const uint32_t shift = apu.fifo_state(0).shift_word;
  w(0x83, 0x88);
  EXPECT_EQ(apu.fifo_state(0).count, 0);
  EXPECT_EQ(apu.fifo_state(0).write, 0);
  EXPECT_EQ(apu.fifo_state(1).read, 0);
  EXPECT_EQ(apu.fifo_state(0).shift_word, shift);
  EXPECT_FALSE(apu.a_timer1);
}

TEST_F(ApuTest, PopMidEventAppliesFromSlotInProgress) {
  set_resolution(apu, 3);  // 16 slots of 64 cycles
  w(0x84, 0x80);
  w(0x82, 0x04);  // A at 100 %
  w(0x83, 0x03);
  apu.advance(1);  // close the initial event
  int16_t buf[64];
  apu.pull_debug_samples(buf, 64);
  apu.write_u32(0xA0, 0x00000064);  // one sample of 100
  apu.advance(300);                 // slot 4 in progress
  const uint32_t until = apu.cycles_until_event();
  apu.pop_fifo(0);
  const gba::FifoState st = apu.fifo_state(0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(st.samples[i], i < 4 ? 0 : 100) << i;
  const gba::FifoTraceEntry e = apu.fifo_trace_entry(apu.fifo_trace_count - 1);
  EXPECT_EQ(e.until, until);
  EXPECT_EQ(e.start, 4u);
  EXPECT_EQ(e.slots, 16u);
  EXPECT_EQ(e.sample, 100);
  EXPECT_EQ(e.remaining, 4);
  apu.advance(apu.cycles_until_event());
  ASSERT_EQ(apu.pull_debug_samples(buf, 64), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], i < 4 ? 0 : 100 * 4 * 48) << i;
  // The next event holds the value in every slot.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(apu.fifo_state(0).samples[i], 100);
  apu.advance(1024);
  ASSERT_EQ(apu.pull_debug_samples(buf, 64), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 100 * 4 * 48);
}

TEST(ApuOnBus, TimerPopsFifoAndDmaRefillsIt) {
  // Timer 0 clocks FIFO A; DMA 1 in sound-FIFO mode streams EWRAM bytes 1, 2, 3, ...
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  for (uint32_t i = 0; i < 256; ++i) bus->ewram[i] = static_cast<uint8_t>(i + 1);
  bus->write_u16(0x04000084, 0x0080);
  bus->write_u16(0x04000082, 0x0B04);  // A full, both sides, timer 0, reset
  bus->write_u32(0x040000BC, 0x02000000);
  bus->write_u32(0x040000C0, 0x040000A0);
  bus->write_u16(0x040000C4, 4);
  bus->write_u16(0x040000C6, 0xB640);  // enable, sound FIFO timing, repeat, word, fixed dest
  bus->write_u16(0x04000100, 0xFC00);  // overflow every 1,024 cycles
  bus->write_u16(0x04000102, 0x0080);
  gba::GbaApu& apu = bus->apu;
  const uint32_t traced = apu.fifo_trace_count;
  for (int i = 0; i < 60 * 16; ++i) {  // 60 overflows in steps of 64 cycles
    apu.advance(64);
    bus->io.advance_timers(64);
  }
  // B sits on timer 0 too and pops as well; keep A's pops.
  std::vector<int8_t> played;
  for (uint32_t i = traced; i < apu.fifo_trace_count; ++i)
    if (apu.fifo_trace_entry(i).fifo == 0) played.push_back(apu.fifo_trace_entry(i).sample);
  ASSERT_EQ(played.size(), 60u);
  // The first pop finds the FIFO empty and starts the refill; then no byte is lost.
  for (uint32_t k = 0; k < 60; ++k) ASSERT_EQ(played[k], static_cast<int8_t>(k)) << k;
  EXPECT_GE(apu.fifo_state(0).count, 3);
  // The bytes reach the output (A at 100 % on both sides); the newest pop came at
  // the boundary the unit had just closed, so it plays in the event now open.
  std::vector<gba::HistoryEntry> h(8);
  uint64_t first = 0;
  ASSERT_EQ(apu.read_history(apu.samples_generated - 8, 8, h.data(), &first), 8u);
  EXPECT_EQ(h[7].direct_a, 58);
  EXPECT_EQ(h[7].mixed, 58 * 4 * 48);
  EXPECT_EQ(apu.fifo_state(0).samples[0], 59);
}

TEST_F(ApuTest, DirectSoundControlSkipsCatchUp) {
  // A routing write (0x83) also reaches the slots that have passed but are not
  // mixed yet; a PSG routing write (0x81) first mixes them with the old state.
  set_resolution(apu, 3);
  w(0x84, 0x80);
  w(0x80, 0x77);
  w(0x82, 0x06);  // PSG 100 %, A 100 %
  apu.write_u32(0xA0, 0x00000064);
  apu.pop_fifo(0);
  start_tone1(1024);
  w(0x81, 0x00);
  settle(apu);
  apu.advance(512);  // 8 of 16 slots have passed
  w(0x83, 0x03);     // A to both sides
  w(0x81, 0x11);     // tone 1 on
  apu.advance(apu.cycles_until_event());
  int16_t buf[16];
  ASSERT_EQ(apu.pull_debug_samples(buf, 16), 16u);
  for (int i = 0; i < 16; ++i) {
    const int ds = 100 * 4 * 48;
    if (i < 8) {
      EXPECT_EQ(buf[i], ds) << i;
    } else {
      EXPECT_EQ(std::abs(buf[i] - ds), 9000) << i;
    }
  }
}

TEST_F(ApuTest, MixClampsAtPlusMinus32767) {
  struct Case {
    uint32_t word;
    int16_t want;
  } cases[] = {{0x80808080u, -32767}, {0x7F7F7F7Fu, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    owned = std::make_unique<gba::GbaApu>();
    gba::GbaApu& a = *owned;
    power_on(a);
    a.write_u8(0x82, 0x0E);  // A and B at 100 %
    a.write_u8(0x83, 0x33);  // A and B to both sides on timer 0
    a.write_u32(0xA0, c.word);
    a.write_u32(0xA4, c.word);
    a.on_timer_overflow(0);
    start_tone1(a, 1024);
    run_samples(a, 4);
    const std::vector<int16_t> s = run_samples(a, 2048);
    int16_t lo = 0, hi = 0;
    for (int16_t v : s) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    EXPECT_EQ(c.want < 0 ? lo : hi, c.want);
    EXPECT_GT(lo, -32768);
  }
}

// Events of silence (master enable off) at each resolution, with the output
// ring empty, nearly full or full, its write position and the history's at or
// near their wrap: every sample goes where the ring's rule puts it (the ring
// keeps at most kRingSize - 1 and drops the oldest), nothing else changes.
TEST_F(ApuTest, SilentEventsKeepTheRingRuleAtItsEdges) {
  constexpr uint64_t kRing = gba::GbaApu::kRingSize, kHist = gba::GbaApu::kHistorySize;
  const uint64_t writes[] = {0, 100, kRing - 3, kRing - 2, kRing - 1};
  const uint64_t queued[] = {0, 5, kRing - 3, kRing - 2, kRing - 1};
  const uint64_t generated[] = {7, kHist - 2, kHist - 1, 5 * kHist};
  for (uint32_t res : {0u, 1u}) {
    set_resolution(apu, res);
    settle(apu);
    const uint32_t n = apu.samples_per_event();
    const uint8_t tag = static_cast<uint8_t>(res + 1);
    for (uint64_t w0 : writes)
      for (uint64_t q : queued)
        for (uint64_t g0 : generated) {
          SCOPED_TRACE(testing::Message() << "res " << res << " write " << w0 << " queued " << q << " generated " << g0);
          std::fill(apu.output.samples.begin(), apu.output.samples.end(), int16_t{0x5555});
          std::fill(apu.output.tags.begin(), apu.output.tags.end(), uint8_t{9});
          for (uint64_t i = 0; i < 24; ++i) apu.history[(g0 + i) % kHist].mixed = 77;
          std::fill(std::begin(apu.batch_samples), std::end(apu.batch_samples), int16_t{3});
          apu.output.write = w0;
          apu.output.read = (w0 + kRing - q) % kRing;
          apu.samples_generated = g0;
          apu.advance(apu.cycles_until_event());
          uint64_t w = w0, r = (w0 + kRing - q) % kRing;
          for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(apu.output.samples[w], 0);
            ASSERT_EQ(apu.output.tags[w], tag);
            ASSERT_EQ(apu.history[(g0 + i) % kHist].mixed, 0);
            w = (w + 1) % kRing;
            if (w == r) r = (r + 1) % kRing;
          }
          EXPECT_EQ(apu.output.write, w);
          EXPECT_EQ(apu.output.read, r);
          EXPECT_EQ(apu.samples_generated, g0 + n);
          EXPECT_EQ(apu.output.samples[w], 0x5555);
          EXPECT_EQ(apu.output.tags[w], 9);
          EXPECT_EQ(apu.history[(g0 + n) % kHist].mixed, 77);
          for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(apu.batch_samples[k], k < n ? 0 : 3) << k;
        }
  }
}

TEST_F(ApuTest, OutputRingAndHistory) {
  power_on(apu);
  start_tone1(1900);
  w(0x63, 0xF3);  // a decaying envelope makes the samples vary
  // 12,000 events of 2 samples overrun the ring.
  for (int i = 0; i < 12000; ++i) apu.advance(apu.cycles_until_event());
  const uint64_t g = apu.samples_generated;
  ASSERT_EQ(g, 2u * 12000u);
  std::vector<int16_t> out(20000);
  ASSERT_EQ(apu.pull_debug_samples(out.data(), out.size()), gba::GbaApu::kRingSize - 1);
  std::vector<gba::HistoryEntry> h(gba::GbaApu::kRingSize);
  uint64_t first = 0;
  ASSERT_EQ(apu.read_history(g - (gba::GbaApu::kRingSize - 1), h.size(), h.data(), &first),
            gba::GbaApu::kRingSize - 1);
  for (size_t i = 0; i + 1 < gba::GbaApu::kRingSize; ++i) ASSERT_EQ(out[i], h[i].mixed) << i;

  // History reads past the end, with max 0 and before the oldest.
  EXPECT_EQ(apu.read_history(g, 10, h.data(), &first), 0u);
  EXPECT_EQ(first, g);
  EXPECT_EQ(apu.read_history(5, 0, h.data(), &first), 0u);
  EXPECT_EQ(first, 5u);
  for (int i = 0; i < 130000; ++i) apu.advance(apu.cycles_until_event());
  const uint64_t g2 = apu.samples_generated;
  EXPECT_EQ(apu.read_history(0, 4, h.data(), &first), 4u);
  EXPECT_EQ(first, g2 - gba::GbaApu::kHistorySize);
}

TEST_F(ApuTest, FifoTraceRing) {
  ASSERT_TRUE(gba::fifo_trace_enabled());
  const gba::FifoTraceEntry none = apu.fifo_trace_entry(0);
  EXPECT_EQ(none.base, 0u);
  EXPECT_EQ(none.slots, 0u);
  apu.write_u32(0xA4, 0x000000F0);
  for (int i = 0; i < 1030; ++i) apu.pop_fifo(1);
  EXPECT_EQ(apu.fifo_trace_count, 1024u);
  const gba::FifoTraceEntry oldest = apu.fifo_trace_entry(0);
  EXPECT_EQ(oldest.fifo, 1);
  EXPECT_EQ(oldest.sample, 0);  // pops 0-5 were dropped; pop 6 plays the drained word
  const gba::FifoTraceEntry beyond = apu.fifo_trace_entry(1024);
  EXPECT_EQ(beyond.fifo, 0);
  EXPECT_EQ(beyond.slots, 0u);
  gba::GbaApu fresh;
  fresh.write_u32(0xA4, 0x000000F0);
  fresh.pop_fifo(1);
  EXPECT_EQ(fresh.fifo_trace_entry(0).sample, -16);
  EXPECT_EQ(fresh.fifo_trace_entry(0).count, 0);
  EXPECT_EQ(fresh.fifo_trace_entry(0).remaining, 4);
}

TEST(FifoTraceSwitch, ValuesReadAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // each child starts a fresh process
  struct Case {
    const char* value;
    int on;
  } cases[] = {{"0", 0}, {"0x", 0}, {"", 0}, {"1", 1}, {"yes", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TESSEL_AUDIO_FIFO_TRACE", c.value, 1);
    EXPECT_EXIT(std::_Exit(gba::fifo_trace_enabled() ? 1 : 0), testing::ExitedWithCode(c.on), "");
  }
  setenv("TESSEL_AUDIO_FIFO_TRACE", "1", 1);
}

TEST_F(ApuTest, LowpassPassesDcAndCutsHighFrequencies) {
  set_resolution(apu, 1);  // 65,536 Hz
  for (int i = 0; i < 16; ++i) EXPECT_EQ(apu.lowpass(12345), 12345);
  int peak = 0;
  for (int i = 0; i < 2000; ++i) {
    const int v = apu.lowpass(i % 2 ? 20000 : -20000);
    if (i > 200) peak = std::max(peak, std::abs(v));
  }
  EXPECT_LT(peak, 200);
  int last = 0;
  for (int i = 0; i < 400; ++i) last = apu.lowpass(40000);
  EXPECT_EQ(last, 32767);
}

TEST_F(ApuTest, ShadowWithoutALocatedDriverNeverArms) {
  testing::internal::CaptureStderr();
  apu.arm_mp2k_shadow({}, nullptr, 0, nullptr, 0, nullptr, 0, true);
  EXPECT_FALSE(apu.shadow_armed);
  apu.set_mp2k_shadow(true);
  EXPECT_FALSE(apu.shadow_armed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  uint32_t pcs[4] = {};
  EXPECT_EQ(apu.mp2k_shadow_drivers(pcs, 4), 0u);
}

// --- AUD0 ---

constexpr size_t kBase = gba::GbaApu::kSnapshotBaseSize;

std::vector<uint8_t> save(const gba::GbaApu& a) {
  std::vector<uint8_t> v;
  a.save_snapshot(v);
  return v;
}

bool load(gba::GbaApu& a, const std::vector<uint8_t>& bytes, std::string* error = nullptr) {
  gba::SnapshotReader r(bytes);
  return a.load_snapshot(r, error);
}

TEST_F(ApuTest, SnapshotLayoutAndRoundTrip) {
  power_on(apu);
  start_tone1(1500);
  apu.write_u32(0xA0, 0x01020304);
  apu.pop_fifo(0);
  run_samples(333);
  apu.advance(600);
  apu.catch_up();  // slot 0 of the open event is mixed
  const std::vector<uint8_t> a = save(apu);
  ASSERT_EQ(a.size(), 274u + 2u * 16384u + gba::GbaApu::kSnapshotExtraSize);
  EXPECT_EQ(a[210] | a[211] << 8 | a[212] << 16 | a[213] << 24, 16384);
  EXPECT_EQ(a[202] | a[203] << 8, 512);
  EXPECT_EQ(a[72], 0x04);  // FIFO A buffer[0], lowest byte
  gba::GbaApu b;
  ASSERT_TRUE(load(b, a));
  EXPECT_EQ(save(b), a);
  // Restored tags are 0: nothing queued before the save is delivered.
  int16_t buf[64];
  uint32_t rate = 0;
  EXPECT_EQ(b.pull_samples(buf, 64, &rate), 0u);
  b.advance(b.cycles_until_event());
  EXPECT_EQ(b.pull_samples(buf, 64, &rate), 1u);  // slot 0 was mixed before the save
}

TEST_F(ApuTest, SaveLoadKeepsWaveChannelPlaying) {
  set_resolution(apu, 1);
  power_on(apu);
  start_wave(apu, 1900);
  w(0x79, 0xF0);
  w(0x7C, 0x21);
  w(0x7D, 0x80);
  w(0x81, 0xCC);
  run_samples(5000);
  apu.advance(apu.cycles_until_event() / 2);
  int16_t drop[64];
  while (apu.pull_debug_samples(drop, 64) > 0) {
  }
  gba::GbaApu restored;
  ASSERT_TRUE(load(restored, save(apu)));
  EXPECT_TRUE(restored.wave.enabled);
  EXPECT_TRUE(restored.noise.enabled);
  EXPECT_TRUE(restored.ch3_left && restored.ch4_right);
  const std::vector<int16_t> want = run_samples(apu, 8000);
  const std::vector<int16_t> got = run_samples(restored, 8000);
  EXPECT_EQ(got, want);
  EXPECT_GT(rising_crossings(got), 100);
}

TEST_F(ApuTest, BasePayloadWithoutAppendedBlockStillLoads) {
  power_on(apu);
  start_wave(apu, 1900);
  start_tone1(1200);
  run_samples(100);
  std::vector<uint8_t> bytes = save(apu);
  bytes.resize(kBase);
  gba::GbaApu target;
  target.write_u8(0x81, 0x40);  // ch3 left set before the load
  target.write_u8(0x70, 0x80);
  target.write_u8(0x75, 0x80);
  gba::SnapshotReader r(bytes);
  EXPECT_TRUE(target.load_snapshot(r));
  EXPECT_EQ(r.ok, 1);
  EXPECT_FALSE(target.wave.enabled);  // wave and noise at power-on
  EXPECT_EQ(target.wave.length, 256);
  EXPECT_EQ(target.noise.lfsr, 0x7FFF);
  EXPECT_TRUE(target.ch3_left);  // kept from before
  EXPECT_TRUE(target.tone1.enabled);
  EXPECT_EQ(target.tone1.frequency, 1200);
}

TEST_F(ApuTest, MalformedSnapshotsAreRefusedUnchanged) {
  power_on(apu);
  start_tone1(1000);
  run_samples(50);
  const std::vector<uint8_t> good = save(apu);
  struct Patch {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } patches[] = {
      {"ring length huge", 210, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"ring length short", 210, {0xFF, 0x3F, 0, 0}},
      {"ring length zero", 210, {0, 0, 0, 0}},
      {"write index", 214 + 32768, {0x00, 0x40, 0, 0, 0, 0, 0, 0}},
      {"read index", 222 + 32768, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"fifo write", 72 + 32, {8}},
      {"fifo read", 132 + 33, {200}},
      {"fifo count", 72 + 34, {9}},
      {"fifo bytes", 132 + 40, {5}},
      {"cycles per sample 0", 202, {0, 0, 0, 0}},
      {"cycles per sample 384", 202, {0x80, 0x01, 0, 0}},
      {"accumulator", 206, {0x01, 0x04, 0, 0}},
      {"tone1 duty", 1, {4}},
      {"tone2 duty", 37, {255}},
      {"tone1 step", 16, {8}},
      {"tone2 step", 52, {8}},
      {"tone1 frequency", 8, {0x00, 0x08}},
      {"tone2 frequency", 44, {0xFF, 0xFF}},
      {"sweep shift", 28, {8}},
      {"psg volume", 71, {4}},
      {"left volume", 65, {8}},
      {"batch fill", 270 + 32768, {17, 0, 0, 0}},
      {"wave bank", kBase + 3, {2}},
      {"wave frequency", kBase + 9, {0x00, 0x08}},
      {"wave position", kBase + 15, {64}},
      {"wave volume code", kBase + 7, {4}},
      {"noise divisor", kBase + 52 + 7, {8}},
      {"noise shift", kBase + 52 + 9, {16}},
      {"noise timer", kBase + 52 + 12, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    std::vector<uint8_t> bad = good;
    ASSERT_LE(p.offset + p.bytes.size(), bad.size());
    std::copy(p.bytes.begin(), p.bytes.end(), bad.begin() + static_cast<long>(p.offset));
    gba::GbaApu target;
    target.write_u8(0x84, 0x80);
    const std::vector<uint8_t> before = save(target);
    std::string error;
    EXPECT_FALSE(load(target, bad, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(save(target), before);
  }
}

TEST_F(ApuTest, TruncatedSnapshotsNeverReadPastTheEnd) {
  const std::vector<uint8_t> good = save(apu);
  for (size_t len : {size_t{0}, size_t{1}, size_t{35}, size_t{100}, size_t{213}, size_t{214},
                     size_t{20000}, kBase - 40, kBase - 1, kBase + 1, kBase + 60, good.size() - 1}) {
    SCOPED_TRACE(len);
    // A copy of exactly `len` bytes so the sanitizer sees any overread.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len == 0 ? 1 : len]);
    std::copy(good.begin(), good.begin() + static_cast<long>(len), bytes.get());
    gba::SnapshotReader r(bytes.get(), len);
    gba::GbaApu target;
    EXPECT_FALSE(target.load_snapshot(r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_LE(r.cur, r.end);
    target.advance(5000);  // whatever was accepted must run
  }
}

}  // namespace
