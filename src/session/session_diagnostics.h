// The session diagnostics report: one JSON line per exit, background or
// termination, in the folder "diagnostics"; the 8 newest are kept.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

struct RunOptions;

// Writes only when the options carry a key-input provider or a game
// diagnostics writer and TESSEL_SESSION_DIAGNOSTICS is on. Never fails the
// session: problems are printed once on stderr. Its "touch" member is the
// touch model's diagnostics object.
void write_session_diagnostics(const RunOptions& run, const char* reason, uint64_t frame);

// The same into `dir`, at a given Unix time, without the gates. Returns the
// final path, or empty when the report could not be written.
std::string write_session_diagnostics_to(const std::string& dir, const RunOptions& run, const char* reason,
                                         uint64_t frame, long long unix_time, const std::string& touch_json);

}  // namespace tessel
