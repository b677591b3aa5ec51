// One guest step, frame boundaries and the battery-save tick.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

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

// Battery-save timing at PPU frame `frame`; flushes when due and then
// answers true. A failed flush is printed and retried at the next trigger.
bool save_tick(Session& session, uint64_t frame);

}  // namespace tessel
