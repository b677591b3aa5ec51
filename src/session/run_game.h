// The session host's one entry: command line and RunOptions in, a verified
// running session, an exit code out.
#pragma once

#include "session/run_options.h"

namespace tessel {

// Exit codes: 0 normal end; 1 start-up failure, failed final battery-save
// flush or failed TCP server; 2 replay diagnostic refused; 3 replay diverged;
// 4 replay stopped early; otherwise native_main's or the netplay launch's result.
int run_game(int argc, char** argv, const RunOptions& options);

// Guest CPU reset state of a BIOS boot (clears the runtime trace first).
void reset_cpu_for_bios_boot();

}  // namespace tessel
