// The end of a session after its loop: the one shutdown sequence of windowed
// and headless runs, and the final battery flush every mode makes.
#pragma once

#include <functional>

namespace tessel {

class FramePhaseProfile;
class SavestateService;
class SessionReplay;
struct Session;

// The final battery flush; a failure is kept for the exit code. A session that leaves its
// writes to finish after it (RunOptions::finish_writes_at_end off) only queues it.
void final_flush(Session& session);

struct LoopEnd {
  SavestateService& states;
  SessionReplay& replay;
  const char* summary_label;  // "bounded_window" or "bounded_run"
  double seconds;             // wall time of the loop
  FramePhaseProfile* phases = nullptr;
  // Windowed: stops the observe server and destroys the window, after the
  // profile and MMIO dumps and before the battery flush.
  std::function<void()> close_window;
};

// Callbacks off, dumps, window closed, battery flushed, suspend marker,
// summary, diagnostics report, replay verdict, end-of-run files and lines.
// Returns the session's exit code.
int finish_loop_session(Session& session, const LoopEnd& end);

}  // namespace tessel
