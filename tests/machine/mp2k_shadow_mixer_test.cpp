// The sound-driver shadow mixer on synthetic guest memory, and the sound unit around it.
#include "machine/mp2k_shadow_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_apu.h"
#include "machine/mp2k_images.h"

namespace {

using gba::GuestMemoryViews;
using gba::Mp2kShadowMixer;
using gba::ShadowVoice;
using mp2k_test::put16;
using mp2k_test::put32;

// Tests the shadow mixer, which renders a sound driver's voices from guest memory, and the sound
// unit that decides when to play its output. GuestMemory supplies a hand-made SoundInfo block and
// wave; tests edit its bytes, tick the mixer and check voices or mixed samples. Drivers must be
// installed before a tick has any effect, and a tick must start a voice before mixing can sound
// it. The sound unit tests add DriverStandIn, which feeds the FIFOs with bytes that first agree
// with the SoundInfo and can later contradict it.
constexpr uint32_t kSoundInfo = 0x03001000u;
// Offset 0x100 of the image: a 16-byte header, then samples from 0x110.
constexpr uint32_t kWave = 0x08000100u;

// Cartridge image, EWRAM and IWRAM with a running driver's SoundInfo and a 64-sample wave.
struct GuestMemory {
  // Far smaller than the cartridge address space, so reads past its end are easy to set up.
  std::vector<uint8_t> image = std::vector<uint8_t>(0x1000, 0);
  std::vector<uint8_t> ewram = std::vector<uint8_t>(0x40000, 0);
  std::vector<uint8_t> iwram = std::vector<uint8_t>(0x8000, 0);

