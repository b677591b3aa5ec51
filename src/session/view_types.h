// View geometry and the records handed to the game's frame and key-input hooks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

// width = 240 + left + right, height = 160 + top + bottom.
struct ViewLayout {
  uint32_t width = 240;
  uint32_t left = 0;
  uint32_t right = 0;
  uint32_t height = 160;
  uint32_t top = 0;
  uint32_t bottom = 0;
};

// Margins count as well as sizes, so a view that only shifts between left and right is still seen
// as a change by apply_view_layout.
inline bool operator==(const ViewLayout& a, const ViewLayout& b) {
  return a.width == b.width && a.left == b.left && a.right == b.right && a.height == b.height && a.top == b.top &&
         a.bottom == b.bottom;
}

// Built anew for each call of the frame hook; io is borrowed from the machine and io_size is its
// length.
struct FrameView {
  uint64_t frame = 0;
  uint32_t width = 240;
  uint32_t left = 0;
  uint32_t right = 0;
  uint32_t height = 160;
  uint32_t top = 0;
  uint32_t bottom = 0;
  const uint8_t* io = nullptr;
  uint64_t io_size = 0;
  uint64_t restore_count = 0;
};

// Touch records of the host layer's touch model.
struct TouchEvent;
struct TouchGesture;
struct TouchPointer;

struct KeyInputContext {
  uint64_t frame = 0;
  uint32_t touch_time_ms = 0;
  // Active low: a clear bit is a held key, so this default means none.
  uint16_t primary_keys = 0x3FF;
  uint32_t logical_width = 240;
  uint32_t logical_height = 160;
  uint32_t margin_left = 0;
  uint32_t margin_right = 0;
  uint32_t margin_top = 0;
  uint32_t margin_bottom = 0;
  uint32_t drawable_width = 0;
  uint32_t drawable_height = 0;
  int32_t content_x = 0;
  int32_t content_y = 0;
  int32_t content_width = 0;
  int32_t content_height = 0;
  uint32_t integer_scale = 0;
  // The two default densities differ by a factor of 4, the same ratio that the provider step falls
  // back to for an empty content area.
  float drawable_pixels_per_mm = 6.0f;
  float guest_pixels_per_mm = 1.5f;
  int32_t safe_left = 0;
  int32_t safe_top = 0;
  int32_t safe_right = 0;
  int32_t safe_bottom = 0;
  uint8_t pad_visible = 0;
  // Each pointer goes with the count after it and is borrowed from the caller's touch frame for
  // one provider call.
  const TouchEvent* events = nullptr;
  uint64_t event_count = 0;
  const TouchGesture* gestures = nullptr;
  uint64_t gesture_count = 0;
  const TouchPointer* pointers = nullptr;
  uint64_t pointer_count = 0;
};

}  // namespace tessel
