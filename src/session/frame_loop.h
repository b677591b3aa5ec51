// One guest step, frame boundaries and the battery-save tick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

class HostOverlay;
struct Session;

// One run of output samples at one rate.
struct AudioBlock {
  uint32_t sample_rate = 0;  // 32768, 65536, 131072 or 262144
  std::vector<int16_t> samples;
};

// Halted: advances time event to event, at most one frame's cycles.
// Otherwise one run of guest code (or one interpreted instruction).
bool frame_step(Session& session);

// The widescreen sidecar's work for a new PPU frame, between guest steps.
void widescreen_sidecar_step(Session& session);

// Up to 2,000,000 steps until the runtime counts a new vblank.
bool run_until_vblank(Session& session);

// Replaces blocks with the audio produced since the last drain, one block per
// pull of at most 2048 samples. The blocks' buffers are reused: a drain of no
// more samples than before allocates nothing.
void drain_audio_blocks(Session& session, std::vector<AudioBlock>& blocks);

// Battery-save timing at PPU frame `frame`; queues a flush when due and then
// answers true. The flush is written off the frame thread (queue_battery_flush);
// a failed one is printed, shown in the window until a flush succeeds
// (note_battery_flush) and retried at the next trigger.
bool save_tick(Session& session, uint64_t frame);

// Takes the battery save's bytes now and leaves their writing, syncs and replace
// to the state writer. False when there was nothing new to write.
bool queue_battery_flush(Session& session);
// Frame thread: what the flushes that finished report (the window's line, the
// medium's dirty flag). The result of the newest, 0 when none finished.
int collect_battery_flush(Session& session);
// A flush that is in place (or failed) when this returns: 0 nothing to write,
// 1 written, 2 failed.
int flush_battery_save_now(Session& session);

// Keeps the window's battery-save failure line in step with a flush's result
// (flush_battery_save: 0 nothing to write, 1 written, 2 failed).
void note_battery_flush(Session& session, int result);
// The battery-save line from the writer's records: the session's own save and the ones it took
// over (Session::taken_unsaved), each while its newest bytes are not in its file.
void refresh_battery_failure(Session& session);

// What the window shows while saving fails, the battery save's line before a slot save's (a line
// each); empty when neither failed last.
std::string save_failure_text(const Session& session);

// The overlay hook of a windowed session's window: the run's own hook, then
// the save-failure line as a bar across the top of the picture (the style of
// the online match's status). Draws for the session given to
// set_window_overlay_session, nothing without one.
void draw_window_overlays(HostOverlay& overlay);
void set_window_overlay_session(Session* session);

}  // namespace tessel
