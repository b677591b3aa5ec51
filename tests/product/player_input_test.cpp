// Key edges, auto-repeat and the quick-press window of one player's input state.
#include <gtest/gtest.h>

#include <vector>

#include "product/player_input.h"

namespace quor {
namespace {

TEST(PlayerInputState, HeldKeyRepeatsOnItsFourteenthUpdateThenEveryThird) {
  PlayerInputState s;
  std::vector<int> repeats;
  for (int frame = 1; frame <= 26; ++frame) {
    s.update(kKeyRight);
    if (s.repeat & kKeyRight) repeats.push_back(frame);
  }
  EXPECT_EQ(repeats, (std::vector<int>{1, 14, 17, 20, 23, 26}));
  s.update(0);
  EXPECT_EQ(s.counters[4], 0);
  EXPECT_EQ(s.released, kKeyRight);
  s.update(kKeyRight);
  EXPECT_EQ(s.counters[4], 1);
  EXPECT_EQ(s.repeat, kKeyRight);  // a fresh press, not a repeat pulse
}

TEST(PlayerInputState, QuickIsASecondPressWithinSevenUpdates) {
  struct Case {
    int gap;  // updates with the key up between the two presses
    bool quick;
  };
  const Case cases[] = {{1, true}, {3, true}, {6, true}, {7, false}, {10, false}};
  for (const Case& c : cases) {
    PlayerInputState s;
    s.update(kKeyA);
    for (int i = 0; i < c.gap; ++i) s.update(0);
    s.update(kKeyA);
    EXPECT_EQ(s.pressed, kKeyA) << c.gap;
    EXPECT_EQ((s.quick & kKeyA) != 0, c.quick) << "gap " << c.gap;
  }
}

TEST(PlayerInputState, HistoryKeepsTheLastSixteenMasksOldestFirst) {
  PlayerInputState s;
  for (uint16_t m = 1; m <= 20; ++m) s.update(m);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s.history[i], 5 + i);
  EXPECT_EQ(s.current, 20);
  EXPECT_EQ(s.previous, 19);
  s.update(0xFFFF);
  EXPECT_EQ(s.current, kKeyMask);  // ten key bits only
}

}  // namespace
}  // namespace quor
