/*
 * Holds saved states in a bounded queue, oldest first, and drops from the front once the
 * configured count is passed.
 */
#include "session/rewind_history.h"

#include <utility>

namespace tessel {

uint16_t RewindHistory::ring_size_for(uint32_t seconds, uint32_t interval_frames) {
  const uint64_t interval = interval_frames == 0 ? 1 : interval_frames;
  if (seconds == 0) return 0;
  // Rounds the division up and adds one entry: 10 seconds at interval 7 gives (600 + 6) / 7 + 1 =
  // 87.
  return static_cast<uint16_t>((uint64_t{seconds} * 60 + interval - 1) / interval + 1);
}

void RewindHistory::configure(uint32_t seconds, uint32_t interval_frames) {
  interval_ = interval_frames == 0 ? 1 : interval_frames;
  ring_size_ = ring_size_for(seconds, interval_frames);
  entries_.clear();
}

void RewindHistory::push(uint64_t frame, std::vector<uint8_t>&& bytes) {
  entries_.push_back(Entry{frame, std::move(bytes)});
  while (entries_.size() > ring_size_) {
    spare_ = std::move(entries_.front().bytes);
    // Empties the dropped entry's buffer but keeps its capacity.
    spare_.clear();
    entries_.pop_front();
  }
}

long RewindHistory::find_at_or_before(uint64_t target) const {
  // Searching from the back finds the latest match only if frames were pushed in rising order.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].frame <= target) return static_cast<long>(i);
  }
  return -1;
}

void RewindHistory::drop_newer_than(size_t index) {
  while (entries_.size() > index + 1) entries_.pop_back();
}

}  // namespace tessel
