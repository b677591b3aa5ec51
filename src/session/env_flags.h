// The session's environment flag rule: set, non-empty and not beginning with
// '0' turns a setting on; set and empty or beginning with '0' turns it off;
// unset leaves it. Read at start-up only, never on the frame path.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tessel {

template <typename T>
inline void apply_env_flag(const char* name, T& setting) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  setting = (v[0] != '\0' && v[0] != '0') ? T(1) : T(0);
}

// Set, non-empty and first character not '0'.
inline bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

}  // namespace tessel
