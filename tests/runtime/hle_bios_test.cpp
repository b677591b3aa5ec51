/*
 * Tests the BIOS calls that the runtime answers without running BIOS code. A test writes its input
 * through the GBA bus, loads the argument registers in g_cpu, issues the call by number, then
 * checks registers, memory and cycle cost. Expected results come from hand-worked tables, from
 * small compressors defined here whose output is unpacked again, and, when
 * TESSEL_HAVE_GEN_TEST_BIOS is defined, from a recompiled test BIOS run from the same state.
 * g_cpu, the attached bus and the selected backend are global state, so a test sets up what it
 * depends on and the backend is put back to LLE afterwards.
 */
#include "runtime/hle_bios.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"
#ifdef TESSEL_HAVE_GEN_TEST_BIOS
#include "armv4t/codegen/codegen_machine.h"
#endif

namespace {

// EWRAM starts at 0x02000000, so kWramOut lies 0x20000 bytes into it. Tests that prepare the
// output area directly use bus_->ewram + 0x20000 for the same place, and the two must change
// together.
constexpr uint32_t kSrc = 0x02000000u;
constexpr uint32_t kWramOut = 0x02020000u;
constexpr uint32_t kVramOut = 0x06000000u;

// Created on first use and kept until the process ends, so the tests of HleBiosTest work on one
// bus. Whatever SetUp does not clear, such as I/O registers and IWRAM, carries over from test to
// test.
gba::GbaBus& shared_bus() {
  static gba::GbaBus* bus = new gba::GbaBus();
  return *bus;
}

// Calls the high-level BIOS on a bus attached to the runtime; the cost is measured in
// probe mode, where runtime_tick only counts.
class HleBiosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = &shared_bus();
    runtime_attach_bus(bus_);
    std::memset(bus_->ewram, 0, sizeof bus_->ewram);
    std::memset(bus_->vram, 0, sizeof bus_->vram);
    g_cpu = CpuState{};
  }
  // The backend choice is global and also installs or removes the SWI hook, so a test that selects
  // another backend must not leave it behind for the next one.
  void TearDown() override { runtime_set_bios_backend(RUNTIME_BIOS_BACKEND_LLE); }

  // Returns the cycles charged, or -1 when the call was not handled.
  int64_t call(uint32_t number) {
    g_runtime_probe_mode = 1;
    // The counter adds up across calls, so it starts from zero here to give the cost of this call
    // alone. Probe mode is left again right after the call, before the registers are examined.
    g_runtime_probe_cycles = 0;
    const int handled = runtime_hle_swi(number);
    const uint64_t cycles = g_runtime_probe_cycles;
    g_runtime_probe_mode = 0;
    // A handled call may have any cost from zero up, so -1 cannot be mistaken for one. Tests can
    // therefore check handling and cost in a single comparison.
    return handled ? static_cast<int64_t>(cycles) : -1;
  }
  // Loads the four argument registers. R2 and R3 become 0 unless given, so a test that wants to
  // see them preserved has to pass or set a marker value.
  void set_regs(uint32_t r0, uint32_t r1, uint32_t r2 = 0, uint32_t r3 = 0) {
    g_cpu.R[0] = r0;
    g_cpu.R[1] = r1;
    g_cpu.R[2] = r2;
    g_cpu.R[3] = r3;
  }
  // Goes through the bus byte by byte, so addr is a GBA address and needs no alignment. The tests
  // use it for EWRAM; video memory is prepared through bus_->vram, because the hardware does not
  // treat byte writes there as plain byte stores.
  void poke(uint32_t addr, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bus_->write_u8(addr + static_cast<uint32_t>(i), bytes[i]);
  }
  void poke16(uint32_t addr, uint16_t v) { bus_->write_u16(addr, v); }
  void poke32(uint32_t addr, uint32_t v) { bus_->write_u32(addr, v); }
  std::vector<uint8_t> peek(uint32_t addr, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = bus_->read_u8(addr + static_cast<uint32_t>(i));
    return out;
  }
  uint16_t peek16(uint32_t addr) { return bus_->read_u16(addr); }
  uint32_t peek32(uint32_t addr) { return bus_->read_u32(addr); }

  gba::GbaBus* bus_ = nullptr;
};

TEST_F(HleBiosTest, BackendSelectionAndNames) {
  EXPECT_STREQ(runtime_bios_backend_name(0), "LLE (recompiled BIOS)");
  EXPECT_STREQ(runtime_bios_backend_name(1), "HLE (with LLE fallback)");
  EXPECT_STREQ(runtime_bios_backend_name(2), "unknown");
  // The hook is what sends an SWI to the high-level calls, so it must follow the selection. An
  // unknown number such as 7 is stored and reported as given, yet leaves the hook null, just as
  // backend 0 does.
  runtime_set_bios_backend(1);
  EXPECT_EQ(runtime_bios_backend(), 1u);
  EXPECT_EQ(g_runtime_swi_hle_hook, &runtime_hle_swi);
  runtime_set_bios_backend(7);
  EXPECT_EQ(runtime_bios_backend(), 7u);
  EXPECT_EQ(g_runtime_swi_hle_hook, nullptr);
  runtime_set_bios_backend(0);
  EXPECT_EQ(g_runtime_swi_hle_hook, nullptr);
}

TEST_F(HleBiosTest, UnimplementedNumbersFallBack) {
  // A refused call must leave the registers as they were, since the fallback then runs the real
  // routine with the same arguments. The distinct values in R0 and R3 would show a partial change.
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 26u, 27u, 28u, 29u, 30u, 32u, 33u, 255u, 0x1000u}) {
    set_regs(11, 22, 33, 44);
    EXPECT_EQ(call(n), -1) << n;
    EXPECT_EQ(g_cpu.R[0], 11u) << n;
    EXPECT_EQ(g_cpu.R[3], 44u) << n;
  }
}

TEST_F(HleBiosTest, DivisionTable) {
  // The costs fit 13 * n + 11, where n is the bit length of the raw 32-bit numerator minus that of
  // the divisor, and at least 1. For 100 / 7 that is 7 - 3 = 4, so 63 cycles; for -100 / 7 the
  // numerator counts as 32 bits, so n = 29 and the cost is 388. R3 holds the absolute quotient. A
  // zero divisor gives a quotient of 1 or -1 by the sign of the numerator, which itself returns as
  // the remainder.
  const struct {
    uint32_t number;
    int32_t num, den;
    uint32_t r0, r1, r3;
    int64_t cost;
  } cases[] = {
      {6, 7, -2, static_cast<uint32_t>(-3), 1, 3, 24},
      {6, -7, 0, 0xFFFFFFFFu, static_cast<uint32_t>(-7), 1, 13 * 32 + 11},
      {6, 7, 0, 1, 7, 1, 13 * 3 + 11},
      {6, INT32_MIN, -1, 0x80000000u, 0, 0x80000000u, 24},
      {6, INT32_MIN, 1, 0x80000000u, 0, 0x80000000u, 13 * 31 + 11},
      {6, 100, 7, 14, 2, 14, 13 * 4 + 11},
      {6, -100, 7, static_cast<uint32_t>(-14), static_cast<uint32_t>(-2), 14, 13 * 29 + 11},
      {6, 0, 5, 0, 0, 0, 24},
      {7, 7, -2, static_cast<uint32_t>(-3), 1, 3, 24},
      {7, -7, 0, 0xFFFFFFFFu, static_cast<uint32_t>(-7), 1, 13 * 32 + 11},
  };
  for (const auto& c : cases) {
    // Call 6 takes the numerator in R0 and the divisor in R1; call 7 takes them the other way
    // round. The table lists them in one order for both.
    if (c.number == 6)
      set_regs(static_cast<uint32_t>(c.num), static_cast<uint32_t>(c.den));
    else
      set_regs(static_cast<uint32_t>(c.den), static_cast<uint32_t>(c.num));
    // A marker outside the results: R2 is no output of the division and must come back unchanged.
    g_cpu.R[2] = 0x5555;
    EXPECT_EQ(call(c.number), c.cost) << c.number << ": " << c.num << " / " << c.den;
    EXPECT_EQ(g_cpu.R[0], c.r0) << c.num << " / " << c.den;
    EXPECT_EQ(g_cpu.R[1], c.r1) << c.num << " / " << c.den;
    EXPECT_EQ(g_cpu.R[3], c.r3) << c.num << " / " << c.den;
    EXPECT_EQ(g_cpu.R[2], 0x5555u);
  }
}

