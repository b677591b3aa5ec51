// Summary of the conditions that send the yield poll off its fast path.
#pragma once

#include <cstdint>

// Nonzero sends every poll to its out-of-line path; generated code tests it inline.
extern "C" uint32_t g_runtime_poll_flags;

namespace tessel::detail {

enum : uint32_t {
  kPollBios = 1u << 0,      // R15 may be inside the BIOS (latch upkeep)
  kPollStop = 1u << 1,      // a stop was requested
  kPollHalted = 1u << 2,    // the CPU may be halted
  kPollVblank = 1u << 3,    // a vblank awaits its present decision
  kPollWatchdog = 1u << 4,  // the hang watchdog is on
};

inline void poll_set(uint32_t bits) { g_runtime_poll_flags |= bits; }
inline void poll_clear(uint32_t bits) { g_runtime_poll_flags &= ~bits; }

uint8_t should_yield_slow();
void poll_refresh_watchdog();
bool presenting_enabled();

// Side effects the last I/O read added: the read itself and, when cycles were
// pending, the device catch-up it caused.
extern uint32_t g_last_io_side_effects;

// Machine-side pieces of the poll (cycle accounting).
void bios_latch_update(uint32_t pc, bool thumb);
bool cpu_halted();

}  // namespace tessel::detail
