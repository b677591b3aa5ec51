/*
 * Turns each frame's key presses into cursor moves on a wrapping roster grid, fighter choices and
 * a start or cancel flag. step_cursors handles the two players in turn: it moves a cursor to the
 * next cell that may hold it, takes over that cell's fighter and lets the confirm key set the
 * ready flag. While both flags are set a frame counter runs up to the start. Once cancel or start
 * is set, further steps do nothing until the flags are cleared, as reset does.
 */
#include "product/local_selection.h"

namespace quor {

const int8_t kRosterGrid[kRosterCells] = {
    14, 13, 19, -1, -1, 3,  4,  5,   //
    24, 22, 12, -1, -1, 0,  1,  2,   //
    17, 16, 15, -1, -1, 6,  7,  8,   //
    21, 20, 18, -1, -1, 11, 10, 9,   //
};

int roster_cell_of(int fighter) {
  for (int c = 0; c < kRosterCells; ++c) {
    if (kRosterGrid[c] == fighter) return c;
  }
  return -1;
}

namespace {

bool cursor_may_rest(int cell) { return kRosterGrid[cell] >= 0 || cell == kRandomCellA || cell == kRandomCellB; }

uint8_t fighter_at(int cell) {
  const int8_t f = kRosterGrid[cell];
  return f < 0 ? kRandomFighter : static_cast<uint8_t>(f);
}

int step_of(uint16_t repeat, uint16_t minus, uint16_t plus) {
  return ((repeat & plus) ? 1 : 0) - ((repeat & minus) ? 1 : 0);
}

struct PlayerSlot {
  uint8_t& cursor;
  uint8_t& fighter;
  uint8_t& ready;
};

}  // namespace

// The fighters are fixed at 0 and 7, not looked up from the cursors. Cursors that agree with them
// are cells 13 and 22.
void LocalSelection::reset(uint8_t first_cursor1, uint8_t first_cursor2, bool training) {
  cursor1 = first_cursor1;
  fighter1 = 0;
  ready1 = 0;
  cursor2 = first_cursor2;
  fighter2 = 7;
  ready2 = 0;
  random_state = kRandomSeed;
  row_mask = 0x1FFF;
  available = 0xFFF;
  grid_mode = 1;
  single_controller = training ? 1 : 0;
  confirm_frames = 0;
  cancel = 0;
  start = 0;
}

uint8_t LocalSelection::step_cursors(const PlayerInputState inputs[2]) {
  if (cancel || start) return 0;
  // With one controller, B while player 2 is still choosing takes back player 1's confirmation
  // instead of cancelling the select.
  if (single_controller && ready1 && !ready2 && (inputs[0].pressed & kKeyB)) {
    ready1 = 0;
    confirm_frames = 0;
    return 1;
  }
  uint8_t changed = 0;
  PlayerSlot slots[2] = {{cursor1, fighter1, ready1}, {cursor2, fighter2, ready2}};
  // Chosen once, so the press that confirms player 1 does not also act for player 2.
  const int choosing = ready1 ? 1 : 0;
  for (int n = 0; n < 2; ++n) {
    const PlayerInputState* in = &inputs[n];
    if (single_controller) {
      if (n != choosing) continue;
      in = &inputs[0];
    }
    PlayerSlot& p = slots[n];
    if (in->pressed & kKeyB) {
      if (p.ready) {
        p.ready = 0;
      } else {
        cancel = 1;
      }
      continue;
    }
    if (p.ready) continue;
    const int h = step_of(in->repeat, kKeyLeft, kKeyRight);
    const int v = step_of(in->repeat, kKeyUp, kKeyDown);
    if (h != 0 || v != 0) {
      int column = p.cursor % kRosterColumns;
      int row = p.cursor / kRosterColumns;
      // Eight steps are enough to wrap round a whole row or column. Going right from cell 2 skips
      // the empty cells 3 and 4 and rests on cell 5. From cell 11, up or down finds no other
      // resting cell and comes back to 11, which counts as no change.
      for (int i = 0; i < 8; ++i) {
        if (h != 0) {
          column = (column + h + kRosterColumns) % kRosterColumns;
        } else {
          row = (row + v + kRosterRows) % kRosterRows;
        }
        const int cell = row * kRosterColumns + column;
        if (cursor_may_rest(cell)) {
          if (cell != p.cursor) {
            p.cursor = static_cast<uint8_t>(cell);
            p.fighter = fighter_at(cell);
            changed |= static_cast<uint8_t>(1u << n);
          }
          break;
        }
      }
    }
    if (in->pressed & kKeyA) {
      if (p.fighter == kRandomFighter) {
        uint32_t x = random_state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        random_state = x;
        const int first = static_cast<int>(x % kRosterCells);
        // The walk starts at a random cell and takes the first confirmable fighter, wrapping at
        // the end. If there is none, the fighter stays 255 and cannot become ready.
        for (int i = 0; i < kRosterCells; ++i) {
          const int cell = (first + i) % kRosterCells;
          const int8_t f = kRosterGrid[cell];
          if (f >= 0 && confirmable(static_cast<uint8_t>(f))) {
            p.fighter = static_cast<uint8_t>(f);
            changed |= static_cast<uint8_t>(1u << n);
            break;
          }
        }
      }
      if (confirmable(p.fighter)) p.ready = 1;
    }
  }
  if (cancel) {
    confirm_frames = 0;
  } else {
    // The frame of the second confirmation already counts as 1, and taking back either
    // confirmation restarts the count.
    confirm_frames = (ready1 && ready2) ? confirm_frames + 1 : 0;
    start = confirm_frames >= kConfirmFrames ? 1 : 0;
  }
  return changed;
}

}  // namespace quor
