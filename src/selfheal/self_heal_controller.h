// What the bridge and the reports ask of the overlay controller. Run-time
// recompilation is not built in yet: nothing heals, no overlay is installed.
#pragma once

#include <cstdint>

extern "C" {
// Runs the overlay installed for (pc, thumb); false when there is none.
bool self_heal_run_overlay(uint32_t pc, uint32_t thumb);
}

namespace tessel {

struct SelfHealCounters {
  uint64_t healed_native;
  uint64_t native_calls;
  uint64_t inflight;
  uint64_t failed;
};

// True when an overlay for (pc, thumb) is installed now.
bool self_heal_try_heal(uint32_t pc, bool thumb);
SelfHealCounters self_heal_counters();
// True when an overlay is installed for (pc, thumb); *calls gets its call count.
bool self_heal_is_native(uint32_t pc, bool thumb, uint64_t* calls);
bool self_heal_recompile_enabled();

}  // namespace tessel
