/*
 * Records how long each present blocks and how far apart presents are. enable sizes the ring and
 * restarts the counts, record fills one slot per present, and summary_into and dump read the slots
 * back. count_ keeps growing while slots are reused, so its remainder by the ring size finds a
 * record's slot, and subtracting from it finds the oldest one kept.
 */
#include "host/present_cadence.h"

#include <algorithm>
#include <cinttypes>

namespace tessel {
namespace {

// The product is formed in 128 bits because ticks times a million can exceed 64. At 10,000,000
// ticks a second, 166,667 ticks give 16,666. Results too long for 32 bits, about 71 minutes, stay
// at the maximum.
uint32_t to_us(uint64_t ticks, uint64_t frequency) {
  if (frequency == 0) return 0;
  const unsigned __int128 us = static_cast<unsigned __int128>(ticks) * 1000000u / frequency;
  return us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

}  // namespace

void PresentCadence::enable(uint64_t frequency, std::string dump_path) {
  ring_.assign(kRingSize, CadenceRecord{});
  count_ = 0;
  previous_ = 0;
  frequency_ = frequency;
  dump_path_ = dump_path.empty() ? std::string("_present_cadence.csv") : std::move(dump_path);
  enabled_ = true;
}

void PresentCadence::record(uint64_t before, uint64_t after, uint64_t refresh_count, bool fullscreen,
                            std::FILE* log) {
  // Also protects the ring, which has no slots until enable has run.
  if (!enabled_) return;
  CadenceRecord& r = ring_[count_ % kRingSize];
  r.counter = before;
  r.block_us = to_us(after - before, frequency_);
  // Measured from start to start, so it includes the previous call's blocking time. Zero marks the
  // first present, which has no predecessor.
  r.gap_us = previous_ == 0 ? 0 : to_us(before - previous_, frequency_);
  r.refresh_count = refresh_count;
  r.fullscreen = fullscreen ? 1 : 0;
  previous_ = before;
  ++count_;
  if (count_ % kSummaryEvery == 0 && log != nullptr) {
    char line[320];
    if (summary_into(line, sizeof line) > 0) std::fputs(line, log);
  }
}

std::string PresentCadence::summary() const {
  char line[320];
  return summary_into(line, sizeof line) > 0 ? std::string(line) : std::string();
}

int PresentCadence::summary_into(char* line, size_t size) const {
  // Far fewer than the ring holds, so the records in the window have not been overwritten.
  const uint64_t n = std::min<uint64_t>(count_, kSummaryEvery);
  if (n < 2 || size == 0) return 0;
  uint32_t blocks[kSummaryEvery];
  uint32_t gaps[kSummaryEvery];
  size_t gap_count = 0;
  uint64_t gap_sum = 0;
  int fullscreen = 0;
  int buckets[6] = {0, 0, 0, 0, 0, 0};
  int na = 0;
  uint64_t last_refresh = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Oldest first: with count_ at 1000 this visits records 640 to 999.
    const CadenceRecord& r = ring_[(count_ - n + i) % kRingSize];
    blocks[i] = r.block_us;
    // Zero gaps are left out so that the first present does not distort the rate.
    if (r.gap_us != 0) {
      gaps[gap_count++] = r.gap_us;
      gap_sum += r.gap_us;
    }
    fullscreen += r.fullscreen;
    if (r.refresh_count == 0) {
      ++na;
    } else if (last_refresh != 0) {
      // Differences of five or more share the last bucket.
      ++buckets[std::min<uint64_t>(r.refresh_count - last_refresh, 5)];
    }
    // An unknown count resets this to 0, so no difference is taken across it.
    last_refresh = r.refresh_count;
  }
  std::sort(blocks, blocks + n);
  std::sort(gaps, gaps + gap_count);
  // Percentiles take the lower neighbour in sorted order: for 360 values, p50 is index 179 and p95
  // index 341.
  const uint32_t gap_p50 = gap_count == 0 ? 0 : gaps[static_cast<size_t>((gap_count - 1) * 0.5)];
  // Gaps of 16,667 microseconds give 60.00.
  const double fps = gap_sum == 0 ? 0.0 : static_cast<double>(gap_count) * 1000000.0 / static_cast<double>(gap_sum);
  return std::snprintf(line, size,
                "[present-cadence] n=%llu fps=%.2f block_us p50=%u p95=%u max=%u gap_us p50=%u "
                "rdel{0:%d 1:%d 2:%d 3:%d 4:%d 5+:%d na:%d} dwm_hz=%.2f fs=%d/%d\n",
                static_cast<unsigned long long>(count_), fps, blocks[static_cast<size_t>((n - 1) * 0.5)],
                blocks[static_cast<size_t>((n - 1) * 0.95)], blocks[n - 1], gap_p50, buckets[0], buckets[1],
                buckets[2], buckets[3], buckets[4], buckets[5], na, 0.0, fullscreen, static_cast<int>(n));
}

bool PresentCadence::dump(std::FILE* log) const {
  // Having nothing to write counts as success, and no file is created.
  if (!enabled_ || count_ == 0) return true;
  std::FILE* f = std::fopen(dump_path_.c_str(), "w");
  if (f == nullptr) {
    if (log != nullptr) std::fprintf(log, "[present-cadence] cannot write %s\n", dump_path_.c_str());
    return false;
  }
  const uint64_t n = std::min<uint64_t>(count_, kRingSize);
  // Number of the oldest record still held: after 20,000 presents it is 3616.
  const uint64_t first = count_ - n;
  const uint64_t origin = ring_[first % kRingSize].counter;
  std::fputs("idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen\n", f);
  uint64_t last_refresh = 0;
  for (uint64_t i = first; i < count_; ++i) {
    const CadenceRecord& r = ring_[i % kRingSize];
    const double t_ms = frequency_ == 0 ? 0.0 : static_cast<double>(r.counter - origin) * 1000.0 / frequency_;
    // Stays -1 when there is no earlier known count to compare with.
    long long rdelta = -1;
    // Unlike the summary, an unknown count is skipped here, so the next difference spans it.
    if (r.refresh_count != 0) {
      if (last_refresh != 0) rdelta = static_cast<long long>(r.refresh_count - last_refresh);
      last_refresh = r.refresh_count;
    }
    std::fprintf(f, "%llu,%.3f,%u,%u,%llu,%lld,%u\n", static_cast<unsigned long long>(i), t_ms, r.gap_us, r.block_us,
                 static_cast<unsigned long long>(r.refresh_count), rdelta, static_cast<unsigned>(r.fullscreen));
  }
  // Closing flushes buffered rows, so a write that fails this late still gives false.
  const bool ok = std::fclose(f) == 0;
  if (log != nullptr) {
    std::fprintf(log, "[present-cadence] dumped %llu presents -> %s\n", static_cast<unsigned long long>(n),
                 dump_path_.c_str());
  }
  return ok;
}

}  // namespace tessel
