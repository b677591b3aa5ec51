// The roster cursors over the 8x4 grid, the random pick and the confirm countdown.
#include <gtest/gtest.h>

#include "product/local_selection.h"

namespace quor {
namespace {

constexpr uint32_t kAll = 0x17FFFFF;

// One frame with the given newly pressed keys for each player (held keys repeat on their own).
uint8_t press(LocalSelection& s, uint16_t p1, uint16_t p2 = 0) {
  PlayerInputState in[2];
  in[0].update(p1);
  in[1].update(p2);
  return s.step_cursors(in);
}

TEST(LocalSelection, CursorMovesSkipEmptyCellsAndRestOnRandomCells) {
  struct Case {
    uint8_t from;
    uint16_t key;
    uint8_t to;
    uint8_t fighter;
  };
  const Case cases[] = {
      {2, kKeyRight, 5, 3},             // row 0: the two empty cells are skipped
      {10, kKeyRight, 11, kRandomFighter},  // row 1 stops on the random cells
      {11, kKeyRight, 12, kRandomFighter},
      {12, kKeyRight, 13, 0},
      {0, kKeyLeft, 7, 5},              // wraps within the row
      {5, kKeyDown, 13, 0},             // vertical moves change only the row
      {29, kKeyDown, 5, 3},             // and wrap within the column
      {2, kKeyUp, 26, 18},
      {19, kKeyUp, 11, kRandomFighter},  // column 3: only cell 11 may hold the cursor
      {11, kKeyDown, 11, kRandomFighter},  // nothing else in that column: the cursor stays
      {2, kKeyRight | kKeyLeft, 2, 0},     // opposite keys cancel
  };
  for (const Case& c : cases) {
    LocalSelection s;
    s.reset(c.from, 22, false);
    s.available = kAll;
    const uint8_t changed = press(s, c.key);
    EXPECT_EQ(s.cursor1, c.to) << int(c.from) << " key " << c.key;
    if (c.to != c.from) {
      EXPECT_EQ(s.fighter1, c.fighter) << int(c.from);
      EXPECT_EQ(changed, 1);
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

TEST(LocalSelection, HorizontalStepWinsOverVertical) {
  LocalSelection s;
  s.reset(13, 22, false);
  press(s, kKeyRight | kKeyDown);
  EXPECT_EQ(s.cursor1, 14);
}

TEST(LocalSelection, MatchStartsOnTheEighteenthFrameWithBothReady) {
  LocalSelection s;
  s.reset(13, 22, false);
  s.available = kAll;
  press(s, kKeyA, kKeyA);
  EXPECT_TRUE(s.ready1 && s.ready2);
  for (int frame = 2; frame < 18; ++frame) {
    press(s, 0);
    EXPECT_FALSE(s.start) << frame;
  }
  press(s, 0);
  EXPECT_TRUE(s.start);
  EXPECT_EQ(press(s, kKeyB), 0);  // nothing moves once the match is to start
  EXPECT_TRUE(s.ready1);

  LocalSelection t;
  t.reset(13, 22, false);
  t.available = kAll;
  press(t, kKeyA, kKeyA);
  for (int i = 0; i < 5; ++i) press(t, 0);
  press(t, 0, kKeyB);  // un-readying resets the count
  EXPECT_EQ(t.confirm_frames, 0u);
  press(t, 0, kKeyA);
  EXPECT_EQ(t.confirm_frames, 1u);
}

TEST(LocalSelection, NothingIsConfirmedWithoutAvailableFighters) {
  LocalSelection s;
  s.reset(11, 12, false);
  s.fighter1 = s.fighter2 = kRandomFighter;
  s.available = 0;
  press(s, kKeyA, kKeyA);
  EXPECT_EQ(s.fighter1, kRandomFighter);
  EXPECT_FALSE(s.ready1 || s.ready2);
  s.reset(13, 22, false);
  press(s, kKeyA);  // the reset availability holds fighters 0..11 only until it is updated
  EXPECT_TRUE(s.ready1);
}

TEST(LocalSelection, RandomCellPicksAnAvailableFighterAndKeepsTheCursor) {
  LocalSelection s;
  s.reset(11, 22, false);
  s.fighter1 = kRandomFighter;
  s.available = 1u << 9;  // only fighter 9 (cell 31)
  EXPECT_EQ(press(s, kKeyA), 1);
  EXPECT_EQ(s.fighter1, 9);
  EXPECT_EQ(s.cursor1, 11);
  EXPECT_TRUE(s.ready1);
  EXPECT_NE(s.random_state, kRandomSeed);
}

TEST(LocalSelection, BBacksOutOrUnreadies) {
  LocalSelection s;
  s.reset(13, 22, false);
  s.available = kAll;
  press(s, kKeyA);
  press(s, kKeyB);
  EXPECT_FALSE(s.ready1);
  EXPECT_FALSE(s.cancel);
  press(s, kKeyB);
  EXPECT_TRUE(s.cancel);
  EXPECT_EQ(press(s, kKeyRight), 0);
}

TEST(LocalSelection, TrainingPicksBothFightersWithPlayerOnesKeys) {
  LocalSelection s;
  s.reset(13, 22, true);
  s.available = kAll;
  press(s, kKeyA, kKeyA);  // player 2's own keys do nothing
  EXPECT_TRUE(s.ready1);
  EXPECT_FALSE(s.ready2);
  EXPECT_EQ(press(s, kKeyRight), 2);  // now player 1's keys move player 2's cursor
  EXPECT_EQ(s.cursor2, 23);
  EXPECT_EQ(s.cursor1, 13);
  EXPECT_EQ(press(s, kKeyB), 1);  // B un-readies player 1 again
  EXPECT_FALSE(s.ready1);
  press(s, kKeyA);
  press(s, kKeyA);
  EXPECT_TRUE(s.ready1 && s.ready2);
  for (int i = 0; i < 16; ++i) press(s, 0);
  EXPECT_FALSE(s.start);
  press(s, 0);
  EXPECT_TRUE(s.start);
}

TEST(RosterGrid, EveryPortedFighterButTwentyThreeHasACell) {
  for (int f = 0; f <= 24; ++f) EXPECT_EQ(roster_cell_of(f) < 0, f == 23) << f;
  EXPECT_EQ(roster_cell_of(0), 13);
  EXPECT_EQ(roster_cell_of(7), 22);
}

}  // namespace
}  // namespace quor
