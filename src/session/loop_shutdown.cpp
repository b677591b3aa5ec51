/*
 * Ends a session once its loop has returned. Callbacks are cleared first, reports are written and
 * the window closed, then the battery save is flushed and the closing files and lines follow. The
 * exit code is gathered on the way, from the state dump, the replay verdict and the flush_failed
 * flag that final_flush can set.
 */
#include "session/loop_shutdown.h"

#include <string>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/runtime.h"
#include "session/battery_save.h"
#include "session/dev_switches.h"
#include "session/exit_dumps.h"
#include "session/frame_loop.h"
#include "session/savestate_slots.h"
#include "session/session_diagnostics.h"
#include "session/session_replay.h"
#include "session/session_state.h"

namespace tessel {

void final_flush(Session& s) {
  // A session inside another's frame loop leaves its flush on the writer, which finishes it
  // before the process exits; the failure is printed there.
  if (s.run != nullptr && s.run->finish_writes_at_end == 0) {
    queue_battery_flush(s);
    return;
  }
  if (flush_battery_save_now(s) == 2) s.flush_failed = true;
}

int finish_loop_session(Session& s, const LoopEnd& end) {
  runtime_set_present_callback({});
  runtime_set_periodic_callback({});
  if (end.phases != nullptr) end.phases->dump();
  mmio_dump_from_env();
  if (end.close_window) end.close_window();
  final_flush(s);
  s.machine->bus.apu.report_mp2k_shadow("exit");
  end.states.at_shutdown();
  if (s.options.frames >= 0) print_bounded_summary(s, end.summary_label, end.seconds);
  write_session_diagnostics(*s.run, "exit", s.machine->ppu.frame_counter());
  // The verdict is held back so that the final images, lines and dumps are still written when it
  // is non-zero. A failed state dump returns 1 before them; after that, a non-zero verdict
  // outranks a failed flush.
  const int verdict = end.replay.stop();
  if (!end.states.dump_state_at_exit()) return 1;
  write_final_images(s);
  print_final_lines(s);
  write_exit_dumps(s);
  if (verdict != 0) return verdict;
  return s.flush_failed ? 1 : 0;
}

}  // namespace tessel
