// A named guest hook as a product layer registers it: a Thumb routine's entry PC and the
// callback that may take the routine over. The generator configurations of the cartridge
// ([[hook]] sections) name the same points, so its generated units call the registry there.
#pragma once

#include <cstdint>

#include "runtime/runtime_abi.h"

namespace quor {

struct GuestHook {
  const char* name;
  uint32_t pc;
  GbaModHookFn callback;
};

}  // namespace quor
