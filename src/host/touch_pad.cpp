/*
 * Lays out, hit-tests and draws an on-screen gamepad, and sorts fingers between the pad, its
 * toggle button and the touch model. handle_pad_finger picks a finger's role at touch down and
 * keeps it in a PadPointer slot until the finger lifts or the slots are cleared. Pad fingers hold
 * key bits, which pad_pressed_keys merges and draw_pad highlights; a toggle finger taps or drags
 * the button; the others go on through forward. The layout is not stored: compute_pad_layout
 * rebuilds it from the window state at each use, so drawing and hit tests follow the same
 * geometry.
 */
#include "host/touch_pad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "host/touch_state.h"

namespace tessel {
namespace {

// One bit per key, set while pressed, so the keys of several fingers can be joined with |.
constexpr uint16_t kKeyA = 0x001, kKeyB = 0x002, kKeySelect = 0x004, kKeyStart = 0x008, kKeyRight = 0x010,
                   kKeyLeft = 0x020, kKeyUp = 0x040, kKeyDown = 0x080, kKeyR = 0x100, kKeyL = 0x200;

constexpr uint32_t kBody = 0x961C100C, kOutline = 0xD2FCF4F0, kPressed = 0xE64AD6FF, kLabel = 0xEBFFFFFF,
                   kAColour = 0xBE4034C4, kBColour = 0xBEC87828, kTogglePressed = 0xAAFFD250,
                   kToggleShown = 0x784AD6FF, kToggleHidden = 0x6E261A14, kToggleOutline = 0x96F8EEE6,
                   kToggleIcon = 0xBEF8EEE6;

// Edges count as inside, and grow widens all four sides: a rectangle from 100 to 110 with grow 4
// accepts 96 to 114.
bool in_rect(const PadRect& r, float x, float y, float grow) {
  return x >= r.x - grow && x <= r.x + r.w + grow && y >= r.y - grow && y <= r.y + r.h + grow;
}

bool toggle_enabled(const HostWindowState& s) { return s.touch_policy_game && (s.touch_controls || s.touch_emulation); }

void forward(HostWindowState& s, const PadPointer& p, uint8_t phase, bool from_mouse) {
  TouchEvent e;
  e.t_ms = touch_clock_ms();
  // Keeps the low 31 bits, so the id handed on is never negative.
  e.pointer = static_cast<int32_t>(p.id & 0x7FFFFFFF);
  e.phase = phase;
  e.source = from_mouse ? kTouchMouse : kTouchFinger;
  e.dx = p.x;
  e.dy = p.y;
  const ContentRect& c = s.content;
  // Guards the divisions; with an empty picture vx and vy keep their defaults. With the content at
  // x 100 and 480 wide for 240 logical pixels, drawable x 340 becomes (340 - 100) * 240 / 480 =
  // 120.
  if (c.width >= 1 && c.height >= 1 && s.logical_width >= 1 && s.logical_height >= 1) {
    e.vx = (p.x - static_cast<float>(c.x)) * static_cast<float>(s.logical_width) / static_cast<float>(c.width);
    e.vy = (p.y - static_cast<float>(c.y)) * static_cast<float>(s.logical_height) / static_cast<float>(c.height);
  }
  // The far edges are outside: with a logical width of 240, a vx of 240 is not in view. Such
  // events are still recorded, with in_view false.
  e.in_view = e.vx >= 0.0f && e.vy >= 0.0f && e.vx < static_cast<float>(s.logical_width) &&
              e.vy < static_cast<float>(s.logical_height);
  touch_state().record_event(e);
}

// The active test matters because an emptied slot still holds a default id, which a real finger's
// id could equal.
PadPointer* find_pointer(HostWindowState& s, uint64_t id) {
  for (PadPointer& p : s.pad_pointers)
    if (p.active && p.id == id) return &p;
  return nullptr;
}

void draw_button(HostOverlay& o, const PadRect& r, bool pressed, float radius, float t, float ppm, const char* label) {
  o.fill_rect(r.x, r.y, r.w, r.h, radius, pressed ? kPressed : kBody, true);
  o.stroke_rect(r.x, r.y, r.w, r.h, radius, t, kOutline, true);
  if (o.supports_text()) {
    // The text is limited by the button's height and by its physical size. At 10 pixels per mm a
    // button 75 high gets min(46.5, 34) = 34, one 45 high gets 27.9.
    const float size = std::min(0.62f * r.h, 3.4f * ppm);
    o.draw_text(r.x + r.w / 2.0f, r.y + (r.h - size) / 2.0f, size, kLabel, label, 1, true);
  }
}

}  // namespace

// Depends on the state alone and changes nothing. Sizes are written in millimetres: s turns them
// into pixels, and u does the same after shrinking by k, which is below 1 only in portrait.
PadLayout compute_pad_layout(const HostWindowState& st) {
  PadLayout p;
  const float s = std::max(1.0f, st.px_per_mm);
  const float left = static_cast<float>(st.safe_insets[0]);
  const float top = static_cast<float>(st.safe_insets[1]);
  const float right = static_cast<float>(st.drawable_width - st.safe_insets[2]);
  const float bottom = static_cast<float>(st.drawable_height - st.safe_insets[3]);
  const ContentRect& c = st.content;
  // Free height under the picture in millimetres, negative when the picture runs past the bottom
  // inset.
  const float below = (bottom - static_cast<float>(c.y + c.height)) / s;
  const bool landscape = st.drawable_width >= st.drawable_height;
  float k = 1.0f;
  if (!landscape) {
    // At full size the D-pad with its margin takes 27 mm and the round buttons 31.95, so 63.95
    // leaves 5 between them. With at least 32.5 mm below the picture the height limits k too: 40
    // mm gives at most 0.8. As 32.5 / 50 is 0.65, k never falls under that floor.
    const float k0 = std::clamp(((right - left) / s) / 63.95f, 0.65f, 1.0f);
    k = below >= 32.5f ? std::min(k0, below / 50.0f) : k0;
  }
  const float u = k * s;
  const float m = 4.0f * u;
  p.dpad_radius = 11.5f * u;
  p.dpad_bar = 9.0f * u;
  p.a_radius = p.b_radius = 6.5f * u;
  const float lw = 18.0f * u, lh = 7.5f * u, sw = 11.0f * u, sh = 4.5f * u;
  p.l.w = p.r.w = lw;
  p.l.h = p.r.h = lh;
  p.select.w = p.start.w = sw;
  p.select.h = p.start.h = sh;
  const float mid = (left + right) / 2.0f;
  if (landscape) {
    p.l.x = left + m;
    p.l.y = top + m;
    p.r.x = right - m - lw;
    p.r.y = top + m;
    const float space_left = std::max(0.0f, static_cast<float>(c.x) - left);
    const float space_right = std::max(0.0f, right - static_cast<float>(c.x + c.width));
    // The D-pad is centred in the bar beside the picture if the bar holds it with both margins, 31
    // mm in all. Otherwise it sits a margin in from the inset and may cover the picture.
    p.dpad_x = space_left < 2.0f * (11.5f * u + m) ? left + m + 11.5f * u : left + space_left / 2.0f;
    // The middle between A and B. 13.975 is their offset of 7.475 plus the radius 6.5, so in a
    // narrow bar A's right edge ends exactly one margin from the inset. Mixing s and u is harmless
    // here, as k is 1 in landscape.
    const float line = space_right < 2.0f * (13.975f * s + m) ? right - m - 13.975f * s : right - space_right / 2.0f;
    p.dpad_y = bottom - m - 11.5f * u - 6.0f * s;
    p.a_x = line + 7.475f * u;
    p.a_y = p.dpad_y - 5.85f * u;
    p.b_x = line - 7.475f * u;
    p.b_y = p.dpad_y + 5.85f * u;
    p.select.x = mid - sw - 3.0f * s;
    p.select.y = p.start.y = bottom - m - sh;
    p.start.x = mid + 3.0f * s;
  } else {
    // The pad starts right under the picture when 50 units fit there; otherwise it is raised over
    // the picture to keep that height.
    const float gy = std::min(static_cast<float>(c.y + c.height), bottom - 50.0f * u);
    p.l.x = left + m;
    p.l.y = gy;
    p.r.x = right - m - lw;
    p.r.y = gy;
    p.a_x = right - m - 6.5f * u;
    p.b_x = p.a_x - 14.95f * u;
    p.dpad_x = left + m + 11.5f * u;
    const float sy = bottom - 0.75f * m - sh;
    // Halfway between the underside of L and R, which are 7.5 units high, and the top of SELECT
    // and START.
    p.dpad_y = (gy + 7.5f * u + sy) / 2.0f;
    p.a_y = p.dpad_y - 5.85f * u;
    p.b_y = p.dpad_y + 5.85f * u;
    p.select.x = mid - sw - 3.0f * s;
    p.select.y = p.start.y = sy;
    p.start.x = mid + 3.0f * s;
  }
  // Sized with s rather than u, so the toggle does not shrink along with a portrait pad.
  const float w = 8.0f * s, h = 0.72f * w;
  float cx = right - 3.0f * s - w / 2.0f, cy = bottom - 3.0f * s - h / 2.0f;
  // The saved position is the button's centre as fractions of the area inside the insets, so it
  // carries over to other window sizes.
  if (st.touch_audio.toggle_position_saved) {
    cx = left + (right - left) * st.touch_audio.toggle_x;
    cy = top + (bottom - top) * st.touch_audio.toggle_y;
  }
  // std::clamp requires low <= high. The inner max keeps that true when the area is narrower than
  // the button.
  cx = std::clamp(cx, left + w / 2.0f, std::max(left + w / 2.0f, right - w / 2.0f));
  cy = std::clamp(cy, top + h / 2.0f, std::max(top + h / 2.0f, bottom - h / 2.0f));
  p.toggle = {cx - w / 2.0f, cy - h / 2.0f, w, h};
  return p;
}

// Returns the keys under one point. Zero at touch down makes handle_pad_finger forward the finger
// instead of giving it to the pad.
uint16_t pad_hit_test(const PadLayout& p, float x, float y, float slop) {
  uint16_t keys = 0;
  const float dx = x - p.dpad_x, dy = y - p.dpad_y, R = p.dpad_radius;
  if (std::fabs(dx) <= 1.35f * R && std::fabs(dy) <= 1.35f * R) {
    const float d = 0.18f * R;
    // The longer axis wins and a tie goes to vertical, so one finger gives a single direction.
    // With R 100, (30, -20) is Right, while (10, 5) lies within the dead zone of 18 and gives
    // none.
    if (std::fabs(dx) > std::fabs(dy)) {
      if (dx > d) keys |= kKeyRight;
      if (dx < -d) keys |= kKeyLeft;
    } else {
      if (dy < -d) keys |= kKeyUp;
      if (dy > d) keys |= kKeyDown;
    }
  }
  // Each circle reaches 1.3 radii, 8.45 units, and the centres are about 19 apart, so one finger
  // cannot press A and B together.
  if (std::hypot(x - p.a_x, y - p.a_y) <= 1.3f * p.a_radius) keys |= kKeyA;
  if (std::hypot(x - p.b_x, y - p.b_y) <= 1.3f * p.b_radius) keys |= kKeyB;
  const float grow = 2.0f * slop;
  if (in_rect(p.select, x, y, grow)) keys |= kKeySelect;
  if (in_rect(p.start, x, y, grow)) keys |= kKeyStart;
  if (in_rect(p.r, x, y, grow)) keys |= kKeyR;
  if (in_rect(p.l, x, y, grow)) keys |= kKeyL;
  return keys;
}

// Merging across fingers is what allows chords, and diagonals too, since a single finger gives one
// direction.
uint16_t pad_pressed_keys(const HostWindowState& s) {
  uint16_t keys = 0;
  for (const PadPointer& p : s.pad_pointers)
    if (p.active && p.on_pad) keys |= p.keys;
  return keys;
}

// Empties the slots without sending an up or cancel to the touch model. Later moves of a finger
// still held find no slot and are ignored until it touches down again.
void clear_pad_pointers(HostWindowState& s) {
  for (PadPointer& p : s.pad_pointers) p = PadPointer{};
}

void handle_pad_finger(HostWindowState& s, const SDL_Event& event) {
  if (!(s.touch_controls || s.touch_policy_game || s.touch_emulation)) return;
  const SDL_TouchFingerEvent& f = event.tfinger;
  // SDL reports finger positions as fractions of the window, so 0.25 on a drawable 1920 wide is
  // pixel 480.
  const float x = f.x * static_cast<float>(s.drawable_width);
  const float y = f.y * static_cast<float>(s.drawable_height);
  const uint64_t id = static_cast<uint64_t>(f.fingerId);
  const bool from_mouse = f.touchId == SDL_MOUSE_TOUCHID;
  const float ppm = s.px_per_mm;
  if (event.type == SDL_FINGERDOWN) {
    PadPointer* p = find_pointer(s, id);
    if (p == nullptr) {
      for (PadPointer& q : s.pad_pointers) {
        if (!q.active) {
          q = PadPointer{};
          q.active = 1;
          q.id = id;
          p = &q;
          break;
        }
      }
    }
    if (p == nullptr) return;  // ten fingers already down
    p->x = p->start_x = x;
    p->y = p->start_y = y;
    const PadLayout layout = compute_pad_layout(s);
    uint16_t keys = 0;
    // The toggle is tested before the pad, so it stays reachable where the two overlap.
    if (toggle_enabled(s) && in_rect(layout.toggle, x, y, 2.0f * ppm)) {
      p->on_toggle = 1;
      // The offset from finger to button centre, so that a drag does not make the button jump.
      // Grabbed at 490 with its centre at 500, it is centred on 610 when the finger reaches 600.
      p->grab_dx = layout.toggle.x + layout.toggle.w / 2.0f - x;
      p->grab_dy = layout.toggle.y + layout.toggle.h / 2.0f - y;
    } else if (s.touch_audio.pad_visible && s.touch_controls && (keys = pad_hit_test(layout, x, y, ppm)) != 0) {
      p->on_pad = 1;
      p->keys = keys;
    } else {
      p->forwarded = 1;
      forward(s, *p, kTouchDown, from_mouse);
    }
    return;
  }
  if (event.type != SDL_FINGERMOTION && event.type != SDL_FINGERUP) return;
  PadPointer* p = find_pointer(s, id);
  if (p == nullptr) return;
  const bool up = event.type == SDL_FINGERUP;
  p->x = x;
  p->y = y;
  // A pad finger may slide from key to key, or off them all with keys 0, and still belongs to the
  // pad; it is never handed to the touch model midway.
  if (p->on_pad) {
    p->keys = pad_hit_test(compute_pad_layout(s), x, y, ppm);
  } else if (p->forwarded) {
    forward(s, *p, up ? kTouchUp : kTouchMove, from_mouse);
  } else if (p->on_toggle) {
    // Travel beyond 2.5 mm turns the tap into a drag. The flag stays set, so coming back to the
    // start does not make it a tap again.
    if (!p->toggle_moved && std::hypot(x - p->start_x, y - p->start_y) > 2.5f * ppm) p->toggle_moved = 1;
    if (p->toggle_moved) {
      // The inverse of the saved-position step in compute_pad_layout. The floor of 1 keeps the
      // divisions defined when the insets use up the drawable.
      const float w = std::max(1.0f, static_cast<float>(s.drawable_width - s.safe_insets[0] - s.safe_insets[2]));
      const float h = std::max(1.0f, static_cast<float>(s.drawable_height - s.safe_insets[1] - s.safe_insets[3]));
      s.touch_audio.toggle_x = std::clamp((x + p->grab_dx - static_cast<float>(s.safe_insets[0])) / w, 0.0f, 1.0f);
      s.touch_audio.toggle_y = std::clamp((y + p->grab_dy - static_cast<float>(s.safe_insets[1])) / h, 0.0f, 1.0f);
      s.touch_audio.toggle_position_saved = true;
      // The position follows each motion, but the file is written just once, at the lift.
      if (up) rewrite_config_ini(s);
    } else if (up && in_rect(compute_pad_layout(s).toggle, x, y, 2.0f * ppm)) {
      // Flips the visibility, except that the pad cannot be shown while touch_controls is off. The
      // test below then skips the write if nothing changes and a choice was already saved.
      const bool shown = !s.touch_audio.pad_visible && s.touch_controls;
      if (!(shown == s.touch_audio.pad_visible && s.touch_audio.pad_visibility_saved)) {
        s.touch_audio.pad_visible = shown;
        s.touch_audio.pad_visibility_saved = true;
        // Releases keys other fingers hold on the pad, so that none stays pressed when it is
        // hidden.
        for (PadPointer& q : s.pad_pointers)
          if (q.on_pad) q.keys = 0;
        rewrite_config_ini(s);
        std::fprintf(stderr, "host_window: touch pad %s\n", shown ? "shown" : "hidden");
        std::fflush(stderr);
      }
    }
  }
  // Comes last because the branches above need the slot's role; it also drops any keys just
  // computed for a lifting finger.
  if (up) *p = PadPointer{};
}

void draw_pad(HostWindowState& s, HostOverlay& o) {
  if (!s.touch_audio.pad_visible || !s.touch_controls) return;
  const PadLayout p = compute_pad_layout(s);
  const uint16_t pressed = pad_pressed_keys(s);
  const float ppm = s.px_per_mm;
  const float t = std::max(2.0f, 0.45f * ppm);
  const float cx = p.dpad_x, cy = p.dpad_y, R = p.dpad_radius, b = p.dpad_bar, cr = 0.2f * b;
  o.fill_rect(cx - b / 2.0f, cy - R, b, 2.0f * R, cr, kBody, true);
  o.fill_rect(cx - R, cy - b / 2.0f, 2.0f * R, b, cr, kBody, true);
  // A highlight covers the arm from its tip to the central square, R - b / 2 long, and is drawn
  // before the outlines so that they stay visible.
  if (pressed & kKeyUp) o.fill_rect(cx - b / 2.0f, cy - R, b, R - b / 2.0f, cr, kPressed, true);
  if (pressed & kKeyDown) o.fill_rect(cx - b / 2.0f, cy + b / 2.0f, b, R - b / 2.0f, cr, kPressed, true);
  if (pressed & kKeyLeft) o.fill_rect(cx - R, cy - b / 2.0f, R - b / 2.0f, b, cr, kPressed, true);
  if (pressed & kKeyRight) o.fill_rect(cx + b / 2.0f, cy - b / 2.0f, R - b / 2.0f, b, cr, kPressed, true);
  o.stroke_rect(cx - b / 2.0f, cy - R, b, 2.0f * R, cr, t, kOutline, true);
  o.stroke_rect(cx - R, cy - b / 2.0f, 2.0f * R, b, cr, t, kOutline, true);
  struct Round {
    float x, y, r;
    uint16_t key;
    uint32_t colour;
    const char* label;
  };
  const Round rounds[2] = {{p.a_x, p.a_y, p.a_radius, kKeyA, kAColour, "A"}, {p.b_x, p.b_y, p.b_radius, kKeyB, kBColour, "B"}};
  for (const Round& r : rounds) {
    o.fill_circle(r.x, r.y, r.r, (pressed & r.key) ? kPressed : r.colour, true);
    o.stroke_circle(r.x, r.y, r.r, t, kOutline, true);
    // Starting 2.6 mm above the centre puts the middle of the 5.2 mm line on it.
    if (o.supports_text()) o.draw_text(r.x, r.y - 2.6f * ppm, 5.2f * ppm, kLabel, r.label, 1, true);
  }
  draw_button(o, p.l, pressed & kKeyL, 2.0f * ppm, t, ppm, "L");
  draw_button(o, p.r, pressed & kKeyR, 2.0f * ppm, t, ppm, "R");
  draw_button(o, p.select, pressed & kKeySelect, p.select.h / 2.0f, t, ppm, "SELECT");
  draw_button(o, p.start, pressed & kKeyStart, p.start.h / 2.0f, t, ppm, "START");
}

void draw_pad_toggle(HostWindowState& s, HostOverlay& o) {
  if (!toggle_enabled(s)) return;
  const PadRect r = compute_pad_layout(s).toggle;
  bool grabbed = false;
  for (const PadPointer& p : s.pad_pointers) grabbed = grabbed || (p.active && p.on_toggle);
  // A finger on the toggle takes precedence over the colours for shown and hidden.
  const uint32_t fill = grabbed ? kTogglePressed : s.touch_audio.pad_visible ? kToggleShown : kToggleHidden;
  o.fill_rect(r.x, r.y, r.w, r.h, 0.3f * r.h, fill, true);
  o.stroke_rect(r.x, r.y, r.w, r.h, 0.3f * r.h, 1.5f, kToggleOutline, true);
  // The icon, a small cross and two dots, is sized from k and so scales with the button.
  const float k = 0.18f * r.h, ix = r.x + 0.32f * r.w, iy = r.y + 0.5f * r.h;
  o.fill_rect(ix - 0.4f * k, iy - 1.2f * k, 0.8f * k, 2.4f * k, 0.0f, kToggleIcon, true);
  o.fill_rect(ix - 1.2f * k, iy - 0.4f * k, 2.4f * k, 0.8f * k, 0.0f, kToggleIcon, true);
  o.fill_circle(r.x + 0.68f * r.w, iy - 0.5f * k, 0.55f * k, kToggleIcon, true);
  o.fill_circle(r.x + 0.8f * r.w, iy + 0.5f * k, 0.55f * k, kToggleIcon, true);
}

}  // namespace tessel
