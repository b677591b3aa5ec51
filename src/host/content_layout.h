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

// Where a window opens on the screen, in screen pixels.
struct ScreenArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The decorations a window manager puts around the client area.
struct WindowFrame {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
};

struct WindowFit {
  int32_t scale = 1;
  int32_t x = 0;  // the client area's origin
  int32_t y = 0;
  bool fits = false;  // false: not even scale 1 fits, and the frame starts at the area's corner
};

// Whether a client area with `frame` around it lies inside `area`.
bool frame_inside(const ScreenArea& client, const WindowFrame& frame, const ScreenArea& area);

// The largest whole scale from 1 up to `requested` at which the logical size times the scale,
// frame included, lies inside the usable area, and the origin that centres it there.
WindowFit fit_window_to_area(int32_t requested, int32_t logical_width, int32_t logical_height,
                             const ScreenArea& usable, const WindowFrame& frame);

}  // namespace tessel

namespace tessel {

// Halves both sides (each at least 1) while either exceeds a known renderer limit (0 = unknown).
void fit_upload_size(int32_t max_width, int32_t max_height, int32_t* width, int32_t* height);

// Nearest-neighbour reduction of an RGB24 frame: dst (x, y) takes src (x * sw / dw, y * sh / dh).
void reduce_frame_nearest(const uint8_t* src, int32_t src_width, int32_t src_height, uint8_t* dst, int32_t dst_width,
                          int32_t dst_height);

}  // namespace tessel
