/*
 * Remembers which menu entry was highlighted and reports it once, on the frame the game leaves the
 * main menu for the matching state.
 */
#include "product/menu_watcher.h"

#include "product/us_cartridge.h"

namespace quor {

int32_t MenuWatcher::step(uint32_t s, uint8_t m1, uint8_t m2) {
  if (s == us::kStateMainMenu) {
    if (m1 == 2 && m2 == 2) {
      pending = kEntryLocalVersus;
    } else if (m1 == 2 && m2 == 0) {
      pending = kEntryTraining;
    } else if (m1 == 1 && m2 == 0) {
      pending = kEntryOnlineLobby;
    } else {
      pending = kEntryNone;
    }
  }
  int32_t kind = kEntryNone;
  // pending is not updated outside the menu, so it still holds the last highlight here. Leaving
  // for another state reports nothing.
  if (previous_state == us::kStateMainMenu && s != us::kStateMainMenu) {
    if (pending == kEntryLocalVersus && s == us::kStateVersusSelect) kind = kEntryLocalVersus;
    if (pending == kEntryOnlineLobby && s == us::kStateOnline) kind = kEntryOnlineLobby;
    if (pending == kEntryTraining && s == us::kStateSelect) kind = kEntryTraining;
  }
  previous_state = s;
  return kind;
}

}  // namespace quor
