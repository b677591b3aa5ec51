// Environment switches. Callers cache the result: these are read once.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace gba {

// Set with a first character other than NUL and '0'.
inline bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Set to anything, even the empty string.
inline bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Unsigned number in C notation (0x hex, leading 0 octal); false when unset or
// when nothing parses.
inline bool env_number(const char* name, uint64_t& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 0);
  if (end == v) return false;
  out = n;
  return true;
}

}  // namespace gba
