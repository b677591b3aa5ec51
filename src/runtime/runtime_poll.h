// Summary of the conditions that send the yield poll off its fast path.
#pragma once

#include <chrono>
#include <cstdint>

// Nonzero sends every poll to its out-of-line path; generated code tests it inline.
extern "C" uint32_t g_runtime_poll_flags;
extern "C" uint32_t g_runtime_irq_depth;
// Set while the host unwinds interrupt levels it left behind: until then the
// code they interrupted sees its own state and must not run further.
extern "C" bool g_runtime_irq_leaving;

namespace tessel::detail {

enum : uint32_t {
  kPollBios = 1u << 0,      // R15 may be inside the BIOS (latch upkeep)
  kPollStop = 1u << 1,      // a stop was requested
  kPollHalted = 1u << 2,    // the CPU may be halted
  kPollVblank = 1u << 3,    // a vblank awaits its present decision
  kPollWatchdog = 1u << 4,  // the hang watchdog is on
  kPollIrqLeave = 1u << 5,  // inside a handler the guest reached User or System mode,
                            // or interrupt levels are being left behind
};

inline void poll_set(uint32_t bits) { g_runtime_poll_flags |= bits; }
inline void poll_clear(uint32_t bits) { g_runtime_poll_flags &= ~bits; }

uint8_t should_yield_slow();

// Inside an interrupt handler (IRQ depth nonzero) a CPSR that enters User or
// System mode arms the poll: the handler has left IRQ mode without returning.
inline void note_mode_entered(uint32_t cpsr) {
  const uint32_t mode = cpsr & 0x1Fu;
  if (g_runtime_irq_depth != 0 && (mode == 0x10u || mode == 0x1Fu)) poll_set(kPollIrqLeave);
}

// The poll's part of leaving interrupt levels behind; true when it must yield.
bool irq_leave_poll();
inline bool irq_leaving() { return g_runtime_irq_leaving; }
void poll_refresh_watchdog();
bool presenting_enabled();

// What cycle accounting keeps for a session beside the words the runtime names
// (the tick's gate is g_runtime_tick_gate). Plain data, which the session's reset
// brings back to its start value as a whole.
struct AccountingRecord {
  // Side effects the last I/O read added: the read itself and, when cycles were
  // pending, the device catch-up it caused.
  uint32_t last_io_side_effects;
  bool periodic_installed;  // the periodic callback's clock
  bool periodic_started;
  uint8_t unused[2];  // no padding: the bytes before the clock are its description
  std::chrono::steady_clock::time_point periodic_last;  // stays last
};
extern AccountingRecord g_accounting;

// Machine-side pieces of the poll (cycle accounting).
void bios_latch_update(uint32_t pc, bool thumb);
bool cpu_halted();

}  // namespace tessel::detail
