// The readable lines of replay capture and verification.
#pragma once

namespace tessel {

// stderr: "[tessel:diagnostics] ", the formatted text, a newline.
void diagnostics_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessel
