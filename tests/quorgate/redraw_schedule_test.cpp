/*
 * Drives RedrawSchedule with made-up millisecond times, so ten seconds of the launcher's loop pass
 * without sleeping. One test counts draws and wakes over a table of cases; the other queries the
 * schedule directly around a single frame. Both report inputs through input() and finished frames
 * through drew(), which the later answers build on.
 */
#include "quorgate/redraw_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quor {
namespace {

struct LoopRun {
  int draws = 0;
  int wakes = 0;  // passes of the loop
};

// The launcher's loop over simulated time: wait as long as the schedule allows (or until the next
// input), take the input, draw when due.
LoopRun simulate(RedrawSchedule& schedule, uint64_t from, uint64_t to, const RedrawNeeds& needs,
             const std::vector<uint64_t>& inputs) {
  LoopRun run;
  size_t next = 0;
  uint64_t now = from;
  while (now < to) {
    // A wait of 0 must come with a due frame or an input, or time stands still and this loop never
    // ends.
    const uint64_t wake = now + schedule.wait_ms(now, needs);
    const bool input = next < inputs.size() && inputs[next] <= wake;
    // An input time already behind now is taken at now, so the clock never runs backwards.
    now = std::max(now, input ? inputs[next] : wake);
    if (now >= to) break;
    ++run.wakes;
    if (input) {
      schedule.input();
      ++next;
    }
    if (schedule.due(now, needs)) {
      schedule.drew(now);
      ++run.draws;
    }
  }
  return run;
}

// The end is excluded: every(0, 10000, 1) stops at 9999. A step of 0 would never finish.
std::vector<uint64_t> every(uint64_t from, uint64_t to, uint64_t step) {
  std::vector<uint64_t> at;
  for (uint64_t t = from; t < to; t += step) at.push_back(t);
  return at;
}

TEST(RedrawSchedule, DrawsWhenSomethingChangesAndAtMostAtTheDisplayRate) {
  RedrawNeeds idle;
  RedrawNeeds counting;
  counting.counting = true;
  RedrawNeeds game;
  game.game_running = true;
  RedrawNeeds blinking;
  blinking.timer_ms = 200;
  const struct {
    const char* name;
    RedrawNeeds needs;
    std::vector<uint64_t> inputs;
    // 10000 / 16 = 625 periods plus a frame at time 0 make 626.
    int min_draws, max_draws;  // over 10 s at a 16 ms display period
    // Each pass takes one input, so the storm's 10000 inputs need 10000 wakes.
    int max_wakes;
  } cases[] = {
      {"idle after start: the first frames, then nothing", idle, {}, 3, 3, 30},
      {"one click: a few frames to settle", idle, {5000}, 6, 6, 40},
      {"a storm of mouse motion is drawn at the display rate", idle, every(0, 10000, 1), 600, 626, 10010},
      {"a counted run draws every period", counting, {}, 600, 626, 640},
      {"a blinking cursor: five frames a second", blinking, {}, 50, 53, 80},
      {"the game runs: nothing drawn, looked at every 30 ms", game, {}, 0, 0, 340},
  };
  for (const auto& c : cases) {
    RedrawSchedule schedule(16);
    const LoopRun run = simulate(schedule, 0, 10000, c.needs, c.inputs);
    EXPECT_GE(run.draws, c.min_draws) << c.name;
    EXPECT_LE(run.draws, c.max_draws) << c.name;
    EXPECT_LE(run.wakes, c.max_wakes) << c.name;
  }
}

TEST(RedrawSchedule, WaitsForTheNextDisplayPeriodAfterAFrame) {
  RedrawSchedule schedule(16);
  const RedrawNeeds idle;
  ASSERT_TRUE(schedule.due(1000, idle));
  schedule.drew(1000);
  schedule.input();
  EXPECT_FALSE(schedule.due(1010, idle));
  // The next period starts at 1000 + 16 = 1016, 6 ms after 1010.
  EXPECT_EQ(schedule.wait_ms(1010, idle), 6u);
  EXPECT_TRUE(schedule.due(1016, idle));
  EXPECT_EQ(schedule.wait_ms(1016, idle), 0u);
}

}  // namespace
}  // namespace quor
