// Recognises the US menu choice that leads into a Japanese select: the choice highlighted while
// the main menu shows, confirmed by the state word the game moves to next.
#pragma once

#include <cstdint>

namespace quor {

enum EntryKind : int32_t { kEntryNone = 0, kEntryLocalVersus = 1, kEntryOnlineLobby = 2, kEntryTraining = 3 };

struct MenuWatcher {
  uint32_t previous_state = 0;
  int32_t pending = kEntryNone;

  // One call per frame with the state word and the two menu bytes; the entry kind chosen on this
  // frame, or kEntryNone.
  int32_t step(uint32_t state, uint8_t m1, uint8_t m2);
};

}  // namespace quor