  GuestMemory() {
    // The driver's fixed pointer word at 0x03007FF0. Tests spoil it to make the block unreachable.
    put32(&iwram[0x7FF0], kSoundInfo);
    uint8_t* si = info();
    put32(si, gba::mp2k::kIdentRunning);
    si[6] = 4;     // channels
    si[7] = 15;    // master volume
    si[11] = 7;    // frames between buffer periods
    put32(si + 16, 224);
    put32(si + 20, 13379);
    square_wave(kWave, 64, true);
  }
  // The views hold raw pointers into these vectors. Later byte edits show through them, but the
  // object must outlive them and the vectors must keep their size.
  GuestMemoryViews views() const {
    return {image.data(), image.size(), ewram.data(), ewram.size(), iwram.data(), iwram.size()};
  }
  uint8_t* info() { return &iwram[kSoundInfo & 0x7FFFu]; }
  uint8_t* channel(uint32_t i) { return info() + 0x50 + 0x40 * i; }
  // The mask drops the region bits and the cartridge mirrors, so 0x08000100 and 0x0A000100 both
  // give offset 0x100. The offset is not checked against the image size.
  uint8_t* rom(uint32_t address) { return &image[address & 0x1FFFFFFu]; }
  // +100 for the first half, -100 for the second.
  void square_wave(uint32_t address, uint32_t size, bool loop) {
    uint8_t* h = rom(address);
    put16(h + 2, loop ? 0x4000 : 0x0000);
    put32(h + 8, 0);
    put32(h + 12, size);
    // For 64 samples, the bytes at 16 to 47 are 100 and those at 48 to 79 are -100, stored as 156
    // and read back as signed.
    for (uint32_t i = 0; i < size; ++i) h[16 + i] = static_cast<uint8_t>(i < size / 2 ? 100 : -100);
  }
  // A sample voice on `wave`: status, volumes and the envelope bytes.
  void voice(uint32_t i, uint8_t status, uint32_t freq = 65536, uint32_t wave = kWave) {
    // The envelope bytes at offsets 4 to 7 and 9 keep what they held. The type byte is cleared, so
    // a test that needs another type must set it after this call.
    uint8_t* c = channel(i);
    c[0] = status;
    c[1] = 0;
    c[2] = 255;  // right
    c[3] = 128;  // left
    // 65536 advances one wave sample per output sample; 98304 advances 1.5.
    put32(c + 0x20, freq);
    put32(c + 0x24, wave);
  }
};

// A span is a host pointer only when the whole length fits in the region from that address. EWRAM
// and IWRAM addresses wrap into their region first, as 0x02040010 does to offset 0x10, but a range
// may not run across the end. A length of zero exactly at the image's end is still accepted.
TEST(GuestMemoryViews, SpanTable) {
  GuestMemory g;
  const GuestMemoryViews v = g.views();
  struct Case {
    uint32_t address;
    uint64_t length;
    const uint8_t* want;
  };
  const Case cases[] = {
      {0x01FFFFFFu, 1, nullptr},
      {0x02000000u, 0x40000, g.ewram.data()},
      {0x02000000u, 0x40001, nullptr},
      {0x0203FFFFu, 1, g.ewram.data() + 0x3FFFF},
      {0x02040010u, 4, g.ewram.data() + 0x10},  // mirror
      {0x03007FF0u, 16, g.iwram.data() + 0x7FF0},
      {0x03007FF0u, 17, nullptr},
      {0x03FF8000u, 1, g.iwram.data()},
      {0x04000000u, 1, nullptr},
      {0x07000000u, 1, nullptr},
      {0x08000FFFu, 1, g.image.data() + 0xFFF},
      {0x08001000u, 0, g.image.data() + 0x1000},
      {0x08001000u, 1, nullptr},
      {0x0A000010u, 1, g.image.data() + 0x10},
      {0x0C000010u, 1, g.image.data() + 0x10},
      {0x0D000000u, 1, nullptr},  // offset 0x1000000, past the image
      {0x0E000000u, 1, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(v.span(c.address, c.length), c.want) << std::hex << c.address;
  // With no regions attached, even a valid EWRAM address gives null.
  GuestMemoryViews empty;
  EXPECT_EQ(empty.span(0x02000000u, 1), nullptr);
}

struct Shadow : testing::Test {
  GuestMemory g;
  std::unique_ptr<Mp2kShadowMixer> m = std::make_unique<Mp2kShadowMixer>();
  // The address is arbitrary here, but some driver must be installed: a mixer without one ignores
  // its ticks.
  void SetUp() override { m->install_drivers({{0, 0x03002000u}}); }
  void tick(uint64_t counter = 0) { m->tick(g.views(), counter); }
  Mp2kShadowMixer::Output mix() { return m->mix_sample(g.views(), 0, 0); }
};

TEST_F(Shadow, TickPeriodFollowsTheDriversTicks) {
  struct Step {
    uint64_t counter;
    uint32_t period;
  };
  // The period is the distance between ticks in output samples, held between 256 and 8192. It
  // starts at 1097, about one frame: 280,896 cycles at 256 cycles per sample. The gaps of 10 and
  // 50 samples are too short to be frames and leave the period alone, while 10000 to 10300 gives
  // 300.
  const Step steps[] = {{0, 1097}, {10, 1097}, {10000, 8192}, {10300, 300}, {10350, 300}, {10450, 256}, {20000, 8192}};
  for (const Step& s : steps) {
    tick(s.counter);
    EXPECT_EQ(m->tick_period, s.period) << s.counter;
  }
  // The ticks that left the period alone are counted too.
  EXPECT_EQ(m->ticks, 7u);
  EXPECT_EQ(m->last_tick_sample, 20000u);
  Mp2kShadowMixer inert;
  inert.tick(g.views(), 5000);
  EXPECT_EQ(inert.ticks, 0u);
}

TEST_F(Shadow, StaleTicksLeaveTheVoicesAlone) {
  g.voice(0, 0x80);
  tick();
  ASSERT_TRUE(m->voices[0].active);
  // Every spoiled tick below would therefore change the voice if its block were wrongly accepted.
  g.voice(0, 0x00);  // would fade the voice on a valid tick
  struct Case {
    const char* name;
    void (*spoil)(GuestMemory&);
  };
  const Case cases[] = {
      {"pointer in ROM", [](GuestMemory& gm) { put32(&gm.iwram[0x7FF0], 0x08000000u); }},
      {"ident at rest", [](GuestMemory& gm) { put32(gm.info(), gba::mp2k::kIdentIdle); }},
      {"no samples per frame", [](GuestMemory& gm) { put32(gm.info() + 16, 0); }},
      {"no frequency", [](GuestMemory& gm) { put32(gm.info() + 20, 0); }},
      {"block runs past IWRAM", [](GuestMemory& gm) { put32(&gm.iwram[0x7FF0], 0x03007FC0u); }},
  };
  uint64_t stale = 0;
  for (const Case& c : cases) {
    // A deep copy, so one case's damage does not reach the next and g stays valid for the final
    // tick.
    GuestMemory spoiled = g;
    c.spoil(spoiled);
    m->tick(spoiled.views(), 0);
    EXPECT_EQ(m->stale_ticks, ++stale) << c.name;
    EXPECT_TRUE(m->voices[0].active && !m->voices[0].releasing) << c.name;
  }
  // The same status in undamaged memory does release the voice, which shows that the cases above
  // were held back by the damage.
  tick();
  EXPECT_TRUE(m->voices[0].releasing);
}

TEST_F(Shadow, EnvelopeTable) {
  struct Case {
    const char* name;
    // In the status, 0x80 starts a voice and 0x40 releases it. The low two bits select attack (3),
    // decay (2) or sustain (1), and 0x04 marks the echo phase.
    uint8_t status, attack, decay, sustain, release, env, echo_volume, echo_length;
    bool faded;        // active voice set releasing with zero volumes
    // Decay and release multiply by rate / 256. In the decay row, 150 * 200 >> 8 is 117; one more
    // step would give 91, below the sustain level, so the next value is 100. A slow attack adds
    // instead: 100 + 50 is 150, then 200.
    uint32_t e, n;     // envelope now and at the next tick (master 16, right 255)
  };
  const Case cases[] = {
      {"start, full attack", 0x80, 255, 200, 100, 0, 0, 0, 0, false, 255, 199},
      {"start, slow attack", 0x80, 100, 200, 100, 0, 0, 0, 0, false, 100, 200},
      {"start and stop", 0xC0, 255, 0, 0, 0, 0, 0, 0, true, 0, 0},
      {"attack reaches the top", 0x03, 100, 200, 100, 0, 200, 0, 0, false, 255, 199},
      {"attack climbing", 0x03, 50, 200, 100, 0, 100, 0, 0, false, 150, 200},
      {"decay", 0x02, 0, 200, 100, 0, 150, 0, 0, false, 117, 100},
      {"decay into sustain", 0x02, 0, 200, 100, 0, 110, 0, 0, false, 100, 100},
      {"decay to a zero sustain, no echo", 0x02, 0, 200, 0, 0, 1, 0, 0, true, 0, 0},
      {"decay to a zero sustain with echo", 0x02, 0, 200, 0, 0, 1, 30, 0, false, 30, 30},
      {"sustain", 0x01, 0, 0, 0, 0, 77, 0, 0, false, 77, 77},
      {"release phase", 0x40 | 0x01, 0, 0, 0, 128, 200, 10, 0, false, 100, 50},
      {"release, no echo", 0x40, 0, 0, 0, 128, 10, 0, 0, false, 5, 2},
      {"release to silence", 0x40, 0, 0, 0, 128, 1, 0, 0, true, 0, 0},
      {"release held by echo", 0x40, 0, 0, 0, 128, 10, 20, 0, false, 20, 20},
      {"echo phase ending", 0x04, 0, 0, 0, 0, 40, 0, 1, true, 0, 0},
      {"echo phase", 0x04, 0, 0, 0, 0, 40, 0, 5, false, 40, 40},
  };
  for (const Case& c : cases) {
    // A new mixer keeps one row's voice out of the next. It has to be given its driver again,
    // since SetUp did that for the one it replaces.
    m = std::make_unique<Mp2kShadowMixer>();
    m->install_drivers({{0, 0x03002000u}});
    g.voice(0, 0x80);
    g.channel(0)[4] = 255;
    // The first tick only gets a voice playing. The row's bytes are written afterwards, and the
    // second tick applies them.
    tick();
    ASSERT_TRUE(m->voices[0].active) << c.name;
    uint8_t* ch = g.channel(0);
    ch[0] = c.status;
    ch[4] = c.attack;
    ch[5] = c.decay;
    ch[6] = c.sustain;
    ch[7] = c.release;
    ch[9] = c.env;
    ch[12] = c.echo_volume;
    ch[13] = c.echo_length;
    tick();
    const ShadowVoice& v = m->voices[0];
    // A silenced voice is still active right after the tick, because its fade is played out by
    // later mixing.
    EXPECT_TRUE(v.active) << c.name;
    EXPECT_EQ(v.releasing, c.faded) << c.name;
    // The product is cut to a whole number before scaling: an envelope of 117 gives 117 * 255 >> 8
    // = 116, so the right volume is 116 / 256. On the left, 117 * 128 >> 8 is 58.
    EXPECT_FLOAT_EQ(v.volume_right, static_cast<float>(c.e * 255 >> 8) / 256.0f) << c.name;
    EXPECT_FLOAT_EQ(v.next_right, static_cast<float>(c.n * 255 >> 8) / 256.0f) << c.name;
    EXPECT_FLOAT_EQ(v.volume_left, static_cast<float>(c.e * 128 >> 8) / 256.0f) << c.name;
  }
}

TEST_F(Shadow, ChannelsTheMixerDoesNotPlay) {
  g.voice(0, 0x80);
  g.voice(1, 0x80);
  g.channel(1)[1] = 0x02;  // programmable generator
  g.voice(2, 0x80);
  g.channel(2)[1] = 0x10;  // reverse playback
  // Only 8 bytes of the image remain at this address, and the header needs 16.
  g.voice(3, 0x80, 65536, 0x08000FF8u);  // header runs past the image
  g.voice(4, 0x80);                      // beyond the 4 channels of the SoundInfo
  tick();
  EXPECT_TRUE(m->voices[0].active);
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(m->voices[i].active) << i;
  // Four channels stay silent but the count is two, so silence alone does not make a wave
  // unsupported.
  EXPECT_EQ(m->unsupported_waves, 2u);
  EXPECT_TRUE(m->sound_info_valid);
  // Output samples per driver sample, about 4.9.
  EXPECT_DOUBLE_EQ(m->hold_period, 65536.0 / 13379.0);
}

TEST_F(Shadow, FixedFrequencyVoicesStepAtTheDriverRate) {
  g.voice(0, 0x80, 123456);
  // This type bit makes the voice ignore its own frequency, 123456, and advance by 13379 / 65536,
  // about 0.2 wave samples per output sample.
  g.channel(0)[1] = 0x08;
  g.voice(1, 0x80, 98304);
  tick();
  EXPECT_DOUBLE_EQ(m->voices[0].step, 13379.0 / 65536.0);
  EXPECT_DOUBLE_EQ(m->voices[1].step, 1.5);
}

TEST_F(Shadow, NonLoopingWaveStopsAtItsEndAndStaysActive) {
  g.square_wave(0x08000400u, 8, false);
  g.voice(0, 0x80, 65536, 0x08000400u);
  g.channel(0)[4] = 255;
  g.square_wave(0x08000600u, 8, true);
  g.voice(1, 0x80, 65536, 0x08000600u);
  g.channel(1)[4] = 255;
  tick();
  float last = 0.0f;
  for (int i = 0; i < 200; ++i) last = mix().right;
  EXPECT_TRUE(m->voices[0].active);
  // At one wave sample per output sample the end comes after 8 of the 200 mixes. The position then
  // rests exactly on the size instead of running on.
  EXPECT_DOUBLE_EQ(m->voices[0].position, 8.0);
  EXPECT_NE(last, 0.0f);  // the looping voice still sounds
  g.channel(1)[0] = 0;    // release the looping voice; the stopped one alone is silent
  tick();
  // The release fades over output samples, so the looping voice needs mixing, not just the tick,
  // to become inactive.
  for (int i = 0; i < 2000; ++i) last = mix().right;
  EXPECT_FALSE(m->voices[1].active);
  EXPECT_TRUE(m->voices[0].active);
  EXPECT_EQ(last, 0.0f);
}

TEST_F(Shadow, CompressedWaveDecodesOneBlockOf33Bytes) {
  // 64 samples in one 33-byte block ending at the image's last byte.
  const uint32_t wave = 0x08000000u + static_cast<uint32_t>(g.image.size()) - 16 - 33;
  // The block holds the first sample as a plain byte, then one four-bit difference code for each
  // of the other 63. Sample m uses byte 1 + m / 2, the high half when m is even. Starting at -100,
  // code 8 gives -164, which wraps to 92; codes 2 and 1 then give 96 and 97, and the last code,
  // 15, gives 96.
  uint8_t* h = g.rom(wave);
  put16(h + 2, 0);
  put32(h + 8, 0);
  put32(h + 12, 64);
  uint8_t* b = h + 16;
  b[0] = static_cast<uint8_t>(-100);
  b[1] = 0xF8;  // high nibble unused; m = 1: code 8 = -64 (wraps to 92)
  b[2] = 0x21;  // m = 2: +4, m = 3: +1
  for (int i = 3; i < 33; ++i) b[i] = 0x00;
  b[32] = 0x0F;  // m = 63: -1
  g.voice(0, 0x80);
  // This type bit selects the compressed format.
  g.channel(0)[1] = 0x20;
  put32(g.channel(0) + 0x24, wave);
  tick();
  // Stays valid over the later tick, because the mixer object is not replaced in this test.
  ShadowVoice& v = m->voices[0];
  ASSERT_TRUE(v.active);
  ASSERT_TRUE(v.compressed);
  const GuestMemoryViews views = g.views();
  EXPECT_EQ(m->fetch_sample(v, views, 0), -100.0f);
  EXPECT_EQ(v.block, 0u);
  EXPECT_EQ(m->fetch_sample(v, views, 1), 92.0f);
  EXPECT_EQ(m->fetch_sample(v, views, 2), 96.0f);
  EXPECT_EQ(m->fetch_sample(v, views, 3), 97.0f);
  EXPECT_EQ(m->fetch_sample(v, views, 62), 97.0f);
  EXPECT_EQ(m->fetch_sample(v, views, 63), 96.0f);
  EXPECT_EQ(m->fetch_sample(v, views, 64), 0.0f);  // no second block
  // The failed fetch leaves the decoded block as it was.
  EXPECT_EQ(v.block, 0u);
  // 65 samples need two blocks, which the image does not hold: refused at the start.
  put32(h + 12, 65);
  g.channel(0)[0] = 0x80;
  tick();
  EXPECT_TRUE(v.releasing);
  EXPECT_EQ(m->unsupported_waves, 1u);
}

TEST_F(Shadow, ReverbReadsThePredictionOfEarlierFrames) {
  g.info()[5] = 64;
  g.info()[11] = 1;
  g.voice(0, 0x80, 0);  // frequency 0: the voice holds sample 0 (+100)
  g.channel(0)[4] = 255;
  // Decay alone would give 255 * 255 >> 8 = 254; the sustain level of 255 below holds the envelope
  // at 255.
  g.channel(0)[5] = 255;  // no decay: a steady level
  g.channel(0)[6] = 255;
  tick();
  std::vector<float> out;
  // One tick period of 1097 samples plus a few more, enough to see the level before and after the
  // first echo arrives.
  for (int i = 0; i < 1097 + 4; ++i) out.push_back(mix().right);
  // Until the delay line reaches one frame back, only the voice itself sounds.
  EXPECT_NEAR(out[1095], out[1094], 1e-4f);
  EXPECT_GT(out[1098], out[1095] + 0.01f);
}

// --- the sound unit with the shadow ---

class ShadowApu : public testing::Test {
 protected:
  // The variable overrides the default passed to arm, so a value set in the developer's shell
  // would change these tests.
  static void SetUpTestSuite() { ::unsetenv("TESSEL_AUDIO_SHADOW"); }
  // Declared before the sound unit, and so destroyed after it, because arm hands out pointers into
  // this memory.
  GuestMemory g;
  std::unique_ptr<gba::GbaApu> apu = std::make_unique<gba::GbaApu>();
  // One address has its low Thumb bit set and the other does not, so both kinds of entry are
  // covered.
  const std::vector<gba::Mp2kDriverRef> drivers{{0x40, 0x03002001u}, {0x80, 0x02000100u}};

  void arm(bool default_on) {
    apu->arm_mp2k_shadow(drivers, g.image.data(), g.image.size(), g.ewram.data(), g.ewram.size(), g.iwram.data(),
                         g.iwram.size(), default_on);
  }
  void direct_sound() {
    // Must be written before a test expects the shadow to run, since ticks at another output rate
    // are ignored.
    apu->write_u16(0x88, 0x4200);  // 65,536 Hz
    apu->write_u8(0x84, 0x80);
    apu->write_u16(0x82, 0xA90E);  // A right, B left, both full, timer 0, FIFOs reset
  }
};

TEST(Mp2kShadowSetting, EnvironmentOverridesTheDefault) {
  struct Case {
    const char* value;
    bool default_on, want;
  };
  // A set value replaces the default. "0" turns the shadow off, while "00" and "0x" turn it on, so
  // the text is compared as a whole, not read as a number.
  const Case cases[] = {{nullptr, false, false}, {nullptr, true, true}, {"0", true, false}, {"", false, true},
                        {"00", false, true},     {"1", false, true},    {"0x", false, true}};
  for (const Case& c : cases)
    EXPECT_EQ(gba::mp2k_shadow_setting(c.value, c.default_on), c.want) << (c.value ? c.value : "unset");
}

TEST_F(ShadowApu, ArmsOnlyWithADriverAndListsItsEntryPoints) {
  testing::internal::CaptureStderr();
  arm(false);
  EXPECT_FALSE(apu->shadow_armed);
  uint32_t pcs[4] = {};
  // The entry points are listed even though the shadow is not armed. The Thumb bit is removed, so
  // 0x03002001 comes back as 0x03002000.
  ASSERT_EQ(apu->mp2k_shadow_drivers(pcs, 4), 2u);
  EXPECT_EQ(pcs[0], 0x03002000u);
  EXPECT_EQ(pcs[1], 0x02000100u);
  // The second argument is the array's capacity and limits the count.
  EXPECT_EQ(apu->mp2k_shadow_drivers(pcs, 1), 1u);
  arm(true);
  EXPECT_TRUE(apu->shadow_armed);
  apu->set_mp2k_shadow(true);  // already on: nothing
  apu->set_mp2k_shadow(false);
  EXPECT_FALSE(apu->shadow_armed);
  apu->set_mp2k_shadow(true);
  EXPECT_TRUE(apu->shadow_armed);
  apu->report_mp2k_shadow("exit");  // nothing armed-sampled yet: no line
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n"
            "[audio] MP2K shadow mixer off by the player\n"
            "[audio] MP2K shadow mixer ARMED by the player\n");
}

TEST_F(ShadowApu, RunsOnlyAt65536Hz) {
  arm(true);
  g.voice(0, 0x80);
  apu->write_u8(0x84, 0x80);
  apu->mp2k_shadow_tick(0x03002000u, true);
  // A full frame passes, yet the output rate has not been set to 65,536 Hz, so neither the tick
  // nor any sample is counted.
  apu->advance(280896);
  EXPECT_EQ(apu->shadow->ticks, 0u);
  EXPECT_EQ(apu->shadow_armed_samples, 0u);
  direct_sound();
  apu->mp2k_shadow_tick(0x03002000u, true);
  apu->advance(1024 * 10);
  EXPECT_EQ(apu->shadow->ticks, 1u);
  // 10,240 cycles at 256 cycles per sample.
  EXPECT_EQ(apu->shadow_armed_samples, 40u);
  EXPECT_EQ(apu->shadow_sample_clock, 40u);
  EXPECT_EQ(apu->shadow_live_samples, 0u);
  testing::internal::CaptureStderr();
  apu->report_mp2k_shadow("exit");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] MP2K shadow (exit): live 0.0% of 0.0 s, driver ticks 1 (stale 0), reverts 0, unsupported waves 0\n");
  // The player's switch re-creates the mixer.
  apu->set_mp2k_shadow(false);
  apu->set_mp2k_shadow(true);
  EXPECT_EQ(apu->shadow->ticks, 0u);
  EXPECT_EQ(apu->shadow_sample_clock, 0u);
}

// A driver stand-in: each frame it updates its SoundInfo (a triangle on the envelope), ticks
// the shadow and mixes the frame's 224 bytes per FIFO at 13,379 Hz, fed through timer-0 pops.
// From `invert_from` on, the bytes it plays no longer follow its own SoundInfo.
struct DriverStandIn {
  GuestMemory& g;
  gba::GbaApu& apu;
  // Samples waiting for FIFO A and FIFO B. Tests put one frame of zeros in first, so the bytes
  // reach the hardware mix a frame after they were made.
  std::deque<int8_t> a, b;
  double position = 0.0;
  uint32_t frame = 0;

