// The Japanese roster select: both players' cursors over the 8x4 grid, their fighters and ready
// flags, the random pick and the confirm countdown.
#pragma once

#include <cstdint>

#include "product/player_input.h"

namespace quor {

constexpr int kRosterColumns = 8;
constexpr int kRosterRows = 4;
constexpr int kRosterCells = kRosterColumns * kRosterRows;
constexpr uint8_t kRandomFighter = 255;
constexpr uint32_t kRandomSeed = 0x51554F52;
// Cells that hold no fighter but where the cursor may rest (the random pick).
constexpr int kRandomCellA = 11;
constexpr int kRandomCellB = 12;
// Frames both players stay confirmed before the match starts.
constexpr uint32_t kConfirmFrames = 18;

// 0-based fighter per cell, -1 empty. Fighter 23 has no cell.
extern const int8_t kRosterGrid[kRosterCells];

// First cell holding fighter f, or -1.
int roster_cell_of(int fighter);

struct LocalSelection {
  uint8_t cursor1 = 0;
  uint8_t fighter1 = 0;  // 255 while a random cell is highlighted and nothing was picked
  uint8_t ready1 = 0;
  uint8_t cursor2 = 0;
  uint8_t fighter2 = 0;
  uint8_t ready2 = 0;
  uint32_t random_state = kRandomSeed;
  uint16_t row_mask = 0x1FFF;  // one-row layout only
  uint32_t available = 0;      // bit n: fighter n may be confirmed
  uint8_t grid_mode = 1;
  uint8_t single_controller = 0;  // training: player 1's keys pick both fighters
  uint32_t confirm_frames = 0;
  uint8_t cancel = 0;
  uint8_t start = 0;

  // The state jp_entry and local_select_begin start from, with the two cursors given.
  void reset(uint8_t first_cursor1, uint8_t first_cursor2, bool training);
  // One frame of the select; bit n of the result is set when player n's fighter changed.
  uint8_t step_cursors(const PlayerInputState inputs[2]);
  // The fighter can be confirmed: below 32 with its available bit set.
  bool confirmable(uint8_t fighter) const { return fighter < 32 && ((available >> fighter) & 1u) != 0; }
};

}  // namespace quor
