// Timers of the I/O register file.
#include <cstdint>

#include "machine/gba_apu.h"
#include "machine/gba_io.h"

namespace gba {

namespace {

constexpr uint32_t kPrescalers[4] = {1, 64, 256, 1024};

}  // namespace

void GbaIo::timer_write_control(uint32_t n, uint16_t value) {
  const bool was_running = timer_control[n] & 0x80;
  timer_control[n] = value;
  store_u16(0x102 + 4 * n, value);
  // Only switching bit 7 from 0 to 1 reloads the counter. Rewriting the control of a running timer
  // keeps its count and its prescaler remainder.
  if (!was_running && (value & 0x80)) {
    timer_counter[n] = timer_reload[n];
    timer_prescale[n] = 0;
    store_u16(0x100 + 4 * n, timer_counter[n]);
  }
}

uint32_t GbaIo::timer_event_cycles() const {
  uint32_t best = kNoEvent;
  for (uint32_t n = 0; n < 4; ++n) {
    const uint16_t control = timer_control[n];
    if (!(control & 0x80)) continue;
    // A cascaded timer moves only when the timer below it overflows, so it has no event time of
    // its own.
    if (n > 0 && (control & 0x04)) continue;
    const uint64_t need = (0x10000ull - timer_counter[n]) * kPrescalers[control & 3];
    // With counter 0xFFF0, prescaler 64 and 10 cycles already held, this is 16 * 64 - 10 = 1014.
    // The remainder can exceed the need after a running timer is switched to a smaller prescaler.
    const uint64_t candidate = need <= timer_prescale[n] ? 1 : need - timer_prescale[n];
    if (candidate >= kNoEvent) continue;
    if (candidate < best) best = static_cast<uint32_t>(candidate);
  }
  return best == 0 ? 1 : best;
}

// One overflow's sound side: the FIFOs this timer clocks pop, and those that
// were running low before the pop get a DMA refill.
void GbaIo::clock_sound(uint32_t n) {
  const uint16_t soundcnt_h = stored_u16(0x082);
  // Each FIFO's select bit can name only timer 0 or 1, which is why advance_running_timers() steps
  // singly through overflows for those two alone.
  const uint32_t a = (soundcnt_h >> 10) & 1;
  const uint32_t b = (soundcnt_h >> 14) & 1;
  const bool need_a = n == a && apu->fifo_needs_refill(0);
  const bool need_b = n == b && apu->fifo_needs_refill(1);
  apu->on_timer_overflow(n);
  if (need_a) dma_sound_fifo(1);
  if (need_b) dma_sound_fifo(2);
}

void GbaIo::advance_running_timers(uint32_t cycles) {
  // Timers run in ascending order, so a cascaded one finds the finished overflow count of the
  // timer below.
  uint64_t overflows[4] = {};
  for (uint32_t n = 0; n < 4; ++n) {
    const uint16_t control = timer_control[n];
    if (!(control & 0x80)) continue;
    uint64_t ticks;
    if (n > 0 && (control & 0x04)) {
      ticks = overflows[n - 1];
    } else {
      const uint32_t prescaler = kPrescalers[control & 3];
      const uint64_t total = uint64_t{timer_prescale[n]} + cycles;
      ticks = total / prescaler;
      // Leftover cycles carry over: 60 held plus 10 new at prescaler 64 make one tick and leave 6.
      timer_prescale[n] = static_cast<uint32_t>(total % prescaler);
    }
    if (ticks == 0) continue;
    const uint64_t room = 0x10000u - timer_counter[n];
    if (ticks < room) {
      timer_counter[n] = static_cast<uint16_t>(timer_counter[n] + ticks);
    } else if (apu != nullptr && n <= 1) {
      // Every overflow clocks the sound unit, so they are taken one by one.
      for (;;) {
        const uint64_t r = 0x10000u - timer_counter[n];
        if (ticks < r) {
          timer_counter[n] = static_cast<uint16_t>(timer_counter[n] + ticks);
          break;
        }
        ++overflows[n];
        ticks -= r;
        timer_counter[n] = timer_reload[n];
        if (control & 0x40) request_irq(static_cast<uint16_t>(0x08u << n));
        clock_sound(n);
        if (ticks == 0) break;
      }
    } else {
      // Overflows are computed in one go, with a single interrupt request for all. Reload 0xFFFE,
      // counter 0xFFFF and 6 ticks give 3 overflows and end at 0xFFFF.
      const uint64_t period = 0x10000u - timer_reload[n];
      ticks -= room;
      overflows[n] = 1 + ticks / period;
      timer_counter[n] = static_cast<uint16_t>(timer_reload[n] + ticks % period);
      if (control & 0x40) request_irq(static_cast<uint16_t>(0x08u << n));
    }
    store_u16(0x100 + 4 * n, timer_counter[n]);
  }
}

}  // namespace gba