  // 224 * 1254 is exactly 280,896.
  static constexpr uint32_t kCyclesPerSample = 1254;  // 224 per frame of 280,896 cycles
  static uint32_t envelope(uint32_t frame) {
    const uint32_t t = frame % 64;
    // Climbs from 64 to 250 over 32 frames and falls back over the next 32. The changing level
    // gives the monitor something to correlate.
    return 64 + 6 * (t < 32 ? t : 63 - t);
  }
  void run_frame(uint32_t invert_from) {
    const uint32_t env = envelope(frame);
    uint8_t* c = g.channel(0);
    // The start flag is given on the first frame only. Afterwards the sustain phase takes the
    // envelope byte written below as it stands.
    c[0] = frame == 0 ? 0x80 : 0x01;
    c[4] = 255;
    c[9] = static_cast<uint8_t>(env);
    apu.mp2k_shadow_tick(0x03002000u, true);
    // Mirrors the envelope, 64 becoming 256 and 250 becoming 70, so the played level falls
    // whenever the SoundInfo says it rises.
    const uint32_t played = frame >= invert_from ? 320 - env : env;
    const int32_t right = static_cast<int32_t>(played * 255 >> 8);
    const int32_t left = static_cast<int32_t>(played * 128 >> 8);
    for (int i = 0; i < 224; ++i) {
      // The position itself is never wrapped; the mask keeps the index within the 64 samples.
      const int32_t s = static_cast<int8_t>(*g.rom(kWave + 16 + (static_cast<uint32_t>(position) & 63)));
      a.push_back(static_cast<int8_t>(s * right >> 8));
      b.push_back(static_cast<int8_t>(s * left >> 8));
      // The frequency of 32768 set by the tests, divided by 13,379 Hz. Changing one without the
      // other makes the bytes drift from the shadow.
      position += 2.449;
    }
    for (int i = 0; i < 224; ++i) {
      apu.advance(kCyclesPerSample);
      // Bit 0 of the result asks for FIFO A to be refilled and bit 1 for FIFO B.
      const uint32_t refill = apu.on_timer_overflow(0);
      if (refill & 1u) feed(a, 0xA0);
      if (refill & 2u) feed(b, 0xA4);
    }
    apu.advance(280896 - 224 * kCyclesPerSample);
    ++frame;
  }
  void feed(std::deque<int8_t>& q, uint32_t reg) {
    // Sixteen bytes per refill, the size of a sound DMA. The oldest sample goes in the lowest
    // byte, so 1, 2, 3, 4 becomes 0x04030201. An empty queue is padded with zeros.
    for (int w = 0; w < 4; ++w) {
      uint32_t word = 0;
      for (int k = 0; k < 4 && !q.empty(); ++k) {
        word |= static_cast<uint32_t>(static_cast<uint8_t>(q.front())) << (8 * k);
        q.pop_front();
      }
      apu.write_u32(reg, word);
    }
  }
};

// Clearing SOUNDCNT_X bit 7 silences everything, the live shadow's rendering of
// the DirectSound part included; setting it again brings that back.
TEST_F(ShadowApu, MasterEnableOffSilencesTheLiveShadowToo) {
  testing::internal::CaptureStderr();
  arm(true);
  direct_sound();
  DriverStandIn driver{g, *apu};
  driver.a.assign(224, 0);
  driver.b.assign(224, 0);
  g.voice(0, 0x80, 32768);
  // Drains everything queued, so each call covers only the sound made since the one before.
  auto peak_since_last = [&] {
    std::vector<int16_t> out(4096);
    uint32_t rate = 0;
    int peak = 0;
    for (size_t n; (n = apu->pull_samples(out.data(), out.size(), &rate)) != 0;)
      for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    return peak;
  };
  // Three seconds with no inversion give the monitor time to go live. The assertion after it
  // matters because the rest would otherwise test the hardware mix.
  for (uint32_t f = 0; f < 60 * 3; ++f) driver.run_frame(~0u);
  ASSERT_TRUE(apu->shadow->monitor.live);
  peak_since_last();
  driver.run_frame(~0u);
  EXPECT_GT(peak_since_last(), 1000);
  apu->write_u8(0x84, 0x00);  // the samples of the event in progress before it still sound
  // This frame is drained unchecked, since it can still hold sound from before the switch.
  driver.run_frame(~0u);
  peak_since_last();
  const uint64_t live_before = apu->shadow_live_samples;
  driver.run_frame(~0u);
  EXPECT_GT(apu->shadow_live_samples, live_before);  // the shadow stayed live all along
  EXPECT_EQ(peak_since_last(), 0);
  apu->write_u8(0x84, 0x80);
  driver.run_frame(~0u);
  EXPECT_GT(peak_since_last(), 1000);
  testing::internal::GetCapturedStderr();
}

TEST_F(ShadowApu, GoesLiveAndRevertsAsTheMonitorDecides) {
  testing::internal::CaptureStderr();
  arm(true);
  direct_sound();
  DriverStandIn driver{g, *apu};
  driver.a.assign(224, 0);  // one frame of latency
  driver.b.assign(224, 0);
  g.voice(0, 0x80, 32768);
  bool was_live = false;
  uint64_t live_at_invert = 0;
  // The FIFO bytes reach the history only while the hardware mix plays them.
  auto fifo_bytes_in_history = [&] {
    gba::HistoryEntry h[256];
    uint64_t first = 0;
    // Reads the newest 256 samples only, so the answer describes the moment of the call.
    const size_t n = apu->read_history(apu->samples_generated - 256, 256, h, &first);
    int nonzero = 0;
    for (size_t i = 0; i < n; ++i) nonzero += h[i].direct_a != 0 || h[i].direct_b != 0;
    return nonzero;
  };
  for (uint32_t f = 0; f < 60 * 9; ++f) {
    // The bytes agree with the SoundInfo for frames 0 to 239 and contradict it for the last five
    // seconds.
    driver.run_frame(60 * 4);
    if (f == 60 * 4) live_at_invert = apu->shadow_live_samples;
    if (f == 60 * 3) {
      EXPECT_TRUE(apu->shadow->monitor.live);
      EXPECT_EQ(fifo_bytes_in_history(), 0);
    }
    was_live = was_live || apu->shadow->monitor.live;
  }
  EXPECT_GT(fifo_bytes_in_history(), 200);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(was_live);
  // More than two seconds of live output within about four seconds of play.
  EXPECT_GT(live_at_invert, 65536u * 2);
  EXPECT_FALSE(apu->shadow->monitor.live);
  // One revert, with the shadow still off at the end: it did not come back while the bytes stayed
  // inverted.
  EXPECT_EQ(apu->shadow->monitor.reverts, 1u);
  EXPECT_EQ(apu->shadow->ticks, 540u);
  EXPECT_EQ(apu->shadow->stale_ticks, 0u);
  // The text ends in a minus sign because the mirrored envelope gives a negative correlation.
  EXPECT_NE(err.find("[audio] MP2K shadow DEGRADED: shadow/canon correlation -"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  apu->report_mp2k_shadow("exit");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("[audio] MP2K shadow (exit): live ", 0), 0u) << report;
  EXPECT_NE(report.find("driver ticks 540 (stale 0), reverts 1, unsupported waves 0\n"), std::string::npos) << report;
}

}  // namespace
