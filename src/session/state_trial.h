// A loaded state judged before the session takes it: the CPU state against what
// a running machine can hold.
#pragma once

#include <string>

#include "runtime/cpu_state.h"

namespace gba {
class GbaBus;
}  // namespace gba

namespace tessel {

// Why no running machine holds this CPU state, or empty: mode bits that name
// no CPU mode, an ARM PC off a word boundary, or a PC in no memory that holds
// code (the BIOS, the work RAMs and their mirrors, video memory, and the
// cartridge windows within the cartridge or behind its page mapper). A Thumb
// PC may carry bit 0: the dispatch drops it.
std::string cpu_state_fault(const CpuState& cpu, const gba::GbaBus& bus);

}  // namespace tessel
