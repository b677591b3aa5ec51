/*
 * Checks the region-indexed wait tables and the prefetch estimate against literal figures. Each
 * test, or each case in a loop, first calls reset_waits on its own RuntimeWaits, because the later
 * calls change just part of it and the rest must hold the defaults. Within the memory control and
 * prefetch tests order matters, as each call starts from the state the previous one left.
 */
#include "machine/runtime_waits.h"

#include <gtest/gtest.h>

namespace {

struct RegionWaits {
  int region;
  // Waits for a first (n) and a following (s) access. Over a 16-bit bus a 32-bit access is two
  // halfwords, so n32 = n16 + s16 + 1 and s32 = 2 * s16 + 1: waits 4 and 2 give 7 and 5.
  int n16, s16, n32, s32;
};

void expect_region(const RuntimeWaits& w, const RegionWaits& e) {
  SCOPED_TRACE(testing::Message() << "region 0x" << std::hex << e.region);
  EXPECT_EQ(w.n16[e.region], e.n16);
  EXPECT_EQ(w.s16[e.region], e.s16);
  EXPECT_EQ(w.n32[e.region], e.n32);
  EXPECT_EQ(w.s32[e.region], e.s32);
}

TEST(RuntimeWaits, ResetGivesDefaultTables) {
  RuntimeWaits w;
  gba::reset_waits(w);
  const RegionWaits table[] = {
      {0x0, 0, 0, 0, 0}, {0x1, 0, 0, 0, 0}, {0x2, 2, 2, 5, 5},   {0x3, 0, 0, 0, 0},
      {0x4, 0, 0, 0, 0}, {0x5, 0, 0, 1, 1}, {0x6, 0, 0, 1, 1},   {0x7, 0, 0, 0, 0},
      {0x8, 4, 2, 7, 5}, {0x9, 4, 2, 7, 5}, {0xA, 4, 4, 9, 9},   {0xB, 4, 4, 9, 9},
      {0xC, 4, 8, 13, 17}, {0xD, 4, 8, 13, 17}, {0xE, 4, 4, 9, 9}, {0xF, 4, 4, 9, 9},
  };
  for (const auto& e : table) expect_region(w, e);
  EXPECT_EQ(w.prefetch_enabled, 0u);
  EXPECT_EQ(w.prefetch_head, 0u);
}

TEST(RuntimeWaits, WaitcntDecode) {
  struct Case {
    uint16_t value;
    RegionWaits ws0, ws1, ws2, sram;
    uint32_t prefetch;
  };
  // In 0x4317, bits 0-1 are 3 (SRAM 8 waits), bits 2-3 are 1 (ws0 first access 3), bit 4 cuts
  // ws0's second access to 1, and bit 14 turns prefetch on. The last case reads the odd region of
  // each pair, which must match its even twin.
  const Case cases[] = {
      {0x4317, {8, 3, 1, 5, 3}, {0xA, 4, 4, 9, 9}, {0xC, 8, 8, 17, 17}, {0xE, 8, 8, 17, 17}, 1},
      {0x0000, {8, 4, 2, 7, 5}, {0xA, 4, 4, 9, 9}, {0xC, 4, 8, 13, 17}, {0xE, 4, 4, 9, 9}, 0},
      // Every second-access bit set, first-access fields 2 (two waits).
      {0x06DA, {8, 2, 1, 4, 3}, {0xA, 2, 1, 4, 3}, {0xC, 2, 1, 4, 3}, {0xE, 2, 2, 5, 5}, 0},
      {0x5FFF, {9, 8, 1, 10, 3}, {0xB, 8, 1, 10, 3}, {0xD, 8, 1, 10, 3}, {0xF, 8, 8, 17, 17}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "WAITCNT 0x" << std::hex << c.value);
    RuntimeWaits w;
    gba::reset_waits(w);
    gba::decode_waitcnt(w, c.value);
    expect_region(w, c.ws0);
    expect_region(w, c.ws1);
    expect_region(w, c.ws2);
    expect_region(w, c.sram);
    EXPECT_EQ(w.prefetch_enabled, c.prefetch);
    expect_region(w, {0x2, 2, 2, 5, 5});  // untouched
  }
}

TEST(RuntimeWaits, MemoryControl) {
  RuntimeWaits w;
  gba::reset_waits(w);
  // The waits are 15 minus bits 24-27: 0xE gives 1, and 2 * 1 + 1 = 3 for 32 bits.
  EXPECT_TRUE(gba::apply_memory_control(w, 0x0E000020));
  expect_region(w, {0x2, 1, 1, 3, 3});
  // 0xF would mean zero waits; it is refused and the earlier setting stays.
  EXPECT_FALSE(gba::apply_memory_control(w, 0x0F000020));
  expect_region(w, {0x2, 1, 1, 3, 3});
  EXPECT_TRUE(gba::apply_memory_control(w, 0x0D000020));
  expect_region(w, {0x2, 2, 2, 5, 5});
  EXPECT_TRUE(gba::apply_memory_control(w, 0xF0000000));  // only bits 24-27 count
  expect_region(w, {0x2, 15, 15, 31, 31});
}

TEST(RuntimeWaits, PrefetchModel) {
  RuntimeWaits w;
  gba::reset_waits(w);
  w.prefetch_enabled = 1;
  // Fixes the timing that the figures below are worked from.
  w.n16[8] = 4;
  w.s16[8] = 2;
  const uint32_t pc = 0x08000100;
  const uint32_t f = pc + 4;
  // Empty buffer, c = 10: halfwords at 3, 5, 7, 9, 11 -> five buffered.
  EXPECT_EQ(RuntimeWaits::prefetch_cycles(w, 10, pc, true), 0xFFFFFFFEu);
  // Five halfwords from f end at f - 2 + 2 * 5. The result above is 2 - 4, wrapped to unsigned.
  EXPECT_EQ(w.prefetch_head, f + 8);

  // Head 4 bytes past the next fetch: two halfwords buffered, six more fit.
  w.prefetch_head = f + 4;
  EXPECT_EQ(RuntimeWaits::prefetch_cycles(w, 100, pc, true), 100u - 13u + 2u - 4u);
  EXPECT_EQ(w.prefetch_head, f - 2 + 2 * 8);

  // Off, or outside cartridge space: unchanged and the head does not move.
  w.prefetch_head = 0x1234;
  EXPECT_EQ(RuntimeWaits::prefetch_cycles(w, 7, 0x03000000, true), 7u);
  EXPECT_EQ(RuntimeWaits::prefetch_cycles(w, 7, 0x0E000000, false), 7u);
  w.prefetch_enabled = 0;
  EXPECT_EQ(RuntimeWaits::prefetch_cycles(w, 7, pc, false), 7u);
  EXPECT_EQ(w.prefetch_head, 0x1234u);

  // A pc near the top of the address space wraps without undefined behaviour.
  w.prefetch_enabled = 1;
  // A head behind the fetch counts as an empty buffer, and the huge cycle count still fills no
  // more than eight halfwords. With false the next fetch is pc + 8, not pc + 4.
  w.prefetch_head = 0;
  RuntimeWaits::prefetch_cycles(w, 0xFFFFFFFFu, 0x0DFFFFFEu, false);
  EXPECT_EQ(w.prefetch_head, 0x0DFFFFFEu + 8 - 2 + 2 * 8);
}

}  // namespace
