// Self-heal report wiring and the files written at the end of every session.
#pragma once

#include <string>

namespace tessel {

struct Session;

// Game code with everything but ASCII letters and digits dropped, or "unknown".
std::string report_game_code(const std::string& header_code);

// Names the miss-proposal and coverage reports (TESSEL_MISS_FRAG,
// TESSEL_COVERAGE_JSON, else from the game code) and hands them with the
// identity to the self-heal path.
void start_self_heal_reports(Session& session);

// Coverage line and exit reports, then the optional fingerprint, IRQ, SWI
// and IWRAM dumps named by their variables.
void write_exit_dumps(Session& session);

// "--dump-bmp" and "--dump-png": the completed frame or a fresh render.
void write_final_images(Session& session);

// The "bounded_run" / "bounded_window" line of a run with a frame limit: frames run and
// presented over `seconds` of wall time.
void print_bounded_summary(const Session& session, const char* label, double seconds);

// The final-state, memory and mapper lines (printed even when quiet).
void print_final_lines(Session& session);

}  // namespace tessel
