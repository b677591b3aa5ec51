// The on-screen GBA pad: layout in drawable pixels from the display density and safe insets,
// hit test, finger handling (pad keys, the show/hide toggle and its drag, everything else to the
// touch model) and drawing. Runs on the window's thread.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace tessel {

class HostOverlay;
struct HostWindowState;

struct PadRect {
  float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;
};

struct PadLayout {
  float dpad_x = 0.0f, dpad_y = 0.0f, dpad_radius = 0.0f, dpad_bar = 0.0f;
  float a_x = 0.0f, a_y = 0.0f, a_radius = 0.0f;
  float b_x = 0.0f, b_y = 0.0f, b_radius = 0.0f;
  PadRect l, r, select, start;
  PadRect toggle;
};

struct PadPointer {
  uint64_t id = 0;
  float x = 0.0f, y = 0.0f;
  uint16_t keys = 0;
  uint8_t active = 0;
  uint8_t on_pad = 0;
  uint8_t on_toggle = 0;
  uint8_t toggle_moved = 0;
  float start_x = 0.0f, start_y = 0.0f;
  float grab_dx = 0.0f, grab_dy = 0.0f;
  uint8_t forwarded = 0;
};
constexpr int kPadPointers = 10;

PadLayout compute_pad_layout(const HostWindowState& state);
// Key bits (KEYINPUT order, active high) under a drawable point.
uint16_t pad_hit_test(const PadLayout& layout, float x, float y, float slop);
void draw_pad(HostWindowState& state, HostOverlay& overlay);
void draw_pad_toggle(HostWindowState& state, HostOverlay& overlay);
// Finger down, motion and up events for the pad and the touch model.
void handle_pad_finger(HostWindowState& state, const SDL_Event& event);
// Key bits held by fingers on the pad.
uint16_t pad_pressed_keys(const HostWindowState& state);
void clear_pad_pointers(HostWindowState& state);

}  // namespace tessel
