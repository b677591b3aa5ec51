// Where the game picture lies in the drawable.
#pragma once

#include <cstdint>

namespace tessel {

struct ContentRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t integer_scale = 0;  // whole factor from logical to drawable pixels, else 0
};

enum class ViewKind { fixed, dynamic, resize_driven };

struct LayoutInput {
  ViewKind view = ViewKind::fixed;
  // Renderer output size for the fixed and dynamic views, the window size for the resize-driven one.
  int32_t drawable_width = 0;
  int32_t drawable_height = 0;
  int32_t logical_width = 240;
  int32_t logical_height = 160;
  bool portrait_top_align = false;
  int32_t safe_top = 0;
};

ContentRect compute_layout(const LayoutInput& in);

// Whole-number enlargement of the sharp filter for a rectangle; 0 when it does not apply.
int32_t sharp_factor(const ContentRect& rect, int32_t logical_width, int32_t logical_height);

}  // namespace tessel

namespace tessel {

// Halves both sides (each at least 1) while either exceeds a known renderer limit (0 = unknown).
void fit_upload_size(int32_t max_width, int32_t max_height, int32_t* width, int32_t* height);

// Nearest-neighbour reduction of an RGB24 frame: dst (x, y) takes src (x * sw / dw, y * sh / dh).
void reduce_frame_nearest(const uint8_t* src, int32_t src_width, int32_t src_height, uint8_t* dst, int32_t dst_width,
                          int32_t dst_height);

}  // namespace tessel
