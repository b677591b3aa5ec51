// Both local players' key state while the JP select runs, written into the US game's input
// variables in place of its own player-1 input routine.
#pragma once

#include <cstdint>

namespace quor {

// Raw masks are active high (bit set = key held), KEYINPUT bit order.
enum GbaKey : uint16_t {
  kKeyA = 1u << 0,
  kKeyB = 1u << 1,
  kKeySelect = 1u << 2,
  kKeyStart = 1u << 3,
  kKeyRight = 1u << 4,
  kKeyLeft = 1u << 5,
  kKeyUp = 1u << 6,
  kKeyDown = 1u << 7,
  kKeyR = 1u << 8,
  kKeyL = 1u << 9,
};
constexpr uint16_t kKeyMask = 0x3FF;

struct PlayerInputState {
  uint16_t current = 0;
  uint16_t previous = 0;
  uint16_t pressed = 0;
  uint16_t released = 0;
  uint16_t repeat = 0;  // pressed plus auto-repeat pulses
  uint16_t quick = 0;   // pressed now and also held 2 to 7 updates ago
  uint8_t counters[10] = {};
  uint16_t history[16] = {};  // oldest first; the last entry is current

  // A held key repeats on its 14th update and then every 3rd.
  void update(uint16_t raw);
};

// Writes player n's state (0 or 1) into the US game's variables for that player.
void write_guest_input_state(const PlayerInputState& state, int player);

}  // namespace quor
