/*
 * Advances the guest step by step and does the host's work around those steps: the widescreen
 * sidecar, audio, battery saves and the messages over the picture. A battery flush goes from
 * save_tick through queue_battery_flush to the state writer; its outcome comes back in
 * collect_battery_flush, which refreshes the failure text that draw_window_overlays shows. Nearly
 * all state lives in Session, beside the runtime's globals and the one session pointer kept for
 * the overlay hook.
 */
#include "session/frame_loop.h"

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostics/ws_sidecar.h"
#include "host/bitmap_font.h"
#include "host/host_overlay.h"
#include "host/host_window.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "selfheal/self_heal_controller.h"
#include "session/battery_save.h"
#include "session/savestate_slots.h"
#include "session/session_state.h"

namespace tessel {

// The order of the cases matters: a halted CPU only passes time, then the session's own switch
// forces interpretation, then the hook may ask for it at this address, and otherwise compiled
// dispatch runs.
bool frame_step(Session& s) {
  // Within this function only the halted case adds to step_cycles, so it reads 0 after the others
  // unless the runtime itself counts.
  s.step_cycles = 0;
  self_heal_install_finished();
  if (s.machine->bus.io.halted) {
    ++s.halted_steps;
    // From scheduler stop to stop: the CPU wakes at the stop that raises its interrupt.
    const uint32_t n = runtime_advance_halted(gba::GbaPpu::kCyclesPerFrame);
    s.cycles += n;
    s.step_cycles += n;
  } else if (s.force_interp) {
    runtime_force_interpret_step();
  } else if (g_runtime_force_interp_hook != nullptr &&
             g_runtime_force_interp_hook(g_cpu.R[15] & ~1u, (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u)) {
    // The hook was given the address with bit 0 cleared and the Thumb state as a separate flag.
    runtime_force_interpret_step();
  } else {
    runtime_dispatch(g_cpu.R[15]);
  }
  runtime_irq_settle();
  ++s.steps;
  s.frame_mark = s.machine->ppu.frame_counter();
  return true;
}

void widescreen_sidecar_step(Session& s) {
  if (!ws_sidecar_armed()) return;
  const uint64_t frame = s.machine->ppu.frame_counter();
  if (frame == s.ws_sidecar_frame) return;
  // Marked before the work, so a sidecar that does not become active is tried again at the next
  // frame and not at every guest step.
  s.ws_sidecar_frame = frame;
  if (!ws_sidecar_active()) {
    ws_sidecar_sync();
  } else if (s.machine->ppu.view_width() > 240) {
    ws_sidecar_update();
  }
}

bool run_until_vblank(Session& s) {
  const uint64_t start = g_runtime_vblank_count;
  // The bound ends the wait for a guest that never reaches a vblank; the caller then gets false.
  for (int i = 0; i < 2000000; ++i) {
    frame_step(s);
    if (g_runtime_vblank_count != start) return true;
  }
  return false;
}

// Blocks already in the vector are overwritten from the front, which keeps their sample buffers;
// used counts those filled this time.
void drain_audio_blocks(Session& s, std::vector<AudioBlock>& blocks) {
  size_t used = 0;
  int16_t buffer[2048];
  for (;;) {
    uint32_t rate = 0;
    const size_t n = s.machine->bus.apu.pull_samples(buffer, 2048, &rate);
    if (n == 0) break;
    if (used == blocks.size()) blocks.emplace_back();
    AudioBlock& block = blocks[used++];
    block.sample_rate = rate;
    block.samples.assign(buffer, buffer + n);
  }
  // Blocks left from a longer drain are dropped, and with no audio the vector ends up empty.
  blocks.resize(used);
}

bool save_tick(Session& s, uint64_t frame) {
  // Finished flushes are collected first, so that due below sees the dirty flag as they left it.
  collect_battery_flush(s);
  const gba::GbaSaveMedia& media = s.machine->bus.save;
  if (!s.save_tracker.due(frame, media.dirty != 0, media.write_count)) return false;
  // Only the final flush at shutdown decides the exit code; a player sees the failure once it
  // is known. A medium still dirty because its flush is on its way queues nothing.
  const bool queued = queue_battery_flush(s);
  // The tracker is told even when nothing was queued.
  s.save_tracker.flushed(frame);
  return queued;
}

bool queue_battery_flush(Session& s) {
  SnapshotFileOps ops;
  // Outside any state folder: the default operations, through the session's wrapper.
  if (!s.state_files.ops_for({}, s.options.save_path, ops, nullptr)) return false;
  return s.battery_flusher.queue(s.machine->bus, s.options, ops, s.state_files.writer());
}

int collect_battery_flush(Session& s) {
  const int result = s.battery_flusher.collect(s.machine->bus);
  note_battery_flush(s, result);
  return result;
}

int flush_battery_save_now(Session& s) {
  collect_battery_flush(s);
  // Nothing new to queue does not mean nothing to wait for: an earlier flush may still be on its
  // way, and its result is what the caller needs.
  if (!queue_battery_flush(s) && !s.battery_flusher.in_flight()) return 0;
  s.state_files.writer().wait(s.options.save_path);
  return collect_battery_flush(s);
}

void note_battery_flush(Session& s, int result) {
  // A result of 0 tells nothing new, so the present line stays.
  if (result != 0) refresh_battery_failure(s);
}

// Rebuilt from the writer's records, not from one result, because several files can be unsaved at
// once. The session's own path comes first and is skipped in the loop so that it is not listed
// twice.
void refresh_battery_failure(Session& s) {
  const StateWriter& writer = s.state_files.writer();
  std::vector<std::string> paths;
  const std::string& own = s.options.save_path;
  if (!own.empty() && writer.unsaved(own) != nullptr) paths.push_back(own);
  for (const std::string& path : s.taken_unsaved) {
    if (path != own && writer.unsaved(path) != nullptr) paths.push_back(path);
  }
  s.battery_save_failure = battery_failure_notice(paths);
}

std::string save_failure_text(const Session& s) {
  if (s.battery_save_failure.empty()) return s.slot_save_failure;
  if (s.slot_save_failure.empty()) return s.battery_save_failure;
  return s.battery_save_failure + "\n" + s.slot_save_failure;
}

namespace {

// The hook has no context of its own: the one windowed session that has a window.
Session* g_overlay_session = nullptr;
TESSEL_STATE_POINTERS(g_overlay_session);

}  // namespace

// Only the pointer is kept: clear it with null before the session is destroyed.
void set_window_overlay_session(Session* session) { g_overlay_session = session; }

void draw_window_overlays(HostOverlay& o) {
  const Session* s = g_overlay_session;
  if (s == nullptr) return;
  // Runs before the early return, so the run's hook draws even without a message, and the bar lies
  // on top of it.
  if (s->run != nullptr && s->run->overlay_hook != nullptr) s->run->overlay_hook(o);
  const std::string_view notice = slot_notice_text(*s);
  const std::string window_notice = s->window != nullptr ? s->window->notice_for_frame(o.time_ms()) : std::string();
  if (s->battery_save_failure.empty() && s->slot_save_failure.empty() && notice.empty() && window_notice.empty()) {
    return;
  }
  // One bar at the top, a text line every 10 rows: the lasting failures first (the battery
  // save's, then the slot save's), then the notices.
  const float width = static_cast<float>(o.logical_width());
  // At least one column remains however narrow the picture is: a width of 0 would otherwise give
  // no positive count.
  const size_t columns = static_cast<size_t>(std::max(1, (o.logical_width() - 2) / kFontAdvance));
  std::vector<std::string> lines = wrap_text(s->battery_save_failure, columns, 2);
  for (std::string& line : wrap_text(s->slot_save_failure, columns, 2)) lines.push_back(std::move(line));
  for (std::string& line : wrap_text(notice, columns, 4)) lines.push_back(std::move(line));
  for (std::string& line : wrap_text(window_notice, columns, 4)) lines.push_back(std::move(line));
  // Three lines make a bar 37 high, with text at 3, 13 and 23. It is filled even when the overlay
  // cannot draw text.
  o.fill_rect(0, 0, width, 7.0f + 10.0f * static_cast<float>(lines.size()), 0, 0xE6190C05, false);
  if (!o.supports_text()) return;
  for (size_t i = 0; i < lines.size(); ++i) {
    o.draw_text(width / 2, 3.0f + 10.0f * static_cast<float>(i), 10, 0xFFFFFFFF, lines[i].c_str(), 1, false);
  }
}

}  // namespace tessel
