/*
 * Derives edges, auto-repeat and quick re-presses from one raw key mask per update, then copies
 * the result into guest memory.
 */
#include "product/player_input.h"

#include "product/us_cartridge.h"
#include "runtime/runtime_abi.h"

namespace quor {

void PlayerInputState::update(uint16_t raw) {
  previous = current;
  current = raw & kKeyMask;
  pressed = current & static_cast<uint16_t>(~previous);
  released = previous & static_cast<uint16_t>(~current);
  repeat = pressed;
  for (int k = 0; k < 10; ++k) {
    if ((current >> k) & 1u) {
      // A held key counts 1 to 13, reaches 14 on update 14 and drops to 11, so the next pulse
      // comes on update 17.
      if (++counters[k] > 13) {
        counters[k] = 11;
        repeat |= static_cast<uint16_t>(1u << k);
      }
    } else {
      counters[k] = 0;
    }
  }
  // history[15] is the previous update, history[14 - n] the one n + 1 updates before it.
  uint16_t recent = 0;
  // This must run before the shift below. A key held at update 5, released at 6 and pressed at 7
  // is found in history[14], so it counts as quick.
  for (int ago = 2; ago <= 7; ++ago) recent |= history[16 - ago];
  quick = pressed & recent;
  for (int i = 0; i < 15; ++i) history[i] = history[i + 1];
  history[15] = current;
}

void write_guest_input_state(const PlayerInputState& s, int player) {
  const us::GuestInputAddresses& a = us::kPlayerInput[player == 0 ? 0 : 1];
  bus_write_u32(a.current, s.current);
  bus_write_u32(a.previous, s.previous);
  bus_write_u32(a.pressed, s.pressed);
  bus_write_u32(a.released, s.released);
  bus_write_u32(a.repeat, s.repeat);
  bus_write_u32(a.quick, s.quick);
  for (uint32_t k = 0; k < 10; ++k) bus_write_u8(a.counters + k, s.counters[k]);
  for (uint32_t i = 0; i < 16; ++i) bus_write_u16(a.history + 2 * i, s.history[i]);
}

}  // namespace quor
