// Gesture recognition at its boundaries: slop, long-press threshold, join and multi-tap windows,
// swipe shape, multi-finger cancels and the ten-pointer cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/touch_recognizer.h"

namespace tessel {
namespace {

// Feeds short touch sequences to TouchRecognizer and compares the gestures that come out with
// expected text. The table test goes through run(), which turns Step rows into touch events or
// long-press checks, gathers the output in one vector and joins the gesture names with spaces.
// Time exists only as numbers in the rows, so limits are tested to the millisecond without
// waiting. The other two tests call the recogniser directly, because they look at its pointer list
// and at the fields of a swipe.
struct Step {
  char op;  // 'd' down, 'm' move, 'u' up, 'c' cancel, 'l' long-press check
  int pointer;
  uint32_t t;
  float x, y;  // drawable pixels (6 px per mm)
};

std::string run(const std::vector<Step>& steps) {
  TouchRecognizer r;  // 6 px/mm, view_per_drawable 0.25
  std::vector<TouchGesture> out;
  for (const Step& s : steps) {
    // A long-press check carries only a time; the pointer and position in such a row are fillers.
    if (s.op == 'l') {
      r.check_long_press(s.t, out);
      continue;
    }
    TouchEvent e;
    e.pointer = s.pointer;
    e.t_ms = s.t;
    e.dx = s.x;
    e.dy = s.y;
    // The recogniser does not get view positions from the drawable ones here; the sender fills in
    // both, using the same 0.25 as the recogniser.
    e.vx = s.x * 0.25f;
    e.vy = s.y * 0.25f;
    e.phase = s.op == 'd' ? kTouchDown : s.op == 'm' ? kTouchMove : s.op == 'u' ? kTouchUp : kTouchCancel;
    r.process(e, out);
  }
  std::string kinds;
  for (const TouchGesture& g : out) {
    if (!kinds.empty()) kinds += ' ';
    kinds += gesture_kind_name(g.kind);
    if (g.kind == kGestureSwipe) kinds += std::string(":") + swipe_direction_name(g.swipe);
  }
  return kinds;
}

TEST(TouchRecognizer, GestureTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // An empty string means that the steps must give no gesture at all.
    const char* want;
  };
  // At 6 pixels per mm the 2.5 mm slop is 15 pixels, so moving from 100 to 115 is still a tap and
  // 115.01 is a drag. The move that crosses the slop gives drag_begin, and only later moves give
  // drag_move. A long press is found by the check alone: a finger lifted after 5000 ms is a tap if
  // no check ran at 450 ms or later. The fast drag covers 140 pixels in 64 ms and swipes, while 90
  // pixels in 1500 ms does not.
  const Case cases[] = {
      {"still tap", {{'d', 1, 0, 100, 100}, {'u', 1, 120, 100, 100}}, "tap"},
      {"exactly the 2.5 mm slop is still a tap", {{'d', 1, 0, 100, 100}, {'m', 1, 50, 115, 100}, {'u', 1, 90, 115, 100}}, "tap"},
      {"a hair past the slop drags",
       {{'d', 1, 0, 100, 100}, {'m', 1, 50, 115.01f, 100}, {'u', 1, 900, 115.01f, 100}},
       "drag_begin drag_end"},
      {"crossing the slop on the up gives begin and end together", {{'d', 1, 0, 100, 100}, {'u', 1, 900, 130, 100}},
       "drag_begin drag_end"},
      {"long press at its threshold, nothing at release",
       {{'d', 1, 1000, 50, 50}, {'l', 0, 1449, 0, 0}, {'l', 0, 1450, 0, 0}, {'u', 1, 2000, 50, 50}},
       "long_press"},
      {"released before any check saw the threshold", {{'d', 1, 0, 50, 50}, {'l', 0, 449, 0, 0}, {'u', 1, 5000, 50, 50}},
       "tap"},
      {"second finger at 200 ms joins",
       {{'d', 1, 0, 50, 50}, {'d', 2, 200, 90, 50}, {'u', 1, 300, 50, 50}, {'u', 2, 450, 90, 50}},
       "two_finger_tap"},
      {"second finger at 201 ms spoils", {{'d', 1, 0, 50, 50}, {'d', 2, 201, 90, 50}, {'u', 1, 300, 50, 50}, {'u', 2, 400, 90, 50}},
       ""},
      {"two-finger tap may not last 451 ms", {{'d', 1, 0, 50, 50}, {'d', 2, 10, 90, 50}, {'u', 1, 300, 50, 50}, {'u', 2, 451, 90, 50}},
       ""},
      {"three fingers",
       {{'d', 1, 0, 50, 50}, {'d', 2, 30, 90, 50}, {'d', 3, 60, 130, 50}, {'u', 1, 200, 50, 50}, {'u', 2, 210, 90, 50},
        {'u', 3, 220, 130, 50}},
       "three_finger_tap"},
      {"fast straight drag swipes",
       {{'d', 1, 0, 100, 100}, {'m', 1, 16, 130, 100}, {'m', 1, 32, 160, 102}, {'m', 1, 48, 200, 104}, {'u', 1, 64, 240, 105}},
       "drag_begin drag_move drag_move drag_end swipe:right"},
      {"upward swipe",
       {{'d', 1, 0, 100, 300}, {'m', 1, 16, 100, 250}, {'m', 1, 32, 101, 200}, {'u', 1, 48, 102, 150}},
       "drag_begin drag_move drag_end swipe:up"},
      {"diagonal flick gives no swipe",
       {{'d', 1, 0, 100, 100}, {'m', 1, 16, 140, 130}, {'m', 1, 32, 180, 160}, {'u', 1, 48, 220, 190}},
       "drag_begin drag_move drag_end"},
      {"slow drag gives no swipe",
       {{'d', 1, 0, 100, 100}, {'m', 1, 500, 130, 100}, {'m', 1, 1000, 160, 100}, {'u', 1, 1500, 190, 100}},
       "drag_begin drag_move drag_end"},
      {"second finger cancels a drag and nothing is recognised until all are up",
       {{'d', 1, 0, 100, 100}, {'m', 1, 50, 150, 100}, {'d', 2, 100, 300, 100}, {'m', 1, 120, 200, 100}, {'u', 2, 150, 300, 100},
        {'u', 1, 160, 200, 100}},
       "drag_begin cancel"},
      {"cancelling a resting pointer gives nothing", {{'d', 1, 0, 100, 100}, {'c', 1, 50, 100, 100}}, ""},
      {"cancelling a drag", {{'d', 1, 0, 100, 100}, {'m', 1, 50, 150, 100}, {'c', 1, 60, 150, 100}}, "drag_begin cancel"},
      {"events of unknown pointers are ignored", {{'m', 7, 0, 1, 1}, {'u', 7, 1, 1, 1}, {'c', 7, 2, 1, 1}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.steps), c.want) << c.name;
}

TEST(TouchRecognizer, TenPointersAreTrackedAndTheEleventhIsIgnored) {
  TouchRecognizer r;
  std::vector<TouchGesture> out;
  // Eleven pointers, 0 to 10, go down at the same time; the phase is left at its default, which is
  // down.
  for (int i = 0; i < 11; ++i) {
    TouchEvent e;
    e.pointer = i;
    e.t_ms = 0;
    e.dx = 10.0f * i;
    r.process(e, out);
  }
  EXPECT_EQ(r.active_count(), 10);
  std::vector<TouchPointer> live;
  r.pointers(live);
  ASSERT_EQ(live.size(), 10u);
  // The last one kept is 9, so pointer 10 was turned away and did not push out an older one.
  EXPECT_EQ(live.back().id, 9);
  TouchEvent up;
  up.pointer = 10;
  up.phase = kTouchUp;
  // Lifting the pointer that was turned away must not free a place held by another.
  r.process(up, out);
  EXPECT_EQ(r.active_count(), 10);
}

TEST(TouchRecognizer, SwipeCarriesViewVelocityAndDuration) {
  TouchRecognizer r;
  std::vector<TouchGesture> out;
  const float xs[] = {100, 140, 180};
  for (int i = 0; i < 3; ++i) {
    TouchEvent e;
    e.pointer = 3;
    e.t_ms = 1000 + 20 * i;
    // The view position is left unset, so the velocity checked below can come only from drawable
    // positions and the 0.25 factor.
    e.dx = xs[i];
    e.dy = 50;
    e.phase = i == 0 ? kTouchDown : i == 2 ? kTouchUp : kTouchMove;
    r.process(e, out);
  }
  // The swipe is the last gesture because it follows the drag_end from the same lift.
  ASSERT_EQ(out.back().kind, kGestureSwipe);
  // 80 drawable pixels in 40 ms: 2000 px/s, a quarter of that in view pixels.
  EXPECT_FLOAT_EQ(out.back().velocity_x, 500.0f);
  EXPECT_EQ(out.back().duration_ms, 40u);
  EXPECT_EQ(out.back().swipe, kSwipeRight);
}

}  // namespace
}  // namespace tessel
