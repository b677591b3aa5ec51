// Present health statistics: frame gaps counted one present late, late frames, hitches and the
// audio lost around normal frames, summarised in the session-health line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tessel {

struct PresentHealth {
  uint64_t frames = 0;
  uint64_t late_frames = 0;
  uint64_t hitches = 0;
  uint64_t max_gap_us = 0;
  uint64_t last_counter = 0;  // 0 = none
  uint64_t first_counter = 0;
  uint32_t hitch_lines = 0;
  uint64_t pending_gap_us = 0;  // 0 = none
  uint64_t pending_frame = 0;
  uint64_t pending_counter = 0;
  uint64_t last_underruns = 0;
  uint64_t last_overflows = 0;
  uint64_t audio_dry_frames = 0;
  uint64_t audio_dropped_frames = 0;

  // One present at counter t (frequency freq per second). Counts the pending gap, measures the
  // new one (gaps of 2 s or more are dropped) and returns it, or 0 when none was measured.
  uint64_t frame(uint64_t t, uint64_t freq, std::FILE* log);
  // Resampler counts read at this present; growth is charged only across a normal gap.
  void audio(uint64_t new_gap_us, uint64_t underrun_frames, uint64_t overflow_drops);
  void report(const char* label, double audio_dry_ms, double audio_dropped_ms, std::FILE* log);
  // The window comes back after another presenter held it: the next present measures no gap.
  void resume() { last_counter = 0; }
  // The same, when the other presenter's last present was at counter t: the next present
  // measures the gap from there (the seam between the two), whatever its length.
  void resume_from(uint64_t t) {
    last_counter = t;
    seam = t != 0;
  }
  bool seam = false;  // the next gap measured is a seam's
};

}  // namespace tessel