TEST_F(HleBiosTest, SqrtIsExactWithCountedCost) {
  // Costs worked through the counted loop by hand.
  const struct {
    uint32_t x, root;
    int64_t cost;
  } counted[] = {{0, 0, 53}, {1, 1, 34}, {4, 2, 48}};
  for (const auto& c : counted) {
    set_regs(c.x, 0);
    EXPECT_EQ(call(8), c.cost) << c.x;
    EXPECT_EQ(g_cpu.R[0], c.root) << c.x;
  }
  const uint32_t samples[] = {2,          3,          15,         16,          17,
                              255,        256,        0x10000,    0xFFFF,      0x10001,
                              1000000,    0x7FFFFFFF, 0x80000000, 0xFFFE0001u, 0xFFFE0000u,
                              0xFFFFFFFF, 12345678,   99980001u,  0x3FFF0001u, 0xC0000000u};
  for (uint32_t x : samples) {
    // The double result is a first guess that the two loops correct until r * r <= x < (r + 1) *
    // (r + 1). The 64-bit type matters at the top of the range: for x = 0xFFFFFFFF the root is
    // 65535, and the square of 65536 is 2^32, which would wrap to 0 in 32 bits and keep the second
    // loop running.
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
    while (r * r > x) --r;
    while ((r + 1) * (r + 1) <= x) ++r;
    set_regs(x, 0);
    const int64_t cost = call(8);
    EXPECT_EQ(g_cpu.R[0], r) << x;
    // 34 is the cost for x = 1 in the counted table above, and the samples here must all take
    // longer than that.
    EXPECT_GT(cost, 34) << x;
  }
  set_regs(0x10000, 0);
  call(8);
  EXPECT_EQ(g_cpu.R[0], 0x100u);
}

TEST_F(HleBiosTest, ArcTanPolynomial) {
  set_regs(0, 0);
  EXPECT_EQ(call(9), 45);  // every product is 0: one cycle each
  EXPECT_EQ(g_cpu.R[0], 0u);
  EXPECT_EQ(g_cpu.R[1], 0u);
  EXPECT_EQ(g_cpu.R[3], 0xA2F9u);

  // tan(pi/4) = 1.0 in 1.14 fixed point; the angle unit is 1/0x10000 of a turn.
  set_regs(0x4000, 0);
  // With an input of 1.0 the products are no longer zero, so the multiplications must cost more
  // than the 45 cycles of the zero case.
  EXPECT_GT(call(9), 45);
  EXPECT_NEAR(static_cast<double>(static_cast<int32_t>(g_cpu.R[0])), 0x2000, 8);
  // R1 is left holding the negated square of the input in 1.14: 0x4000 * 0x4000 = 2^28, shifted
  // right by 14 gives 0x4000, then negated.
  EXPECT_EQ(g_cpu.R[1], static_cast<uint32_t>(-0x4000));
  set_regs(static_cast<uint32_t>(-0x4000), 0);
  call(9);
  EXPECT_NEAR(static_cast<double>(static_cast<int32_t>(g_cpu.R[0])), -0x2000, 8);

  // Inputs whose products leave 32 bits wrap instead of overflowing.
  for (uint32_t x : {0x7FFFFFFFu, 0x80000000u, 0x12345678u, 0xFFFF0000u}) {
    set_regs(x, 0);
    EXPECT_GT(call(9), 0) << x;
    const int32_t r0 = static_cast<int32_t>(g_cpu.R[0]);
    // Whatever the products wrap to, R0 must be a sign-extended 16-bit value.
    EXPECT_TRUE(r0 >= -0x8000 && r0 <= 0x7FFF) << x;
  }
}

TEST_F(HleBiosTest, ArcTan2Quadrants) {
  // A point on an axis is answered without the arctangent, at a flat 11 cycles. The angle is a
  // fraction of 0x10000 per full turn, so straight up (0, 5) is 0x4000 and straight down is
  // 0xC000. The origin gives 0.
  const struct {
    int32_t x, y;
    uint32_t angle;
  } axes[] = {{0, 5, 0x4000}, {0, -5, 0xC000}, {-3, 0, 0x8000}, {3, 0, 0}, {0, 0, 0}};
  for (const auto& a : axes) {
    set_regs(static_cast<uint32_t>(a.x), static_cast<uint32_t>(a.y), 0, 0);
    EXPECT_EQ(call(10), 11) << a.x << "," << a.y;
    EXPECT_EQ(g_cpu.R[0], a.angle) << a.x << "," << a.y;
    EXPECT_EQ(g_cpu.R[1], static_cast<uint32_t>(a.y));
    EXPECT_EQ(g_cpu.R[3], 0x170u);
  }
  // Every octant, both sides of each diagonal.
  for (int deg = 5; deg < 360; deg += 10) {
    // Steps of 10 degrees from 5 never hit an axis, so the general path is taken throughout, but
    // they do land on the diagonals at 45, 135, 225 and 315 degrees, where x and y have equal
    // size.
    const double rad = deg * M_PI / 180.0;
    const int32_t x = static_cast<int32_t>(std::lround(3000 * std::cos(rad)));
    const int32_t y = static_cast<int32_t>(std::lround(3000 * std::sin(rad)));
    set_regs(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
    EXPECT_GT(call(10), 37) << deg;
    const double expected = std::atan2(y, x) / (2 * M_PI) * 65536.0;
    // atan2 returns -pi to pi, while the call returns 0 to 0xFFFF. Adding a turn and taking the
    // remainder maps -90 degrees from -16384 to 49152, which is 0xC000.
    double diff = static_cast<double>(g_cpu.R[0]) - std::fmod(expected + 65536.0, 65536.0);
    // Angles close to 0 may differ by almost a whole turn although they are neighbours. A result
    // of 2 against an expected 65530 gives -65528, and adding 65536 turns that into the true
    // distance of 8.
    if (diff > 32768) diff -= 65536;
    if (diff < -32768) diff += 65536;
    EXPECT_LE(std::fabs(diff), 16.0) << deg << " degrees: got " << g_cpu.R[0];
    EXPECT_LE(g_cpu.R[0], 0xFFFFu);
    EXPECT_EQ(g_cpu.R[3], 0x170u);
  }
  // Extremes neither trap nor overflow.
  for (const auto& p : {std::pair{INT32_MIN, 1}, std::pair{1, INT32_MIN}, std::pair{INT32_MIN, INT32_MIN},
                        std::pair{INT32_MAX, INT32_MIN}, std::pair{-1, INT32_MIN}}) {
    set_regs(static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second), 0, 0);
    EXPECT_GT(call(10), 0);
    EXPECT_LE(g_cpu.R[0], 0xFFFFu);
  }
}

TEST_F(HleBiosTest, CpuSetAndCpuFastSetWidths) {
  std::vector<uint8_t> pattern(64);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x10 + i);
  const uint32_t dst = kSrc + 0x1000;
  // In the control word, bits 0 to 20 are the unit count, bit 24 selects a fill and bit 26 words
  // instead of halfwords. The costs come to 10 + 2 per unit. Call 12 moves words and rounds the
  // count up to a multiple of 8, so a count of 9 writes 16 words, which is 64 bytes at a cost of
  // 42.
  const struct {
    uint32_t number;
    uint32_t control;
    uint32_t bytes;  // bytes written at dst
    bool fill;
    uint32_t unit;
    int64_t cost;
  } cases[] = {
      {11, (1u << 24) | (1u << 26) | 4, 16, true, 4, 18},
      {11, 4, 8, false, 2, 18},
      {11, (1u << 26) | 3, 12, false, 4, 16},
      {11, (1u << 24) | 5, 10, true, 2, 20},
      {11, 0, 0, false, 2, 10},
      {11, (1u << 21) | (1u << 25) | (1u << 30) | (1u << 26) | 2, 8, false, 4, 14},  // count: bits 0-20
      {12, 1, 32, false, 4, 26},
      {12, 8, 32, false, 4, 26},
      {12, 9, 64, false, 4, 42},
      {12, (1u << 24) | 3, 32, true, 4, 26},
      {12, 0, 0, false, 4, 10},
  };
  for (const auto& c : cases) {
    // The marker 0xEE does not occur in the pattern, whose bytes run from 0x10 to 0x4F. Unwritten
    // destination bytes therefore stand out. The pattern has to be written after this, as the
    // cleared range covers the source too.
    std::memset(bus_->ewram, 0xEE, 0x2000);
    poke(kSrc, pattern);
    set_regs(kSrc, dst, c.control, 0x77);
    EXPECT_EQ(call(c.number), c.cost) << c.number << " " << std::hex << c.control;
    const std::vector<uint8_t> out = peek(dst, c.bytes + 8);
    // A fill repeats the first unit of the source, so the expected byte index wraps at the unit
    // size: a halfword fill alternates between pattern[0] and pattern[1].
    for (uint32_t i = 0; i < c.bytes; ++i)
      ASSERT_EQ(out[i], pattern[c.fill ? i % c.unit : i]) << c.number << " " << std::hex << c.control << " byte " << i;
    // The eight bytes after the expected end must keep the marker, which catches a count rounded
    // up too far or a word written in place of a halfword.
    for (uint32_t i = c.bytes; i < c.bytes + 8; ++i)
      ASSERT_EQ(out[i], 0xEE) << "past the end, control " << std::hex << c.control;
    EXPECT_EQ(g_cpu.R[0], kSrc);
    EXPECT_EQ(g_cpu.R[1], dst);
    EXPECT_EQ(g_cpu.R[2], c.control);
  }
}

