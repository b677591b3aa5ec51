// The host window's own notice: a few words shown across the top of the window for a while, for
// what the host layer could not do that a player should know of (a config.ini it cannot read or
// rewrite). Set from any thread (the settings writer's too); read by the frame thread as it draws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace tessel {

// For how long a notice of the host window is shown: the time of a slot notice (some five
// seconds), and twice that for what is said as the game starts, before the player looks.
constexpr uint32_t kHostNoticeMs = 5000;
constexpr uint32_t kHostStartNoticeMs = 10000;

class HostNotice {
 public:
  // Between two draws at most this much of the notice's time is used up: the time the window
  // is not drawn (lent to a fight, in the background, stalled) does not count.
  static constexpr uint32_t kMaxStepMs = 100;

  // Replaces the notice; it lasts duration_ms of being drawn.
  void show(std::string text, uint32_t duration_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    left_ms_ = text_.empty() ? 0 : duration_ms;
    drawn_ = false;
  }

  // Once per drawn frame: the notice while it lasts, else empty. now_ms is the drawing's clock;
  // the time since the call before (at most kMaxStepMs) is taken from what is left.
  std::string frame_text(uint32_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text_.empty()) return {};
    if (drawn_) {
      const uint32_t step = std::min(now_ms - last_ms_, kMaxStepMs);  // a clock that goes back counts the most
      left_ms_ = left_ms_ > step ? left_ms_ - step : 0;
    }
    drawn_ = true;
    last_ms_ = now_ms;
    if (left_ms_ == 0) text_.clear();
    return text_;
  }

  // The notice as it stands, without counting any time.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  uint32_t left_ms_ = 0;
  bool drawn_ = false;
  uint32_t last_ms_ = 0;
};

}  // namespace tessel
