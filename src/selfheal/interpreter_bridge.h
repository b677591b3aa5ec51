// Runs guest code that has no generated function through the reference
// interpreter: the dispatch-miss path and the interpreter bridge.
#pragma once

#include <cstdint>

#include "armv4t/interpreter.h"
#include "runtime/cpu_state.h"

namespace tessel {

// The two plain copies between the runtime's CPU record and the interpreter's.
void cpu_to_interpreter(const CpuState& state, armv4t::Cpu& cpu);
// CPSR = N Z C V I F T and mode from the flag and mode bytes; T from the flag
// byte, not from the separate Thumb flag; every other CPSR bit 0.
void cpu_from_interpreter(const armv4t::Cpu& cpu, CpuState& state);

// One remembered control transfer of a bridge.
struct BridgeTransfer {
  uint32_t from_pc;
  uint32_t to_pc;
  uint64_t step;
  char kind;  // 'S' SWI, 'I' interrupt during the tick, 'B' branch, 'C' call
};

// More steps than this without a stop end the bridge as a runaway.
inline constexpr uint64_t kBridgeRunawaySteps = 200000000;

// Test hook: when non-zero, replaces kBridgeRunawaySteps.
extern uint64_t g_bridge_runaway_steps_override;

}  // namespace tessel

extern "C" {
void runtime_dispatch_miss(uint32_t target);
// pc with bit 0 clear; the stop values are not used.
void runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t stop_a, uint32_t stop_b);
void runtime_force_interpret_step(void);
}