TEST_F(HleBiosTest, ChecksumAndSoundBias) {
  // No arguments are set first; the answer is a set of fixed register values.
  EXPECT_EQ(call(13), 45);
  EXPECT_EQ(g_cpu.R[0], 0xBAAE187Fu);
  EXPECT_EQ(g_cpu.R[1], 1u);
  EXPECT_EQ(g_cpu.R[3], 0x4000u);

  set_regs(5, 6, 7);
  EXPECT_EQ(call(25), 45);
  // The mask keeps the level bits of the sound bias register and leaves the upper bits out of the
  // comparison. R0 = 5 must give the level 0x200 and R0 = 0 the level 0, and the argument itself
  // is preserved.
  EXPECT_EQ(peek16(0x04000088) & 0x3FF, 0x200);
  EXPECT_EQ(g_cpu.R[0], 5u);
  set_regs(0, 6, 7);
  EXPECT_EQ(call(25), 45);
  EXPECT_EQ(peek16(0x04000088) & 0x3FF, 0);
}

TEST_F(HleBiosTest, BitUnPackWidths) {
  const uint32_t info = kSrc + 0x100;
  const uint32_t dst = kSrc + 0x200;
  // Source units are taken from the low bits up: 0xB1 is read as 1,0,0,0,1,1,0,1, which widened to
  // 4 bits gives 0x10110001. The offset is added to non-zero units, so offset 2 turns each 1 into
  // 3 and leaves zeros alone (0x30330003). With bit 31 of the offset word set, zeros get it too,
  // giving 0x32332223.
  const struct {
    std::vector<uint8_t> src;
    uint8_t sw, dw;
    uint32_t offset;
    std::vector<uint32_t> words;  // empty for a refused record
    bool refused;
  } cases[] = {
      {{0xB1}, 1, 4, 0, {0x10110001u}, false},
      {{0xB1}, 1, 4, 2, {0x30330003u}, false},
      {{0xB1}, 1, 4, 0x80000002u, {0x32332223u}, false},
      {{0xE4, 0x1B}, 2, 8, 0, {0x03020100u, 0x00010203u}, false},
      {{0x05, 0x00}, 8, 32, 0x10, {0x15u, 0u}, false},
      {{0x21, 0x43}, 4, 16, 0, {0x00020001u, 0x00040003u}, false},
      {{0xFF}, 1, 1, 0, {}, false},  // 8 bits: no full word
      {{0x12}, 4, 8, 0, {}, false},
      {{0x01}, 3, 8, 0, {}, true},
      {{0x01}, 16, 32, 0, {}, true},
      {{0x01}, 8, 3, 0, {}, true},
      {{0x01}, 8, 64, 0, {}, true},
      {{0x01}, 0, 8, 0, {}, true},
  };
  for (const auto& c : cases) {
    std::memset(bus_->ewram, 0xEE, 0x400);
    poke(kSrc, c.src);
    // Layout of the information record: a halfword with the source length in bytes, one byte for
    // each of the two widths, then the offset word with its flag in bit 31.
    poke16(info, static_cast<uint16_t>(c.src.size()));
    poke(info + 2, {c.sw, c.dw});
    poke32(info + 4, c.offset);
    set_regs(kSrc, dst, info, 0x99);
    // The cost is 45 whether the record is accepted or refused, so a refusal can be seen only from
    // the registers and the memory.
    EXPECT_EQ(call(16), 45);
    const std::string what = std::to_string(c.sw) + "->" + std::to_string(c.dw);
    if (c.refused) {
      EXPECT_EQ(g_cpu.R[0], kSrc) << what;
      EXPECT_EQ(g_cpu.R[1], dst) << what;
      EXPECT_EQ(peek32(dst), 0xEEEEEEEEu) << what;
      continue;
    }
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(peek32(dst + 4 * static_cast<uint32_t>(i)), c.words[i]) << what << " word " << i;
    // Output goes out in whole words. Bits that do not fill a word are dropped, so the word after
    // the last full one keeps the marker; for the 1 to 1 case that is already the first word. R1
    // advances by the words written, while R0 moves past the whole source.
    EXPECT_EQ(peek32(dst + 4 * static_cast<uint32_t>(c.words.size())), 0xEEEEEEEEu) << what;
    EXPECT_EQ(g_cpu.R[0], kSrc + c.src.size()) << what;
    EXPECT_EQ(g_cpu.R[1], dst + 4 * c.words.size()) << what;
  }
}

TEST_F(HleBiosTest, ObjAffineSet) {
  const uint32_t dst = kSrc + 0x400;
  // The results follow pa = sx * cos, pb = -sx * sin, pc = sy * sin, pd = sy * cos in 8.8 fixed
  // point. At 0x4000, a quarter turn, the cosine is 0 and the sine 1, so sx = 0x100 and sy = 0x200
  // give pb = -0x100 (0xFF00) and pc = 0x200.
  const struct {
    int16_t sx, sy;
    uint16_t angle;
    uint16_t pa, pb, pc, pd;
  } cases[] = {
      {0x100, 0x100, 0x0000, 0x0100, 0x0000, 0x0000, 0x0100},
      {0x100, 0x200, 0x4000, 0x0000, 0xFF00, 0x0200, 0x0000},
      {0x100, 0x200, 0x40FF, 0x0000, 0xFF00, 0x0200, 0x0000},  // low byte of the angle ignored
      {0x200, 0x100, 0x8000, 0xFE00, 0x0000, 0x0000, 0xFF00},
      {-0x100, 0x100, 0x0000, 0xFF00, 0x0000, 0x0000, 0x0100},
  };
  // R3 is the distance in bytes between the four parameters. A stride of 2 packs them together,
  // and 8 matches object memory, where they are spread over the attribute entries.
  for (uint32_t stride : {2u, 8u}) {
    std::memset(bus_->ewram, 0, 0x800);
    uint32_t src = kSrc;
    for (const auto& c : cases) {
      poke16(src, static_cast<uint16_t>(c.sx));
      poke16(src + 2, static_cast<uint16_t>(c.sy));
      poke16(src + 4, c.angle);
      // The three halfwords take 6 bytes, but source entries lie 8 apart.
      src += 8;
    }
    const uint32_t n = sizeof(cases) / sizeof(cases[0]);
    set_regs(kSrc, dst, n, stride);
    EXPECT_EQ(call(15), 40 * n + 10);
    for (uint32_t i = 0; i < n; ++i) {
      // One entry takes four parameters of one stride each, so entry i starts at 4 * stride * i:
      // every 8 bytes when packed, every 32 at stride 8.
      const uint32_t d = dst + 4 * stride * i;
      EXPECT_EQ(peek16(d), cases[i].pa) << "stride " << stride << " entry " << i;
      EXPECT_EQ(peek16(d + stride), cases[i].pb) << "stride " << stride << " entry " << i;
      EXPECT_EQ(peek16(d + 2 * stride), cases[i].pc) << "stride " << stride << " entry " << i;
      EXPECT_EQ(peek16(d + 3 * stride), cases[i].pd) << "stride " << stride << " entry " << i;
    }
  }
}

