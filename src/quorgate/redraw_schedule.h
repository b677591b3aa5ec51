// When the launcher's loop draws and how long it may wait for events. Nothing is drawn while
// nothing changes: input earns a few frames so the interface settles, a timer of the page (a
// blinking text cursor, a capture waiting for released controls) redraws at its own pace, a
// counted run (--capture, --quit-after-frames) draws every frame, and no frame comes sooner than
// the display's period. While the game runs nothing is drawn and the game is looked at every 30 ms.
#pragma once

#include <cstdint>

namespace quor {

struct RedrawNeeds {
  bool game_running = false;
  bool counting = false;   // every frame is counted: draw at the display's rate
  uint32_t timer_ms = 0;   // 0: none; else draw again after this long
};

class RedrawSchedule {
 public:
  static constexpr uint32_t kGameWatchMs = 30;
  static constexpr uint32_t kIdleWaitMs = 500;  // also the pace of reaping a log viewer
  static constexpr uint32_t kSettleFrames = 3;

  explicit RedrawSchedule(uint32_t period_ms) : period_ms_(period_ms == 0 ? 1 : period_ms) {}

  // Something happened that may change what is shown.
  void input() { owed_ = kSettleFrames; }
  bool due(uint64_t now_ms, const RedrawNeeds& needs) const;
  // How long the loop may wait for the next event before it looks again.
  uint32_t wait_ms(uint64_t now_ms, const RedrawNeeds& needs) const;
  void drew(uint64_t now_ms);

 private:
  bool wanted(uint64_t now_ms, const RedrawNeeds& needs) const;
  uint64_t next_slot() const { return drawn_ ? last_ms_ + period_ms_ : 0; }

  uint32_t period_ms_;
  uint32_t owed_ = kSettleFrames;  // the first frames are owed
  uint64_t last_ms_ = 0;
  bool drawn_ = false;
};

}  // namespace quor
