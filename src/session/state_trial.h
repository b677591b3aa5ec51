// A loaded state judged before the session takes it: the CPU state against what
// a running machine can hold, and, for what only running tells, a trial of a few
// frames on a machine of its own whose end by the runtime's fatal report ends
// the trial and not the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/cpu_state.h"
#include "session/snapshot_container.h"

namespace gba {
class GbaBus;
}  // namespace gba

namespace tessel {

// A state on trial runs until it gives the run loop back (its next present, or
// a halt) once kStateTrialFrames frames have passed, as the session's loop gets
// it back. Code that holds the machine kStateTrialLateFrames frames longer ends
// the trial: a handler that never returns, a loop outside User and System mode.
// One call of the interpreter bridge may run kStateTrialBridgeSteps instructions
// without reaching its stop (more than a BIOS call of the largest decompression
// takes); the run loop makes at most kStateTrialPasses passes (a dispatch of
// R15, an instruction of the forced interpreter, or time while halted).
inline constexpr uint64_t kStateTrialFrames = 3;
inline constexpr uint64_t kStateTrialLateFrames = 8;
inline constexpr uint64_t kStateTrialBridgeSteps = 2000000;
inline constexpr uint64_t kStateTrialPasses = 2000000;

// Why no running machine holds this CPU state, or empty: mode bits that name
// no CPU mode, an ARM PC off a word boundary, or a PC in no memory that holds
// code (the BIOS, the work RAMs and their mirrors, video memory, and the
// cartridge windows within the cartridge or behind its page mapper). A Thumb
// PC may carry bit 0: the dispatch drops it.
std::string cpu_state_fault(const CpuState& cpu, const gba::GbaBus& bus);

// Runs the state of a checked container for kStateTrialFrames frames on a
// machine of its own with the BIOS, cartridge, clock and cartridge port of
// `live` (made at the session's first trial), on a guest thread of its own. The
// registry's state is swapped out around the run, all but what other threads
// reach (self_heal_shared_state, the debugger's break PC): the trial starts
// from the live values that hold no pointers, with no session callback, named
// hook, overlay, miss record or dump, and everything it changed goes with it.
// The live machine and runtime are left exactly as they were. False, with
// "snapshot: the state does not run: " and the reason in *error, when the
// runtime's fatal report or a bridge runaway ended it, or it held the machine
// too long.
bool run_state_trial(const SnapshotSections& sections, const gba::GbaBus& live, std::string* error);

// The trial of the states a session loads from files (SnapshotContext::trial);
// empty for a machine with no cartridge, which runs nothing.
std::function<bool(const SnapshotSections&, std::string*)> state_trial_for(const gba::GbaBus& live);

}  // namespace tessel