TEST_F(HleBiosTest, AffineCountsAtOrBelowZeroChargeTen) {
  const uint32_t dst = kSrc + 0x400;
  for (uint32_t number : {14u, 15u}) {
    // The count is signed: 0xFFFFFFFF means -1, not four billion entries. Such a count leaves just
    // the base cost of 10, without the 60 or 40 cycles per entry of calls 14 and 15, and nothing
    // may be written.
    for (uint32_t count : {0u, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFF0u}) {
      std::memset(bus_->ewram, 0xEE, 0x800);
      poke16(kSrc + 12, 0x100);
      set_regs(kSrc, dst, count, 2);
      EXPECT_EQ(call(number), 10) << number << " count " << std::hex << count;
      EXPECT_EQ(peek32(dst), 0xEEEEEEEEu);
    }
  }
}

TEST_F(HleBiosTest, BgAffineSet) {
  const uint32_t dst = kSrc + 0x400;
  // One source entry. The fields take 18 bytes but entries lie 20 apart, so they are written one
  // by one at their offsets rather than copied as a block.
  struct Entry {
    int32_t ox, oy;
    int16_t cx, cy, sx, sy;
    uint16_t angle;
  };
  const Entry entries[] = {
      {0x1000, 0x2000, 8, 4, 0x100, 0x200, 0x0000},
      {0x1000, 0x2000, 8, 4, 0x100, 0x100, 0x4000},
      // (ox/256 - cx) * 256 leaves the int32 range: saturated.
      {INT32_MAX, 0, -32768, 0, 0x100, 0x100, 0x0000},
      {INT32_MIN, 0, 32767, 0, 0x100, 0x100, 0x0000},
  };
  uint32_t src = kSrc;
  for (const Entry& e : entries) {
    poke32(src, static_cast<uint32_t>(e.ox));
    poke32(src + 4, static_cast<uint32_t>(e.oy));
    poke16(src + 8, static_cast<uint16_t>(e.cx));
    poke16(src + 10, static_cast<uint16_t>(e.cy));
    poke16(src + 12, static_cast<uint16_t>(e.sx));
    poke16(src + 14, static_cast<uint16_t>(e.sy));
    poke16(src + 16, e.angle);
    src += 20;
  }
  set_regs(kSrc, dst, 4);
  EXPECT_EQ(call(14), 60 * 4 + 10);
  // The start point is the origin minus the matrix applied to the centre, with 8 fractional bits.
  // In the first entry x = 16 - 1 * 8 = 8, stored as 2048, and y = 32 - 2 * 4 = 24, stored as
  // 6144.
  const struct {
    uint16_t pa, pb, pc, pd;
    uint32_t x, y;
  } expected[] = {
      {0x100, 0, 0, 0x200, 2048, 6144},
      // rotated a quarter: pa = pd = 0, pb = -1, pc = 1; x = 16 - (-4) , y = 32 - 8
      {0, 0xFF00, 0x100, 0, 20 * 256, 24 * 256},
      {0x100, 0, 0, 0x100, 0x7FFFFFFFu, 0},
      {0x100, 0, 0, 0x100, 0x80000000u, 0},
  };
  for (uint32_t i = 0; i < 4; ++i) {
    // An output entry is 16 bytes: four halfword parameters, then the two words of the start
    // point.
    const uint32_t d = dst + 16 * i;
    EXPECT_EQ(peek16(d), expected[i].pa) << i;
    EXPECT_EQ(peek16(d + 2), expected[i].pb) << i;
    EXPECT_EQ(peek16(d + 4), expected[i].pc) << i;
    EXPECT_EQ(peek16(d + 6), expected[i].pd) << i;
    EXPECT_EQ(peek32(d + 8), expected[i].x) << i;
    EXPECT_EQ(peek32(d + 12), expected[i].y) << i;
  }
}

TEST_F(HleBiosTest, MidiKey2Freq) {
  // The base frequency is read from offset 4 of the structure that R0 points to. It is the result
  // for key 180 with fine 0, and 12 keys up or down double or halve it, so 168 gives 0x00200000
  // and 156 gives 0x00100000.
  poke32(kSrc + 4, 0x00400000u);
  const struct {
    uint32_t key, fine, freq;
  } cases[] = {
      {180, 0, 0x00400000u},
      {168, 0, 0x00200000u},
      {192, 0, 0x00800000u},
      {156, 0, 0x00100000u},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu},  // divides by 2^-huge = 0: saturated
  };
  for (const auto& c : cases) {
    set_regs(kSrc, c.key, c.fine);
    EXPECT_EQ(call(31), 45);
    EXPECT_EQ(g_cpu.R[0], c.freq) << c.key;
  }
  // The fine value counts in 1/256 of a key: 180 - 174 - 128/256 = 5.5. The result is truncated to
  // an integer, hence a small tolerance instead of an exact value.
  set_regs(kSrc, 174, 128);  // 5.5 semitones below the base frequency
  call(31);
  EXPECT_NEAR(static_cast<double>(g_cpu.R[0]), 0x400000 / std::pow(2.0, 5.5 / 12.0), 2.0);
}

TEST_F(HleBiosTest, BootSkipBios) {
  g_cpu.cpsr = 0xD3;
  // Every register and bank slot gets its own value beforehand. The checks below can then tell
  // state that the boot routine sets from state that it has to leave alone, such as r13_bank[1],
  // r14_bank[0] and spsr_bank[2].
  for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0xAAAA0000u + static_cast<uint32_t>(i);
  for (int s = 0; s < 6; ++s) {
    g_cpu.r13_bank[s] = 0x1000u + static_cast<uint32_t>(s);
    g_cpu.r14_bank[s] = 0x2000u + static_cast<uint32_t>(s);
    g_cpu.spsr_bank[s] = 0x3000u + static_cast<uint32_t>(s);
  }
  poke32(0x03007FFC, 0xDEADBEEFu);
  poke32(0x04000020, 0x12345678u);  // BG2PA/PB left over
  poke32(0x04000038, 0x00001000u);  // BG3X
  runtime_boot_skip_bios(0x08000000u);
  for (int i = 0; i <= 12; ++i) EXPECT_EQ(g_cpu.R[i], 0u) << i;
  // The current mode is system mode (0x1F), which shares its stack pointer with user mode, so R13
  // and bank slot 0 must agree. Slots 2 and 3 are the IRQ and supervisor stacks, each with its own
  // top.
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
  EXPECT_EQ(g_cpu.R[14], 0u);
  EXPECT_EQ(g_cpu.R[15], 0x08000000u);
  EXPECT_EQ(g_cpu.cpsr, 0x1Fu);
  EXPECT_EQ(g_cpu.r13_bank[0], 0x03007F00u);
  EXPECT_EQ(g_cpu.r13_bank[2], 0x03007FA0u);
  EXPECT_EQ(g_cpu.r13_bank[3], 0x03007FE0u);
  EXPECT_EQ(g_cpu.r14_bank[2], 0u);
  EXPECT_EQ(g_cpu.r14_bank[3], 0u);
  EXPECT_EQ(g_cpu.r13_bank[1], 0x1001u);
  EXPECT_EQ(g_cpu.r14_bank[0], 0x2000u);
  EXPECT_EQ(g_cpu.spsr_bank[2], 0x3002u);
  // This word holds the address of the game's interrupt handler, so a stale value must not survive
  // the boot.
  EXPECT_EQ(peek32(0x03007FFC), 0u);
  // The affine matrices of both backgrounds must come out as identity: 0x0100 is 1.0 in 8.8 at the
  // pa and pd offsets, with 0 between them. The stored values are read directly because these
  // registers are write-only on the hardware and cannot be read back over the bus.
  struct {
    uint32_t offset, value;
  } io[] = {{0x000, 0x0080}, {0x020, 0x0100}, {0x022, 0}, {0x024, 0}, {0x026, 0x0100}, {0x030, 0x0100},
            {0x032, 0},      {0x034, 0},      {0x036, 0x0100}, {0x082, 0x000E}, {0x134, 0x8000}};
  for (const auto& r : io) EXPECT_EQ(bus_->io.stored_u16(r.offset), r.value) << std::hex << r.offset;
  EXPECT_EQ(bus_->io.stored_u32(0x038), 0u);
  // An IRQ entered from here runs on the IRQ stack.
  runtime_switch_mode(g_cpu.cpsr, 0x92);
  EXPECT_EQ(g_cpu.R[13], 0x03007FA0u);
}

