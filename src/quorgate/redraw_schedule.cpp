/*
 * Decides from the last draw's time, the frames still owed and the caller's needs whether to draw
 * now or how long to sleep; drew() must follow each draw, or owed frames never run down.
 */
#include "quorgate/redraw_schedule.h"

#include <algorithm>

namespace quor {

bool RedrawSchedule::wanted(uint64_t now_ms, const RedrawNeeds& needs) const {
  if (needs.game_running) return false;
  if (needs.counting || owed_ > 0) return true;
  return needs.timer_ms != 0 && now_ms >= last_ms_ + needs.timer_ms;
}

bool RedrawSchedule::due(uint64_t now_ms, const RedrawNeeds& needs) const {
  return wanted(now_ms, needs) && now_ms >= next_slot();
}

uint32_t RedrawSchedule::wait_ms(uint64_t now_ms, const RedrawNeeds& needs) const {
  if (needs.game_running) return kGameWatchMs;
  uint64_t at = now_ms + kIdleWaitMs;
  if (needs.counting || owed_ > 0) {
    at = next_slot();
  } else if (needs.timer_ms != 0) {
    // With a 16 ms period and a 10 ms timer, a draw at 100 gives 116, not 110.
    at = std::max(last_ms_ + needs.timer_ms, next_slot());
  }
  return at <= now_ms ? 0 : static_cast<uint32_t>(std::min<uint64_t>(at - now_ms, kIdleWaitMs));
}

void RedrawSchedule::drew(uint64_t now_ms) {
  last_ms_ = now_ms;
  drawn_ = true;
  if (owed_ > 0) --owed_;
}

}  // namespace quor
