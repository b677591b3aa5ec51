// The session's environment flag rule: set, non-empty and not beginning with
// '0' turns a setting on; set and empty or beginning with '0' turns it off;
// unset leaves it. Read at start-up only, never on the frame path.
#pragma once

#include "machine/env_switch.h"

namespace tessel {

template <typename T>
inline void apply_env_flag(const char* name, T& setting) {
  if (gba::env_present(name)) setting = gba::env_flag(name) ? T(1) : T(0);
}

// Set, non-empty and first character not '0'.
inline bool env_on(const char* name) { return gba::env_flag(name); }

}  // namespace tessel