// ---- Encoders of the BIOS compression formats ----

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Greedy LZ77; min_disp 2 keeps video-memory copies off the unwritten odd byte.
std::vector<uint8_t> lz77_encode(const std::vector<uint8_t>& in, size_t min_disp) {
  std::vector<uint8_t> out;
  put32(out, 0x10u | static_cast<uint32_t>(in.size()) << 8);
  size_t i = 0;
  while (i < in.size()) {
    // The flag byte comes before its items but is known only after them, so its place is reserved
    // and bits are set by index. An index stays valid when the vector grows, unlike a pointer.
    const size_t flag_at = out.size();
    out.push_back(0);
    for (int bit = 7; bit >= 0 && i < in.size(); --bit) {
      size_t best_len = 0, best_disp = 0;
      for (size_t disp = min_disp; disp <= 4096 && disp <= i; ++disp) {
        size_t len = 0;
        while (len < 18 && i + len < in.size() && in[i + len] == in[i + len - disp]) ++len;
        // The strict comparison keeps the nearest of several matches of equal length. A match may
        // reach past i into its own output, as in a run of one byte at distance 1, which works
        // because the decoder copies from what it has just written.
        if (len > best_len) {
          best_len = len;
          best_disp = disp;
        }
      }
      // A copy takes two bytes, so it pays from length 3 on. That is why the format stores length
      // - 3 in 4 bits (3 to 18) and distance - 1 in 12 bits (1 to 4096).
      if (best_len >= 3) {
        out[flag_at] |= static_cast<uint8_t>(1u << bit);
        out.push_back(static_cast<uint8_t>(((best_len - 3) << 4) | ((best_disp - 1) >> 8)));
        out.push_back(static_cast<uint8_t>((best_disp - 1) & 0xFF));
        i += best_len;
      } else {
        out.push_back(in[i++]);
      }
    }
  }
  return out;
}

// The flag byte has bit 7 set for a run, with length - 3 below it (3 to 130), or clear for
// literals, with length - 1 (1 to 128). Runs shorter than 3 would gain nothing and go into the
// literals.
std::vector<uint8_t> rl_encode(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  put32(out, 0x30u | static_cast<uint32_t>(in.size()) << 8);
  auto run_at = [&](size_t j) {
    size_t n = 1;
    while (n < 130 && j + n < in.size() && in[j + n] == in[j]) ++n;
    return n;
  };
  size_t i = 0;
  while (i < in.size()) {
    const size_t run = run_at(i);
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(0x80 | (run - 3)));
      out.push_back(in[i]);
      i += run;
      continue;
    }
    // Collects literals until a run of 3 or more begins. The run at i is already known to be
    // shorter, so at least one byte is taken; j - i - 1 cannot fall below 0 and the outer loop
    // always moves on.
    size_t j = i;
    while (j < in.size() && j - i < 128 && run_at(j) < 3) ++j;
    out.push_back(static_cast<uint8_t>(j - i - 1));
    out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(j));
    i = j;
  }
  return out;
}

// Stores each value as its difference from the one before, starting from 0, so the first goes out
// unchanged. Differences wrap: 0x05 after 0x10 is stored as 0xF5. With halfwords the input length
// must be even, since a last odd byte would count in the header but not be written.
std::vector<uint8_t> diff_encode(const std::vector<uint8_t>& in, bool halfwords) {
  std::vector<uint8_t> out;
  put32(out, (halfwords ? 0x82u : 0x81u) | static_cast<uint32_t>(in.size()) << 8);
  if (!halfwords) {
    uint8_t prev = 0;
    for (uint8_t b : in) {
      out.push_back(static_cast<uint8_t>(b - prev));
      prev = b;
    }
  } else {
    uint16_t prev = 0;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
      const uint16_t v = static_cast<uint16_t>(in[i] | in[i + 1] << 8);
      const uint16_t d = static_cast<uint16_t>(v - prev);
      out.push_back(static_cast<uint8_t>(d));
      out.push_back(static_cast<uint8_t>(d >> 8));
      prev = v;
    }
  }
  return out;
}

// Huffman with 4- or 8-bit symbols; the tree is laid out breadth first.
std::vector<uint8_t> huffman_encode(const std::vector<uint8_t>& in, uint32_t width) {
  std::vector<uint32_t> symbols;
  for (uint8_t b : in) {
    if (width == 8) {
      symbols.push_back(b);
    } else {
      // The low nibble goes first, as the decoder fills its output from the low bits up.
      symbols.push_back(b & 0xFu);
      symbols.push_back(b >> 4);
    }
  }
  struct Node {
    int left = -1, right = -1;
    uint32_t symbol = 0;
    // Inner nodes always get two children, so testing one side is enough.
    bool leaf() const { return left < 0; }
  };
  std::vector<Node> nodes;
  std::map<uint32_t, uint64_t> freq;
  for (uint32_t s : symbols) ++freq[s];
  // With a single distinct symbol the root would be a leaf with an empty code, which the table
  // cannot express. A second symbol with count 1 gives the root two children; the mask keeps it in
  // range, so 15 at width 4 gets 0 as its partner.
  if (freq.size() == 1) freq[(freq.begin()->first + 1) & ((1u << width) - 1)] = 1;
  using Item = std::pair<uint64_t, int>;
  // Ordered with the smallest count on top, and equal counts by node index, which makes the tree
  // the same for the same input.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
  for (const auto& [s, f] : freq) {
    nodes.push_back(Node{-1, -1, s});
    pq.push({f, static_cast<int>(nodes.size()) - 1});
  }
  while (pq.size() > 1) {
    const Item a = pq.top();
    pq.pop();
    const Item b = pq.top();
    pq.pop();
    nodes.push_back(Node{a.second, b.second, 0});
    pq.push({a.first + b.first, static_cast<int>(nodes.size()) - 1});
  }
  const int root = pq.top().second;

  std::map<uint32_t, std::string> codes;
  // Each entry carries a node and the path to it: 0 for left, 1 for right. The decoder must walk
  // the same way for the codes to match the table.
  std::vector<std::pair<int, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [n, code] = stack.back();
    stack.pop_back();
    if (nodes[n].leaf()) {
      codes[nodes[n].symbol] = code;
    } else {
      stack.push_back({nodes[n].left, code + "0"});
      stack.push_back({nodes[n].right, code + "1"});
    }
  }

  // Table bytes from src + 4: [size byte][root][pairs...].
  std::vector<uint8_t> table(2, 0);
  // Holds inner nodes with their byte position in the table, the root being at 1. Leaves are
  // written straight into their pair and are not queued. Going breadth first keeps a node close to
  // its children, which the 6-bit offset requires.
  std::deque<std::pair<int, size_t>> queue{{root, 1}};
  while (!queue.empty()) {
    auto [n, pos] = queue.front();
    queue.pop_front();
    const size_t pair = table.size() / 2;
    table.resize(table.size() + 2);
    // The decoder finds the children at (pos & ~1) + 2 * offset + 2. For the root, pos is 1 and
    // its pair is number 1, so the offset is 1 - 0 - 1 = 0 and the address is 2. The offset shares
    // its byte with two leaf flags, hence the limit of 63.
    const size_t offset = pair - (pos >> 1) - 1;
    EXPECT_LE(offset, 63u);
    uint8_t node_byte = static_cast<uint8_t>(offset);
    const Node& nd = nodes[n];
    if (nodes[nd.left].leaf()) {
      // Bit 7 says that the left child is a leaf, so its byte is the symbol itself; bit 6 says the
      // same for the right child.
      node_byte |= 0x80;
      table[2 * pair] = static_cast<uint8_t>(nodes[nd.left].symbol);
    } else {
      queue.push_back({nd.left, 2 * pair});
    }
    if (nodes[nd.right].leaf()) {
      node_byte |= 0x40;
      table[2 * pair + 1] = static_cast<uint8_t>(nodes[nd.right].symbol);
    } else {
      queue.push_back({nd.right, 2 * pair + 1});
    }
    table[pos] = node_byte;
  }
  size_t pairs = table.size() / 2 - 1;
  if (pairs % 2 == 0) {  // keeps the bit stream word-aligned
    table.resize(table.size() + 2);
    ++pairs;
  }
  // The table is (size byte + 1) * 2 bytes long, so an odd count makes it a multiple of 4. Three
  // symbols need two pairs, which become three, and 8 bytes in all. At most 256 symbols means at
  // most 255 pairs, so the count fits in the byte.
  table[0] = static_cast<uint8_t>(pairs);

  std::vector<uint8_t> out;
  put32(out, 0x20u | width | static_cast<uint32_t>(in.size()) << 8);
  out.insert(out.end(), table.begin(), table.end());
  uint32_t word = 0;
  int bits = 0;
  for (uint32_t s : symbols) {
    for (char ch : codes[s]) {
      // Codes fill a word from bit 31 down, and the full word is then stored low byte first.
      word = word << 1 | (ch == '1' ? 1u : 0u);
      if (++bits == 32) {
        put32(out, word);
        word = 0;
        bits = 0;
      }
    }
  }
  // The last word is moved up so that its first code bit sits at bit 31. bits is between 1 and 31
  // here, so the shift stays within the word.
  if (bits > 0) put32(out, word << (32 - bits));
  return out;
}

