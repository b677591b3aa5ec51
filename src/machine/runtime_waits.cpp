/*
 * Fills the wait-state tables from reset defaults and from two control words. reset_waits clears
 * the whole record, prefetch_head included; after that each decoder rewrites only its own regions,
 * 8 to 15 for WAITCNT and 2 for the memory-control word, so they can be applied in either order.
 */
#include "machine/runtime_waits.h"

#include <cstring>

namespace gba {

namespace {

constexpr uint8_t kFirst[4] = {4, 3, 2, 8};
constexpr uint8_t kSecond[3][2] = {{2, 1}, {4, 1}, {8, 1}};

void set_region(RuntimeWaits& w, int r, uint32_t n16, uint32_t s16, uint32_t n32, uint32_t s32) {
  w.n16[r] = static_cast<uint8_t>(n16);
  w.s16[r] = static_cast<uint8_t>(s16);
  w.n32[r] = static_cast<uint8_t>(n32);
  w.s32[r] = static_cast<uint8_t>(s32);
}

}  // namespace

void reset_waits(RuntimeWaits& w) {
  std::memset(&w, 0, sizeof w);
  set_region(w, 0x2, 2, 2, 5, 5);
  set_region(w, 0x5, 0, 0, 1, 1);
  set_region(w, 0x6, 0, 0, 1, 1);
  set_region(w, 0x8, 4, 2, 7, 5);
  set_region(w, 0x9, 4, 2, 7, 5);
  set_region(w, 0xA, 4, 4, 9, 9);
  set_region(w, 0xB, 4, 4, 9, 9);
  set_region(w, 0xC, 4, 8, 13, 17);
  set_region(w, 0xD, 4, 8, 13, 17);
  set_region(w, 0xE, 4, 4, 9, 9);
  decode_waitcnt(w, 0);
  set_region(w, 0x2, 2, 2, 5, 5);
}

void decode_waitcnt(RuntimeWaits& w, uint16_t v) {
  const uint32_t sram = kFirst[v & 3];
  set_region(w, 0xE, sram, sram, 2 * sram + 1, 2 * sram + 1);
  set_region(w, 0xF, sram, sram, 2 * sram + 1, 2 * sram + 1);
  const unsigned first_shift[3] = {2, 5, 8};
  const unsigned second_shift[3] = {4, 7, 10};
  for (int ws = 0; ws < 3; ++ws) {
    const uint32_t n = kFirst[(v >> first_shift[ws]) & 3];
    const uint32_t s = kSecond[ws][(v >> second_shift[ws]) & 1];
    // A 32-bit access is two halfwords, the second one sequential, whose own cycle is the extra 1:
    // n = 3 and s = 1 give 5 and 3.
    for (int r = 0x8 + 2 * ws; r < 0xA + 2 * ws; ++r) set_region(w, r, n, s, n + s + 1, 2 * s + 1);
  }
  w.prefetch_enabled = (v >> 14) & 1u;
}

bool apply_memory_control(RuntimeWaits& w, uint32_t word) {
  const uint32_t b = (word >> 24) & 0xFu;
  if (b == 15) return false;
  // A field of 13 gives 2 waits and so 2/2/5/5, the reset setting.
  const uint32_t wait = 15 - b;
  set_region(w, 0x2, wait, wait, 2 * wait + 1, 2 * wait + 1);
  return true;
}

}  // namespace gba
