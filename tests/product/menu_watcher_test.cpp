// The menu watcher: the highlighted main-menu choice and the state word it leads to.
#include <gtest/gtest.h>

#include <vector>

#include "product/menu_watcher.h"

namespace quor {
namespace {

// One call of step(): the state word, then the two menu bytes in argument order.
struct Frame {
  uint32_t state;
  uint8_t m1, m2;
};

// Feeds the frames to a fresh watcher and keeps the last result that is not kEntryNone, so quiet
// frames after a hit don't hide it. It can't show on which frame a kind came, which the second
// test checks.
int32_t run(const std::vector<Frame>& frames) {
  MenuWatcher w;
  int32_t last = kEntryNone;
  for (const Frame& f : frames) {
    const int32_t k = w.step(f.state, f.m1, f.m2);
    if (k != kEntryNone) last = k;
  }
  return last;
}

TEST(MenuWatcher, EntryKindFromChoiceAndNextState) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int32_t kind;
  };
  // State 4 is the menu. {4, 2, 0} followed directly by 11 gives training, but with state 5 in
  // between the choice is lost.
  const Case cases[] = {
      {"local versus", {{4, 2, 2}, {7, 0, 0}}, kEntryLocalVersus},
      {"training", {{4, 2, 0}, {11, 0, 0}}, kEntryTraining},
      {"online", {{4, 1, 0}, {12, 0, 0}}, kEntryOnlineLobby},
      {"training choice to another state", {{4, 2, 0}, {7, 0, 0}}, kEntryNone},
      {"training through another state", {{4, 2, 0}, {5, 0, 0}, {11, 0, 0}}, kEntryNone},
      {"other choice", {{4, 0, 0}, {11, 0, 0}}, kEntryNone},
      {"last highlighted choice counts", {{4, 2, 2}, {4, 2, 0}, {11, 0, 0}}, kEntryTraining},
      {"never on the menu", {{1, 2, 0}, {11, 0, 0}}, kEntryNone},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.frames), c.kind) << c.name;
}

TEST(MenuWatcher, FiresOnlyOnTheFrameThatLeavesTheMenu) {
  MenuWatcher w;
  EXPECT_EQ(w.step(4, 2, 0), kEntryNone);
  EXPECT_EQ(w.step(11, 0, 0), kEntryTraining);
  // The frame before this one was already 11, not the menu.
  EXPECT_EQ(w.step(11, 0, 0), kEntryNone);
  EXPECT_EQ(w.previous_state, 11u);
}

}  // namespace
}  // namespace quor