// Mixes repeated words, long runs and small random bytes, so that every encoder finds both matches
// and literals to write. The sequence of mt19937 is fixed by the C++ standard and is used without
// a distribution, so one seed gives the same data everywhere.
std::vector<uint8_t> sample_data(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  const char* words[] = {"tile", "map ", "sprite", "\0\0\0\0", "AAAAAAAAAAAA", "pal"};
  while (out.size() < n) {
    if (rng() % 4 == 0) {
      out.push_back(static_cast<uint8_t>(rng() % 16));
    } else {
      const char* w = words[rng() % 6];
      // strlen would report 0 for the entry made of zero bytes, so its length is given explicitly.
      const size_t len = (w[0] == '\0') ? 4 : std::strlen(w);
      out.insert(out.end(), w, w + len);
    }
  }
  out.resize(n);
  return out;
}

TEST_F(HleBiosTest, DecompressorsRoundTrip) {
  enum Format { kLz77, kRl, kHuff4, kHuff8, kDiff8, kDiff16 };
  const struct {
    const char* what;
    uint32_t number;
    Format format;
    bool vram;
  } cases[] = {
      {"LZ77 WRAM", 17, kLz77, false},         {"LZ77 VRAM", 18, kLz77, true},
      {"Huffman 4", 19, kHuff4, false},        {"Huffman 8", 19, kHuff8, false},
      {"RL WRAM", 20, kRl, false},             {"RL VRAM", 21, kRl, true},
      {"Diff8 WRAM", 22, kDiff8, false},       {"Diff8 VRAM", 23, kDiff8, true},
      {"Diff16", 24, kDiff16, false},
  };
  for (const auto& c : cases) {
    // All sizes are multiples of 4, so the output ends on a word boundary and the end address in
    // R1 is exactly dst + size. Padding of other sizes is tested on its own below.
    for (size_t size : {4u, 64u, 1024u, 4000u}) {
      SCOPED_TRACE(std::string(c.what) + " size " + std::to_string(size));
      const std::vector<uint8_t> data = sample_data(size, static_cast<uint32_t>(size + c.number));
      std::vector<uint8_t> packed;
      switch (c.format) {
        // The halfword-wide variant must not be given a distance of 1: the byte just decoded may
        // still be waiting for its partner and would be read back stale.
        case kLz77: packed = lz77_encode(data, c.vram ? 2 : 1); break;
        case kRl: packed = rl_encode(data); break;
        case kHuff4: packed = huffman_encode(data, 4); break;
        case kHuff8: packed = huffman_encode(data, 8); break;
        case kDiff8: packed = diff_encode(data, false); break;
        case kDiff16: packed = diff_encode(data, true); break;
      }
      std::memset(bus_->ewram, 0, 0x30000);
      std::memset(bus_->vram, 0, 0x10000);
      poke(kSrc, packed);
      const uint32_t dst = c.vram ? kVramOut : kWramOut;
      set_regs(kSrc, dst, 0x1234, 0x5678);
      const int64_t cost = call(c.number);
      if (c.format == kLz77) {
        EXPECT_GT(cost, 20);
      } else {
        EXPECT_EQ(cost, 45);
      }
      ASSERT_EQ(peek(dst, data.size()), data);
      EXPECT_EQ(peek32(dst + static_cast<uint32_t>(data.size())), 0u) << "wrote past the end";
      // R0 must end just past the packed data, which shows that the decoder has consumed the whole
      // stream and no more.
      EXPECT_EQ(g_cpu.R[0], kSrc + packed.size());
      EXPECT_EQ(g_cpu.R[1], dst + data.size());
      if (c.format == kLz77) {
        EXPECT_EQ(g_cpu.R[3], 0u);
      }
    }
  }
}

TEST_F(HleBiosTest, Lz77CostsAndLongCopyPastTheEnd) {
  // Three literals, then a copy of 3 from 3 back.
  const std::vector<uint8_t> small = {0x10, 6, 0, 0, 0x10, 'a', 'b', 'c', 0x00, 0x02};
  for (const auto& [number, cost] : {std::pair{17u, 20 + 14 + 4 * 32 + 10 * 3},
                                     std::pair{18u, 20 + 14 + 4 * 32 + 14 * 3}}) {
    poke(kSrc, small);
    const uint32_t dst = number == 17 ? kWramOut : kVramOut;
    set_regs(kSrc, dst);
    EXPECT_EQ(call(number), cost) << number;
    EXPECT_EQ(peek(dst, 6), (std::vector<uint8_t>{'a', 'b', 'c', 'a', 'b', 'c'}));
  }

  // Declared size 4, but the copy of 18 is written out in full.
  std::memset(bus_->ewram + 0x20000, 0xEE, 64);
  // Flag 0x40 marks the second item as a copy. 0xF0 0x00 means length 15 + 3 = 18 at distance 1,
  // so one literal and 18 copies give 19 bytes. The size is not checked inside a copy, and R1 ends
  // 19 bytes on rather than 4.
  poke(kSrc, {0x10, 4, 0, 0, 0x40, 'z', 0xF0, 0x00});
  set_regs(kSrc, kWramOut);
  EXPECT_EQ(call(17), 20 + 14 + 2 * 32 + 10 * 18);
  std::vector<uint8_t> expected(19, 'z');
  expected.push_back(0xEE);
  EXPECT_EQ(peek(kWramOut, 20), expected);
  EXPECT_EQ(g_cpu.R[0], kSrc + 8);
  EXPECT_EQ(g_cpu.R[1], kWramOut + 19);
}

TEST_F(HleBiosTest, HuffmanRefusesWidthsThatDoNotDivide32) {
  // The low four bits of the header byte carry the symbol width. Width 1 is refused as well,
  // although it divides 32.
  for (uint32_t width : {1u, 3u, 5u, 6u, 7u, 9u, 15u}) {
    poke(kSrc, {static_cast<uint8_t>(0x20 | width), 8, 0, 0, 1, 0xC0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF});
    bus_->write_u32(kWramOut, 0xEEEEEEEEu);
    // The source pointer is deliberately misaligned by one: a refusal must hand it back exactly as
    // passed, not rounded down to a word.
    set_regs(kSrc + 1, kWramOut, 7);
    EXPECT_EQ(call(19), 45) << width;
    EXPECT_EQ(g_cpu.R[0], kSrc + 1) << width;
    EXPECT_EQ(g_cpu.R[1], kWramOut) << width;
    EXPECT_EQ(peek32(kWramOut), 0xEEEEEEEEu) << width;
  }
}

TEST_F(HleBiosTest, RunLengthPadding) {
  // Five bytes: three zero bytes of padding follow in WRAM.
  const std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> packed = rl_encode(five);
  // The marker separates padding, which is written as zeros, from bytes that are never written.
  std::memset(bus_->ewram + 0x20000, 0xEE, 16);
  poke(kSrc, packed);
  set_regs(kSrc, kWramOut);
  EXPECT_EQ(call(20), 45);
  EXPECT_EQ(peek(kWramOut, 9), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0xEE}));
  EXPECT_EQ(g_cpu.R[1], kWramOut + 8);

  // In VRAM the odd fifth byte is dropped and one zero halfword pads to 8 bytes.
  for (int i = 0; i < 16; ++i) bus_->vram[i] = 0xEE;
  set_regs(kSrc, kVramOut);
  EXPECT_EQ(call(21), 45);
  EXPECT_EQ(peek(kVramOut, 10), (std::vector<uint8_t>{1, 2, 3, 4, 0xEE, 0xEE, 0, 0, 0xEE, 0xEE}));
  EXPECT_EQ(g_cpu.R[1], kVramOut + 8);
  EXPECT_EQ(g_cpu.R[0], kSrc + packed.size());
}

