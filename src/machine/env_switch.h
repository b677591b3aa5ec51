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

// The value when set and non-empty, else null.
inline const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Signed number in `base` (0: C notation) from the start of `text`; false
// when text is null or nothing parses.
inline bool parse_signed(const char* text, int base, int64_t& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, base);
  if (end == text) return false;
  out = n;
  return true;
}

inline bool env_signed(const char* name, int base, int64_t& out) {
  return parse_signed(std::getenv(name), base, out);
}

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
