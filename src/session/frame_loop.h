// One guest step, frame boundaries and the battery-save tick.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

struct Session;

struct AudioBlock {
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

// Halted: advances time event to event, at most one frame's cycles.
// Otherwise one run of guest code (or one interpreted instruction).
bool frame_step(Session& session);

// Up to 2,000,000 steps until the runtime counts a new vblank.
bool run_until_vblank(Session& session);

void drain_audio_blocks(Session& session, std::vector<AudioBlock>& blocks);

// Battery-save timing at PPU frame `frame`; flushes when due and then
// answers true. A failed flush is printed and retried at the next trigger.
bool save_tick(Session& session, uint64_t frame);

}  // namespace tessel