TEST_F(HleBiosTest, SwiEntryUsesHighLevelCallsOnlyWhereImplemented) {
  runtime_set_bios_backend(1);
  g_cpu.cpsr = 0x3F;  // SYS, Thumb
  g_cpu.R[15] = 0x08000102u;
  set_regs(7, static_cast<uint32_t>(-2));
  // A return of 0 means the call is finished: the result is in the registers and mode and flags
  // are unchanged. A return of 1 means the caller must go on inside the BIOS, with the CPU in
  // supervisor mode (0x13) at the SWI vector, address 8.
  EXPECT_EQ(runtime_swi_enter(6), 0);
  EXPECT_EQ(g_cpu.R[0], static_cast<uint32_t>(-3));
  EXPECT_EQ(g_cpu.cpsr, 0x3Fu);
  for (uint32_t n : {26u, 30u, 32u}) {
    g_cpu.cpsr = 0x3F;
    g_cpu.R[15] = 0x08000102u;
    EXPECT_EQ(runtime_swi_enter(n), 1) << n;
    EXPECT_EQ(g_cpu.cpsr & 0x1F, 0x13u) << n;
    EXPECT_EQ(g_cpu.R[15], 8u) << n;
  }
}

#ifdef TESSEL_HAVE_GEN_TEST_BIOS
// The same divisions through the recompiled test BIOS and through the high-level calls. The
// test BIOS answers a zero divisor its own way.
TEST(HleBiosAgainstTestBios, DivisionsLeaveTheSameResults) {
  codegen_test::Machine m;
  if (!m.load("", true)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  m.bus().write_u32(0x02000000u, 0xEF060000u);  // ARM: SWI 0x060000
  m.bus().write_u16(0x02000010u, 0xDF06u);      // Thumb: SWI 6
  m.bus().write_u32(0x02000020u, 0xEF070000u);  // ARM: SWI 0x070000 (DivArm)
  const struct {
    int32_t num, den;
  } cases[] = {{7, -2}, {-7, 2}, {100, 7}, {-100, -7}, {0, 9}, {INT32_MIN, -1}, {INT32_MIN, 3},
               {INT32_MAX, -1}, {123456789, 1000}};
  // ret is the address after the SWI: 4 bytes on in ARM state, 2 in Thumb. The ARM form carries
  // the call number in bits 16 to 23 of its immediate, so call 6 is 0x060000, while Thumb passes 6
  // directly.
  const struct {
    const char* what;
    uint32_t cpsr, ret, imm;
    bool arm_order;  // DivArm takes the divisor in R0
  } entries[] = {{"ARM Div", 0x1F, 0x02000004u, 0x060000u, false},
                 {"Thumb Div", 0x3F, 0x02000012u, 0x06u, false},
                 {"ARM DivArm", 0x1F, 0x02000024u, 0x070000u, true}};
  for (const auto& e : entries) {
    for (const auto& c : cases) {
      // Indexed by the backend constant, so LLE and HLE have to stay 0 and 1.
      uint32_t results[2][3];
      for (uint32_t backend : {RUNTIME_BIOS_BACKEND_LLE, RUNTIME_BIOS_BACKEND_HLE}) {
        runtime_set_bios_backend(backend);
        g_cpu.cpsr = e.cpsr;
        g_cpu.R[15] = e.ret;
        g_cpu.R[0] = static_cast<uint32_t>(e.arm_order ? c.den : c.num);
        g_cpu.R[1] = static_cast<uint32_t>(e.arm_order ? c.num : c.den);
        // Without this reset, R3 would still hold the LLE result when the HLE run starts, and an
        // HLE call that forgot to write it would go unnoticed.
        g_cpu.R[3] = 0xCCCCCCCCu;
        runtime_tail_swi(e.imm);
        ASSERT_EQ(g_cpu.cpsr, e.cpsr) << e.what << " backend " << backend;
        ASSERT_EQ(g_cpu.R[15], e.ret) << e.what << " backend " << backend;
        results[backend][0] = g_cpu.R[0];
        results[backend][1] = g_cpu.R[1];
        results[backend][2] = g_cpu.R[3];
      }
      for (int r = 0; r < 3; ++r)
        EXPECT_EQ(results[1][r], results[0][r])
            << e.what << " " << c.num << " / " << c.den << ", register " << (r == 2 ? 3 : r);
    }
  }
  runtime_set_bios_backend(RUNTIME_BIOS_BACKEND_LLE);
}

// One SWI run through the recompiled test BIOS and through the high-level calls from the same
// state: every visible register, the stack pointers of every mode, and all memory outside the
// BIOS stacks (IWRAM from 0x03007E00) must come out the same.
class TestBiosComparison : public ::testing::Test {
 protected:
  struct Caller {
    const char* what;
    uint32_t cpsr, ret, imm;
  };
  // What a run leaves behind and what the next one starts from. I/O registers are not part of it.
  struct Outcome {
    CpuState cpu;
    std::vector<uint8_t> ewram, iwram, vram, palette, oam;
  };

  void SetUp() override {
    if (!m_.load("", true)) GTEST_SKIP() << "fixtures not built";
    m_.start(false);
    gba::GbaBus& b = m_.bus();
    std::mt19937 rng(0x7E55E1u);
    // Random contents make a missing or misplaced write visible. The first 0x1000 bytes of EWRAM
    // are left out because the SWI instructions go there.
    for (uint32_t i = 0x1000; i < 0x6000; ++i) b.ewram[i] = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < 0x1000; ++i) b.iwram[i] = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < 0x1000; ++i) b.vram[i] = static_cast<uint8_t>(rng());
    // Per SWI number n at 0x02000000 + 0x10 * k: the ARM SWI, then at +8 the Thumb SWI.
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t n = kNumbers[k];
      b.write_u32(0x02000000u + 0x10 * k, 0xEF000000u | n << 16);
      b.write_u16(0x02000008u + 0x10 * k, static_cast<uint16_t>(0xDF00u | n));
    }
    // Taken last, so the start state includes the random memory and the instructions.
    start_ = capture();
  }
  void TearDown() override { runtime_set_bios_backend(RUNTIME_BIOS_BACKEND_LLE); }

  // Builds the ARM and the Thumb caller for one call number, using the same address layout as
  // SetUp: return at +4 after the ARM instruction, at +0xA after the Thumb one at +8. number must
  // be in kNumbers, as the search stops only on a match.
  static std::vector<Caller> callers(uint32_t number) {
    uint32_t k = 0;
    while (kNumbers[k] != number) ++k;
    return {{"ARM caller", 0x1F, 0x02000004u + 0x10 * k, number << 16},
            {"Thumb caller", 0x3F, 0x0200000Au + 0x10 * k, number}};
  }

  Outcome capture() {
    gba::GbaBus& b = m_.bus();
    return Outcome{g_cpu,
                   {b.ewram, b.ewram + sizeof b.ewram},
                   {b.iwram, b.iwram + 0x7E00},
                   {b.vram, b.vram + sizeof b.vram},
                   {b.palette, b.palette + sizeof b.palette},
                   {b.oam, b.oam + sizeof b.oam}};
  }

  void restore(const Outcome& o) {
    gba::GbaBus& b = m_.bus();
    g_cpu = o.cpu;
    std::memcpy(b.ewram, o.ewram.data(), o.ewram.size());
    std::memcpy(b.iwram, o.iwram.data(), o.iwram.size());
    std::memcpy(b.vram, o.vram.data(), o.vram.size());
    std::memcpy(b.palette, o.palette.data(), o.palette.size());
    std::memcpy(b.oam, o.oam.data(), o.oam.size());
  }

  // Runs the SWI with backend from the start state and the registers r (R0-R12, R14).
  Outcome run(uint32_t backend, const Caller& c, const uint32_t (&r)[14]) {
    // Both backends must begin from identical memory and registers, or a difference could come
    // from the earlier run. R13 is not in r and keeps its value from the start state.
    restore(start_);
    runtime_set_bios_backend(backend);
    for (int i = 0; i < 13; ++i) g_cpu.R[i] = r[i];
    g_cpu.R[14] = r[13];
    g_cpu.cpsr = c.cpsr | 0xF0000000u;  // the caller's flags come back untouched
    g_cpu.R[15] = c.ret;
    runtime_tail_swi(c.imm);
    // A long routine may yield inside the BIOS (a device event falls due): resume it.
    for (int i = 0; i < 10000 && g_cpu.R[15] < 0x4000u; ++i) m_.step();
    EXPECT_EQ(g_cpu.R[15], c.ret) << c.what << ", backend " << backend;
    return capture();
  }

  // Reports the first difference and stops, since one misplaced copy could otherwise produce
  // thousands of failures. The values are converted to unsigned because a uint8_t would be printed
  // as a character.
  static void expect_same_bytes(const std::vector<uint8_t>& lle, const std::vector<uint8_t>& hle, uint32_t base,
                                const std::string& what) {
    ASSERT_EQ(lle.size(), hle.size());
    for (size_t i = 0; i < lle.size(); ++i) {
      if (lle[i] == hle[i]) continue;
      ADD_FAILURE() << what << ": first difference at 0x" << std::hex << base + i << ", test BIOS 0x"
                    << unsigned{lle[i]} << ", high-level 0x" << unsigned{hle[i]};
      return;
    }
  }

  // Runs LLE first, then HLE, and takes the LLE outcome as the reference. It is returned so that a
  // test can also check it against absolute expectations: what holds for one then holds for both
  // wherever the comparison passed.
  Outcome compare(const Caller& c, const uint32_t (&r)[14], const std::string& what) {
    const Outcome lle = run(RUNTIME_BIOS_BACKEND_LLE, c, r);
    const Outcome hle = run(RUNTIME_BIOS_BACKEND_HLE, c, r);
    const std::string where = what + ", " + c.what;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(hle.cpu.R[i], lle.cpu.R[i]) << where << ", R" << i;
    EXPECT_EQ(hle.cpu.cpsr, lle.cpu.cpsr) << where;
    for (int s = 0; s < 6; ++s) EXPECT_EQ(hle.cpu.r13_bank[s], lle.cpu.r13_bank[s]) << where << ", SP slot " << s;
    expect_same_bytes(lle.ewram, hle.ewram, 0x02000000u, where);
    expect_same_bytes(lle.iwram, hle.iwram, 0x03000000u, where);
    expect_same_bytes(lle.vram, hle.vram, 0x06000000u, where);
    expect_same_bytes(lle.palette, hle.palette, 0x05000000u, where);
    expect_same_bytes(lle.oam, hle.oam, 0x07000000u, where);
    return lle;
  }

  bool memory_untouched(const Outcome& o) const {
    return o.ewram == start_.ewram && o.iwram == start_.iwram && o.vram == start_.vram;
  }

  // The position in this array decides where SetUp puts the instructions and where callers()
  // expects them.
  static constexpr uint32_t kNumbers[4] = {6, 7, 11, 12};
  codegen_test::Machine m_;
  Outcome start_;
};

