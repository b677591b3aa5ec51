/*
 * Turns down, move, up and cancel events into gestures by keeping one slot for each finger that is
 * down. Events enter through process, while long presses come only from check_long_press, which
 * the owner has to call as time passes. The slots share one sequence, which runs from the first
 * finger down until the last one leaves. A second finger sets multi_, which turns off tap, drag
 * and long press for the rest of that sequence. Gestures are appended to the caller's vector,
 * which is not cleared first.
 */
#include "host/touch_recognizer.h"

#include <cmath>

namespace tessel {

const char* touch_phase_name(uint8_t phase) {
  // The enum value is the index, so the order here and the bound below must follow the enum.
  static const char* const kNames[] = {"down", "move", "up", "cancel"};
  return phase < 4 ? kNames[phase] : "unknown";
}

const char* touch_source_name(uint8_t source) {
  static const char* const kNames[] = {"finger", "mouse", "tcp"};
  return source < 3 ? kNames[source] : "unknown";
}

const char* gesture_kind_name(uint8_t kind) {
  static const char* const kNames[] = {"tap",         "long_press",     "drag_begin",       "drag_move",
                                       "drag_end",    "swipe",          "two_finger_tap",   "three_finger_tap",
                                       "back",        "cancel"};
  return kind < 10 ? kNames[kind] : "unknown";
}

const char* swipe_direction_name(uint8_t direction) {
  static const char* const kNames[] = {"none", "left", "right", "up", "down"};
  return direction < 5 ? kNames[direction] : "unknown";
}

TouchRecognizer::PointerSlot* TouchRecognizer::find(int32_t id) {
  // Free slots have id 0, so the active test keeps them from matching a real pointer 0.
  for (PointerSlot& s : slots_)
    if (s.active && s.id == id) return &s;
  return nullptr;
}

int TouchRecognizer::active_count() const {
  int n = 0;
  for (const PointerSlot& s : slots_) n += s.active ? 1 : 0;
  return n;
}

// Velocity, swipe, finger count, seq and frame keep their defaults; callers fill in what applies.
TouchGesture TouchRecognizer::from_slot(const PointerSlot& slot, uint8_t kind, uint32_t t_ms) const {
  TouchGesture g;
  g.kind = kind;
  g.pointer = slot.id;
  g.t_ms = t_ms;
  g.x = slot.vx;
  g.y = slot.vy;
  g.start_x = slot.start_vx;
  g.start_y = slot.start_vy;
  g.drawable_x = slot.dx;
  g.drawable_y = slot.dy;
  g.start_drawable_x = slot.start_dx;
  g.start_drawable_y = slot.start_dy;
  // Unsigned subtraction stays right when the clock wraps: down at 0xFFFFFFF0 and now 0x10 gives
  // 32 ms.
  g.duration_ms = t_ms - slot.down_ms;
  g.start_in_view = slot.start_in_view;
  g.source = slot.source;
  return g;
}

void TouchRecognizer::process(const TouchEvent& e, std::vector<TouchGesture>& out) {
  switch (e.phase) {
    case kTouchDown:
      down(e, out);
      break;
    case kTouchMove:
    case kTouchUp:
      move_or_up(e, out);
      break;
    case kTouchCancel:
      cancel(e, out);
      break;
    default:
      break;
  }
}

void TouchRecognizer::down(const TouchEvent& e, std::vector<TouchGesture>& out) {
  // A repeated down for a pointer that is still active reuses its slot instead of taking a second
  // one.
  PointerSlot* slot = find(e.pointer);
  if (slot == nullptr) {
    for (PointerSlot& s : slots_) {
      if (!s.active) {
        s = PointerSlot{};
        s.active = true;
        s.id = e.pointer;
        slot = &s;
        break;
      }
    }
  }
  // Later events of such a pointer find no slot and are ignored.
  if (slot == nullptr) return;  // ten pointers already down
  slot->source = e.source;
  slot->start_dx = slot->dx = e.dx;
  slot->start_dy = slot->dy = e.dy;
  slot->start_vx = slot->vx = e.vx;
  slot->start_vy = slot->vy = e.vy;
  slot->start_in_view = e.in_view;
  slot->down_ms = slot->last_ms = e.t_ms;
  // The down position seeds the history, so end_drag has at least one sample to measure from.
  slot->history[0] = {e.dx, e.dy, e.t_ms};
  slot->history_count = 1;
  slot->history_newest = 0;

  const int n = active_count();
  if (!sequence_active_) {
    sequence_active_ = true;
    sequence_start_ms_ = e.t_ms;
    max_fingers_ = 1;
    spoiled_ = false;
    multi_ = false;
  } else if (n >= 2) {
    // When a second finger joins, a drag or long press already reported is closed with a cancel.
    // Once is enough, because no drag or long press starts while multi_ is set.
    if (!multi_) {
      for (PointerSlot& other : slots_) {
        if (!other.active || &other == slot) continue;
        if (other.dragging || other.long_pressed) {
          out.push_back(from_slot(other, kGestureCancel, e.t_ms));
          other.dragging = false;
        }
      }
    }
    multi_ = true;
    // Counted from the first finger, not the previous one: with 200 ms, fingers at 0, 150 and 250
    // spoil the multi-finger tap.
    if (e.t_ms - sequence_start_ms_ > join_ms) spoiled_ = true;
  }
  // Keeps the peak, since fingers may lift one by one before the tap is judged.
  if (n > max_fingers_) max_fingers_ = n;
}

void TouchRecognizer::end_drag(PointerSlot& slot, uint32_t t_ms, std::vector<TouchGesture>& out) const {
  // Velocity over the samples of the last 100 ms.
  int ref = slot.history_newest;
  // Steps back from the newest sample while samples are recent enough. The release itself is the
  // newest, so a finger that rested for more than 100 ms before lifting leaves dt at 0, gets zero
  // velocity and cannot swipe.
  for (int step = 0; step < slot.history_count - 1; ++step) {
    // Adding kHistory - 1 steps back without a negative operand: index 0 goes to 5.
    const int older = (ref + kHistory - 1) % kHistory;
    if (t_ms - slot.history[older].t_ms > 100) break;
    ref = older;
  }
  const uint32_t dt = t_ms - slot.history[ref].t_ms;
  float vdx = 0.0f, vdy = 0.0f;
  if (dt != 0) {
    // 60 pixels in 50 ms give 1200 drawable pixels per second.
    vdx = (slot.dx - slot.history[ref].x) * 1000.0f / static_cast<float>(dt);
    vdy = (slot.dy - slot.history[ref].y) * 1000.0f / static_cast<float>(dt);
  }
  TouchGesture end = from_slot(slot, kGestureDragEnd, t_ms);
  end.velocity_x = view_per_drawable * vdx;
  end.velocity_y = view_per_drawable * vdy;
  out.push_back(end);

  const float ddx = slot.dx - slot.start_dx;
  const float ddy = slot.dy - slot.start_dy;
  const float distance = std::sqrt(ddx * ddx + ddy * ddy);
  const float speed = std::sqrt(vdx * vdx + vdy * vdy);
  // One axis must be at least twice the other: (80, 30) is straight, (80, 50) is not.
  const bool straight = std::fabs(ddx) >= 2.0f * std::fabs(ddy) || std::fabs(ddy) >= 2.0f * std::fabs(ddx);
  // At 6 pixels per mm the default limits are 48 pixels and 720 pixels per second. The distance is
  // start to end, not the path length.
  if (distance >= px_per_mm * swipe_min_mm && speed >= px_per_mm * swipe_min_mm_per_s && straight) {
    // A swipe follows its drag end and carries the same position and velocity.
    TouchGesture swipe = end;
    swipe.kind = kGestureSwipe;
    if (std::fabs(ddx) > std::fabs(ddy)) {
      swipe.swipe = ddx >= 0.0f ? kSwipeRight : kSwipeLeft;
    } else {
      swipe.swipe = ddy >= 0.0f ? kSwipeDown : kSwipeUp;
    }
    out.push_back(swipe);
  }
}

void TouchRecognizer::move_or_up(const TouchEvent& e, std::vector<TouchGesture>& out) {
  PointerSlot* slot = find(e.pointer);
  if (slot == nullptr) return;
  slot->dx = e.dx;
  slot->dy = e.dy;
  slot->vx = e.vx;
  slot->vy = e.vy;
  slot->last_ms = e.t_ms;
  slot->history_newest = (slot->history_newest + 1) % kHistory;
  slot->history[slot->history_newest] = {e.dx, e.dy, e.t_ms};
  if (slot->history_count < kHistory) ++slot->history_count;

  const float ddx = slot->dx - slot->start_dx;
  const float ddy = slot->dy - slot->start_dy;
  const float slop = slop_mm * px_per_mm;
  // The defaults give 15 pixels of slop: (9, 12) is exactly 15 and still counts as resting. The
  // flag stays set even if the finger comes back.
  if (!slot->moved && ddx * ddx + ddy * ddy > slop * slop) {
    slot->moved = true;
    spoiled_ = true;
  }
  // The event that crosses the slop gives drag begin, even if it is the up event, so a drag end
  // has a begin before it. A long-pressed finger does not start a drag.
  if (!multi_ && slot->moved && !slot->long_pressed) {
    if (!slot->dragging) {
      slot->dragging = true;
      out.push_back(from_slot(*slot, kGestureDragBegin, e.t_ms));
    } else if (e.phase == kTouchMove) {
      out.push_back(from_slot(*slot, kGestureDragMove, e.t_ms));
    }
  }
  if (e.phase == kTouchMove) return;

  if (!multi_) {
    if (slot->dragging) {
      end_drag(*slot, e.t_ms, out);
    } else if (!slot->moved && !slot->long_pressed) {
      out.push_back(from_slot(*slot, kGestureTap, e.t_ms));
    }
  }
  // Copied before the slot is freed, because the count below must leave this finger out while the
  // gesture still needs its data.
  const PointerSlot released = *slot;
  *slot = PointerSlot{};
  if (active_count() > 0) return;
  if (multi_ && !spoiled_ && e.t_ms - sequence_start_ms_ <= multi_tap_max_ms) {
    // Four or more fingers are also reported as a three-finger tap, with the real number in
    // fingers.
    TouchGesture g = from_slot(released, max_fingers_ < 3 ? kGestureTwoFingerTap : kGestureThreeFingerTap, e.t_ms);
    g.duration_ms = e.t_ms - sequence_start_ms_;
    g.fingers = static_cast<uint8_t>(max_fingers_);
    out.push_back(g);
  }
  sequence_active_ = false;
  multi_ = false;
}

void TouchRecognizer::cancel(const TouchEvent& e, std::vector<TouchGesture>& out) {
  PointerSlot* slot = find(e.pointer);
  if (slot == nullptr) return;
  // With multi_ set, the cancel was already sent when the second finger joined.
  if (!multi_ && (slot->dragging || slot->long_pressed)) out.push_back(from_slot(*slot, kGestureCancel, e.t_ms));
  *slot = PointerSlot{};
  if (active_count() == 0) {
    sequence_active_ = false;
    multi_ = false;
  }
}

void TouchRecognizer::check_long_press(uint32_t now_ms, std::vector<TouchGesture>& out) {
  if (multi_) return;
  for (PointerSlot& s : slots_) {
    if (!s.active || s.moved || s.long_pressed) continue;
    const uint32_t elapsed = now_ms - s.down_ms;
    // If now_ms is slightly older than the down time, the difference wraps to a huge value; the
    // signed test rejects it. Now 1000 and down 1005 would otherwise count as a long press.
    if (elapsed >= long_press_ms && static_cast<int32_t>(elapsed) >= 0) {
      s.long_pressed = true;
      TouchGesture g = from_slot(s, kGestureLongPress, now_ms);
      g.duration_ms = elapsed;
      out.push_back(g);
    }
  }
}

void TouchRecognizer::cancel_all(uint32_t now_ms, std::vector<TouchGesture>& out) {
  for (PointerSlot& s : slots_) {
    if (!s.active) continue;
    if (!multi_ && (s.dragging || s.long_pressed)) out.push_back(from_slot(s, kGestureCancel, now_ms));
    s = PointerSlot{};
  }
  sequence_active_ = false;
  multi_ = false;
}

void TouchRecognizer::pointers(std::vector<TouchPointer>& out) const {
  out.clear();
  for (const PointerSlot& s : slots_) {
    if (!s.active) continue;
    TouchPointer p;
    p.id = s.id;
    p.x = s.vx;
    p.y = s.vy;
    p.drawable_x = s.dx;
    p.drawable_y = s.dy;
    p.start_x = s.start_vx;
    p.start_y = s.start_vy;
    p.down_ms = s.down_ms;
    p.moved = s.moved;
    p.long_pressed = s.long_pressed;
    out.push_back(p);
  }
}

}  // namespace tessel
