// The windowed session: window set-up, the unwinding frame loop with its
// frame-boundary service, paused loop, audio and pacing, and its shutdown.
#pragma once

namespace tessel {

struct Session;

// Runs the windowed session to its end and returns the exit code.
int run_windowed(Session& session);

}  // namespace tessel