TEST_F(TestBiosComparison, DivisionsFromArmAndThumb) {
  const struct {
    uint32_t number;
    int32_t num, den;
  } cases[] = {{6, 7, -2},        {6, -7, 2},       {6, 100, 7},          {6, -100, -7}, {6, 0, 9},
               {6, INT32_MIN, -1}, {6, INT32_MIN, 3}, {6, INT32_MAX, -1}, {6, 123456789, 1000},
               {7, 7, -2},        {7, -100, 7},     {7, INT32_MIN, -1}};
  for (const auto& c : cases) {
    const uint32_t num = static_cast<uint32_t>(c.num), den = static_cast<uint32_t>(c.den);
    // One entry per register, R0 to R12 and then R14, with distinct values so that a swapped or
    // clobbered register shows up.
    const uint32_t r[14] = {c.number == 6 ? num : den, c.number == 6 ? den : num, 0x2222, 0x3333, 0x4444,
                            0x5555, 0x6666, 0x7777, 0x8888, 0x9999, 0xAAAA, 0xBBBB, 0xCCCC, 0x0800ABCDu};
    for (const Caller& caller : callers(c.number))
      compare(caller, r, "SWI " + std::to_string(c.number) + " " + std::to_string(c.num) + " / " +
                             std::to_string(c.den));
  }
}

TEST_F(TestBiosComparison, CpuSetAndCpuFastSetFromArmAndThumb) {
  constexpr uint32_t kFill = 1u << 24, kWords = 1u << 26;
  constexpr uint32_t kA = 0x02001000u, kB = 0x02003000u, kIw = 0x03000100u, kVr = 0x06000200u;
  // The addresses lie inside the randomly filled ranges, so source and destination differ before
  // the call. 0xFAE00000 sets the bits above the count except 24 and 26, which carry a meaning.
  // The overlapping cases depend on the order of loads and stores, for instance whether eight
  // words are read before any is written.
  const struct {
    const char* what;
    uint32_t number, src, dst, control;
  } cases[] = {
      {"word copy of nothing", 11, kA, kB, kWords | 0},
      {"word copy 1", 11, kA, kB, kWords | 1},
      {"word copy 7", 11, kA, kB, kWords | 7},
      {"word copy 8", 11, kA, kB, kWords | 8},
      {"word copy 9", 11, kA, kB, kWords | 9},
      {"word fill of nothing", 11, kA, kB, kWords | kFill | 0},
      {"word fill 1", 11, kA, kB, kWords | kFill | 1},
      {"word fill 7", 11, kA, kB, kWords | kFill | 7},
      {"word fill 8", 11, kA, kB, kWords | kFill | 8},
      {"word fill 9", 11, kA, kB, kWords | kFill | 9},
      {"halfword copy of nothing", 11, kA, kB, 0},
      {"halfword copy 1", 11, kA, kB, 1},
      {"halfword copy 7", 11, kA, kB, 7},
      {"halfword copy 9", 11, kA, kB, 9},
      {"halfword fill 1", 11, kA, kB, kFill | 1},
      {"halfword fill 9", 11, kA, kB, kFill | 9},
      {"halfword copy to video memory", 11, kA, kVr, 0x41},
      {"word copy IWRAM to EWRAM", 11, kIw, kB, kWords | 0x30},
      {"bits above the count ignored", 11, kA, kB, 0xFAE00000u | kWords | 3},
      {"halfword count in bits 0-20", 11, kA, kB, 0x1000u | 0x15},
      {"word copy onto its next word", 11, kA, kA + 4, kWords | 9},
      {"word copy onto its previous word", 11, kA + 4, kA, kWords | 9},
      {"halfword copy onto its next halfword", 11, kA, kA + 2, 9},
      {"word fill whose source is overwritten", 11, kA + 8, kA, kWords | kFill | 6},
      {"misaligned word copy", 11, kA + 1, kB + 2, kWords | 5},
      {"misaligned halfword copy", 11, kA + 3, kB + 1, 5},
      {"misaligned halfword fill", 11, kA + 1, kB + 3, kFill | 4},
      {"fast copy of nothing", 12, kA, kB, 0},
      {"fast copy 1", 12, kA, kB, 1},
      {"fast copy 7", 12, kA, kB, 7},
      {"fast copy 8", 12, kA, kB, 8},
      {"fast copy 9", 12, kA, kB, 9},
      {"fast fill of nothing", 12, kA, kB, kFill | 0},
      {"fast fill 1", 12, kA, kB, kFill | 1},
      {"fast fill 7", 12, kA, kB, kFill | 7},
      {"fast fill 8", 12, kA, kB, kFill | 8},
      {"fast fill 9", 12, kA, kB, kFill | 9},
      {"fast copy ignores the width bit", 12, kA, kB, kWords | 3},
      {"fast copy, bits above the count ignored", 12, kA, kB, 0xFAE00000u | 17},
      {"fast copy to video memory", 12, kIw, kVr, 0x20},
      {"fast copy onto its next word", 12, kA, kA + 4, 9},
      {"fast copy onto its previous word", 12, kA + 4, kA, 9},
      {"misaligned fast copy", 12, kA + 2, kB + 1, 9},
      {"misaligned fast fill", 12, kA + 3, kB + 2, kFill | 1},
  };
  for (const auto& c : cases) {
    const uint32_t r[14] = {c.src,  c.dst,  c.control, 0x3333, 0x4444, 0x5555, 0x6666,
                            0x7777, 0x8888, 0x9999,    0xAAAA, 0xBBBB, 0xCCCC, 0x0800ABCDu};
    for (const Caller& caller : callers(c.number)) {
      const Outcome lle = compare(caller, r, c.what);
      // compare() shows that the backends agree; this adds that they preserve the caller's
      // registers, arguments included.
      for (int i = 0; i < 13; ++i) EXPECT_EQ(lle.cpu.R[i], r[i]) << c.what << ", R" << i;
      EXPECT_EQ(lle.cpu.R[14], r[13]) << c.what;
      // The expectation is read from the case name: a case named with "nothing" must leave memory
      // alone, and any other must change it. A new case with a count of zero therefore needs that
      // word in its name.
      EXPECT_EQ(memory_untouched(lle), std::string(c.what).find("nothing") != std::string::npos) << c.what;
    }
  }
}
#endif

}  // namespace
