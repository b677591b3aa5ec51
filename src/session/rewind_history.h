// In-memory rewind history: snapshots taken every few frames, newest last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace tessel {

class RewindHistory {
 public:
  struct Entry {
    uint64_t frame = 0;
    std::vector<uint8_t> bytes;
  };

  // Ring size from the options: 0 when seconds is 0, else
  // (seconds * 60 + interval - 1) / interval + 1 with interval at least 1.
  static uint16_t ring_size_for(uint32_t seconds, uint32_t interval_frames);

  RewindHistory() = default;
  RewindHistory(uint32_t seconds, uint32_t interval_frames) { configure(seconds, interval_frames); }
  void configure(uint32_t seconds, uint32_t interval_frames);

  uint32_t interval() const { return interval_; }
  uint16_t ring_size() const { return ring_size_; }
  bool enabled() const { return ring_size_ != 0; }

  // Frame of the next capture.
  uint64_t next_capture() const { return next_capture_; }
  void set_next_capture(uint64_t frame) { next_capture_ = frame; }
  bool capture_due(uint64_t frame) const { return enabled() && frame >= next_capture_; }

  // Appends, dropping the oldest entries beyond the ring size; the buffer of
  // a dropped entry is kept for take_spare.
  void push(uint64_t frame, std::vector<uint8_t>&& bytes);
  // A buffer to build the next capture in (empty contents, possibly with
  // capacity); hand it back with give_spare when it goes unused.
  std::vector<uint8_t> take_spare() { return std::move(spare_); }
  void give_spare(std::vector<uint8_t>&& bytes) { spare_ = std::move(bytes); }

  // Index of the newest entry whose frame is at most target; -1 when none.
  long find_at_or_before(uint64_t target) const;
  const Entry& at(size_t index) const { return entries_[index]; }
  // Drops every entry newer than index.
  void drop_newer_than(size_t index);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::deque<Entry> entries_;
  std::vector<uint8_t> spare_;
  uint32_t interval_ = 1;
  uint16_t ring_size_ = 0;
  uint64_t next_capture_ = 0;
};

}  // namespace tessel
