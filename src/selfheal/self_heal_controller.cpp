#include "selfheal/self_heal_controller.h"

extern "C" {

bool self_heal_run_overlay(uint32_t, uint32_t) { return false; }

}  // extern "C"

namespace tessel {

bool self_heal_try_heal(uint32_t, bool) { return false; }

SelfHealCounters self_heal_counters() { return SelfHealCounters{0, 0, 0, 0}; }

bool self_heal_is_native(uint32_t, bool, uint64_t* calls) {
  if (calls != nullptr) *calls = 0;
  return false;
}

bool self_heal_recompile_enabled() { return false; }

}  // namespace tessel
