// printf-style appending for reply text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tessel {

// A first pass formats into a fixed buffer; output of 512 characters or more takes a second pass
// straight into out. A formatting error appends nothing.
inline void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void append_format(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // vsnprintf uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<size_t>(n));
  } else if (n > 0) {
    const size_t at = out.size();
    // The extra byte holds the terminating NUL vsnprintf writes; the last resize cuts it off.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace tessel
