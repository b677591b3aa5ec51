/* Wait states by region (address >> 24) and the game-pak prefetch state.
   Plain C layout: generated C code reads the runtime's shared record inline. */
#ifndef TESSEL_MACHINE_RUNTIME_WAITS_H
#define TESSEL_MACHINE_RUNTIME_WAITS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuntimeWaits {
  uint8_t n16[16]; /* non-sequential 8/16-bit access */
  uint8_t s16[16]; /* sequential 8/16-bit access */
  uint8_t n32[16]; /* non-sequential 32-bit access */
  uint8_t s32[16]; /* sequential 32-bit access */
  uint32_t prefetch_enabled; /* WAITCNT bit 14 */
  uint32_t prefetch_head;    /* one halfword past the last buffered halfword */

#ifdef __cplusplus
  /* Prefetch-buffer model for a data access of c cycles made by the
     instruction at pc; updates prefetch_head. All arithmetic wraps at 32 bits. */
  static uint32_t prefetch_cycles(RuntimeWaits& w, uint32_t c, uint32_t pc, bool thumb) {
    const uint32_t r = pc >> 24;
    if (r < 0x8u || r > 0xDu || w.prefetch_enabled == 0) return c;
    const uint32_t d = w.s16[r];
    const uint32_t f = pc + (thumb ? 4u : 8u);
    const uint32_t diff = w.prefetch_head - f;
    uint32_t buffered = 0;
    uint32_t capacity = 8;
    if (diff < 16u) {
      buffered = diff / 2u;
      capacity = 8u - buffered;
    }
    uint32_t count = 1;
    uint32_t t = d + 1u;
    while (t < c && count < capacity) {
      t += d;
      ++count;
    }
    w.prefetch_head = f - 2u + 2u * (count + buffered);
    const uint32_t longest = c > t ? c : t;
    return longest - t + w.s16[r] - w.n16[r];
  }
#endif
} RuntimeWaits;

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(RuntimeWaits) == 72, "RuntimeWaits is copied bytewise");

namespace gba {

// Default tables, prefetch off, WAITCNT 0 decoded, EWRAM 2/2/5/5.
void reset_waits(RuntimeWaits& w);
// Decodes WAITCNT into regions 8-15 and prefetch_enabled.
void decode_waitcnt(RuntimeWaits& w, uint16_t value);
// Applies the work-RAM wait of the memory-control word; false (and no
// change) when its bits 24-27 are 15.
bool apply_memory_control(RuntimeWaits& w, uint32_t word);

}  // namespace gba
#endif

#endif
