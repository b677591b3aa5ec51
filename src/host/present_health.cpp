/*
 * Measures the time from one present to the next and holds each gap pending until the following
 * present, so that a gap is counted only when presenting went on after it. frame returns the gap
 * it just measured, which audio takes to decide whether lost sound belongs to normal play; report
 * drops a gap still pending before it prints the totals.
 */
#include "host/present_health.h"

#include <algorithm>

namespace tessel {

uint64_t PresentHealth::frame(uint64_t t, uint64_t freq, std::FILE* log) {
  if (pending_gap_us != 0) {
    const uint64_t gap = pending_gap_us;
    pending_gap_us = 0;
    if (gap > 25000) ++late_frames;
    if (gap > 100000) {
      ++hitches;
      // After 20 lines hitches are still counted but no longer logged.
      if (hitch_lines < 20) {
        ++hitch_lines;
        const double since = freq == 0 ? 0.0 : static_cast<double>(pending_counter - first_counter) / freq;
        if (log != nullptr) {
          std::fprintf(log, "host_window: hitch %.1f ms at frame %llu, %.1f s into the session\n", gap / 1000.0,
                       static_cast<unsigned long long>(pending_frame), since);
        }
      }
    }
    max_gap_us = std::max(max_gap_us, gap);
  }
  // With freq 1000000000, a difference of 30000000 gives 30000 us, which the next call counts as
  // late but not as a hitch.
  uint64_t new_gap = 0;
  if (last_counter != 0 && freq != 0) {
    // 128-bit product: a long stop of a nanosecond counter must not wrap into a short gap.
    const unsigned __int128 us = static_cast<unsigned __int128>(t - last_counter) * 1000000u / freq;
    // A longer gap is a stop of the session (a pause, the background), unless it is a seam.
    if (us < 2000000 || seam) {
      new_gap = static_cast<uint64_t>(us);
      pending_gap_us = new_gap;
      pending_frame = frames;
      pending_counter = t;
    }
  }
  if (first_counter == 0) first_counter = t;
  last_counter = t;
  seam = false;
  ++frames;
  return new_gap;
}

void PresentHealth::audio(uint64_t new_gap_us, uint64_t underruns, uint64_t overflows) {
  if (new_gap_us != 0 && new_gap_us <= 100000) {
    if (underruns > last_underruns) audio_dry_frames += underruns - last_underruns;
    if (overflows > last_overflows) audio_dropped_frames += overflows - last_overflows;
  }
  // The baselines move on whatever the gap was, so growth across a stop or a hitch is never
  // charged to a later present.
  last_underruns = underruns;
  last_overflows = overflows;
}

void PresentHealth::report(const char* label, double dry_ms, double dropped_ms, std::FILE* log) {
  if (pending_gap_us > 100000 && log != nullptr) {
    std::fprintf(log, "host_window: %.1f ms before the last frame (%s), not counted\n", pending_gap_us / 1000.0,
                 label);
  }
  pending_gap_us = 0;
  if (log == nullptr) return;
  std::fprintf(log,
               "host_window: session_health (%s) frames=%llu late_frames=%llu hitches=%llu max_gap_ms=%.1f "
               "audio_dry_ms=%.1f audio_dropped_ms=%.1f\n",
               label, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(late_frames),
               static_cast<unsigned long long>(hitches), max_gap_us / 1000.0, dry_ms, dropped_ms);
}

}  // namespace tessel
