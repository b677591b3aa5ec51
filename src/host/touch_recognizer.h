// Pointer events to gestures: tap, long press, drag, swipe, two- and three-finger taps, cancel.
// Distances are judged in millimetres of the drawable; positions and velocities are reported in
// view pixels. The owner serialises every call.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

enum TouchPhase : uint8_t { kTouchDown = 0, kTouchMove = 1, kTouchUp = 2, kTouchCancel = 3 };
enum TouchSource : uint8_t { kTouchFinger = 0, kTouchMouse = 1, kTouchTcp = 2 };
// The recognizer itself does not produce kGestureBack; it enters the model ready-made through
// TouchState::record_gesture.
enum GestureKind : uint8_t {
  kGestureTap = 0,
  kGestureLongPress = 1,
  kGestureDragBegin = 2,
  kGestureDragMove = 3,
  kGestureDragEnd = 4,
  kGestureSwipe = 5,
  kGestureTwoFingerTap = 6,
  kGestureThreeFingerTap = 7,
  kGestureBack = 8,
  kGestureCancel = 9,
};
enum SwipeDirection : uint8_t { kSwipeNone = 0, kSwipeLeft = 1, kSwipeRight = 2, kSwipeUp = 3, kSwipeDown = 4 };

// Report names; "unknown" for any other value.
const char* touch_phase_name(uint8_t phase);
const char* touch_source_name(uint8_t source);
const char* gesture_kind_name(uint8_t kind);
const char* swipe_direction_name(uint8_t direction);

// Carries the position in both spaces: drawable pixels decide distances and speed, view pixels are
// passed on into gestures. TouchState assigns seq and frame, overwriting what the sender put
// there.
struct TouchEvent {
  uint64_t seq = 0;
  uint32_t t_ms = 0;
  uint64_t frame = 0;
  int32_t pointer = 0;
  uint8_t phase = kTouchDown;
  uint8_t source = kTouchFinger;
  float dx = 0.0f, dy = 0.0f;  // drawable pixels
  float vx = 0.0f, vy = 0.0f;  // view pixels
  bool in_view = false;
};

// From the recognizer, velocity is set only for drag end and swipe, and fingers differs from 1
// only for multi-finger taps.
struct TouchGesture {
  uint64_t seq = 0;
  uint8_t kind = kGestureTap;
  int32_t pointer = 0;
  uint32_t t_ms = 0;
  uint64_t frame = 0;
  float x = 0.0f, y = 0.0f;
  float start_x = 0.0f, start_y = 0.0f;
  float drawable_x = 0.0f, drawable_y = 0.0f;
  float start_drawable_x = 0.0f, start_drawable_y = 0.0f;
  float velocity_x = 0.0f, velocity_y = 0.0f;  // view pixels per second
  uint32_t duration_ms = 0;
  uint8_t swipe = kSwipeNone;
  uint8_t fingers = 1;
  bool start_in_view = false;
  uint8_t source = kTouchFinger;
};

struct TouchPointer {
  int32_t id = 0;
  float x = 0.0f, y = 0.0f;
  float drawable_x = 0.0f, drawable_y = 0.0f;
  float start_x = 0.0f, start_y = 0.0f;
  uint32_t down_ms = 0;
  bool moved = false;
  bool long_pressed = false;
};

// Has no lock of its own. The public fields are tuning values that the owner may change between
// calls; they take effect from the next call, also for fingers already down.
class TouchRecognizer {
 public:
  static constexpr int kSlots = 10;
  static constexpr int kHistory = 6;

  // TouchState derives this and the next field from the layout, so values written here directly
  // last only until it derives them again.
  float px_per_mm = 6.0f;
  float view_per_drawable = 0.25f;
  float slop_mm = 2.5f;
  uint32_t tap_ms = 350;
  uint32_t long_press_ms = 450;
  float swipe_min_mm = 8.0f;
  float swipe_min_mm_per_s = 120.0f;
  // Longest delay after the first finger's down for another to join a multi-finger tap.
  uint32_t join_ms = 200;
  // Longest time from the first down to the last up for a multi-finger tap.
  uint32_t multi_tap_max_ms = 450;

  void process(const TouchEvent& event, std::vector<TouchGesture>& out);
  // A finger at rest may send no events, so this must be polled for a long press to be noticed.
  void check_long_press(uint32_t now_ms, std::vector<TouchGesture>& out);
  void cancel_all(uint32_t now_ms, std::vector<TouchGesture>& out);
  void pointers(std::vector<TouchPointer>& out) const;
  int active_count() const;

 private:
  struct Sample {
    float x = 0.0f, y = 0.0f;
    uint32_t t_ms = 0;
  };
  // A default-constructed slot is a free one; releasing a finger means assigning PointerSlot{}.
  struct PointerSlot {
    bool active = false;
    int32_t id = 0;
    uint8_t source = kTouchFinger;
    float start_dx = 0.0f, start_dy = 0.0f, start_vx = 0.0f, start_vy = 0.0f;
    float dx = 0.0f, dy = 0.0f, vx = 0.0f, vy = 0.0f;
    bool start_in_view = false;
    uint32_t down_ms = 0, last_ms = 0;
    bool moved = false, dragging = false, long_pressed = false;
    // Ring of recent drawable positions; history_newest is the index of the latest.
    Sample history[kHistory];
    int history_count = 0;
    int history_newest = 0;
  };

  PointerSlot* find(int32_t id);
  TouchGesture from_slot(const PointerSlot& slot, uint8_t kind, uint32_t t_ms) const;
  void down(const TouchEvent& e, std::vector<TouchGesture>& out);
  void move_or_up(const TouchEvent& e, std::vector<TouchGesture>& out);
  void cancel(const TouchEvent& e, std::vector<TouchGesture>& out);
  // Leaves the slot as it is; move_or_up frees it afterwards.
  void end_drag(PointerSlot& slot, uint32_t t_ms, std::vector<TouchGesture>& out) const;

  PointerSlot slots_[kSlots];
  bool sequence_active_ = false;
  uint32_t sequence_start_ms_ = 0;
  int32_t max_fingers_ = 0;
  // Set by movement past the slop or a late joiner; rules out a multi-finger tap until a new
  // sequence starts.
  bool spoiled_ = false;
  // Stays set until no finger is down, so the last remaining finger cannot begin a drag or tap.
  bool multi_ = false;
};

}  // namespace tessel
