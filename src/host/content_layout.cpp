/*
 * Works out where the game picture lies in a drawable, where its window opens on the screen, and
 * how frames shrink to a size the renderer takes. The functions are plain arithmetic and share no
 * state. A rectangle from compute_layout carries its integer_scale to sharp_factor, which gives a
 * factor only where that scale is 0. Sizes that leave no room for a picture give an empty
 * rectangle.
 */
#include "host/content_layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tessel {

ContentRect compute_layout(const LayoutInput& in) {
  ContentRect r;
  const int32_t dw = in.drawable_width, dh = in.drawable_height;
  const int32_t lw = in.logical_width, lh = in.logical_height;
  switch (in.view) {
    case ViewKind::fixed: {
      if (dw <= 0 || dh <= 0 || lw <= 0 || lh <= 0) return r;
      const float logical_aspect = static_cast<float>(lw) / static_cast<float>(lh);
      const float drawable_aspect = static_cast<float>(dw) / static_cast<float>(dh);
      // Near-equal aspects fill the drawable exactly, so the rounding down below cannot leave a
      // thin bar. This view leaves integer_scale at 0.
      if (std::fabs(logical_aspect - drawable_aspect) < 0.0001f) {
        r.width = dw;
        r.height = dh;
      } else if (logical_aspect > drawable_aspect) {
        r.width = dw;
        r.height = static_cast<int32_t>(std::floor(static_cast<float>(dw) / lw * lh));
        r.y = (dh - r.height) / 2;
      } else {
        r.height = dh;
        // For 240 x 160 in 1920 x 1080, 1080 / 160 * 240 gives width 1620 and x 150.
        r.width = static_cast<int32_t>(std::floor(static_cast<float>(dh) / lh * lw));
        r.x = (dw - r.width) / 2;
      }
      return r;
    }
    case ViewKind::dynamic: {
      if (dw <= 0 || dh <= 0 || lw <= 0 || lh <= 0) return r;
      const int32_t g = std::gcd(lw, lh);
      const int32_t a = lw / g, b = lh / g;
      // Stepping by the reduced aspect keeps the ratio exact between whole multiples. For 240 x
      // 160 (g 80, 3:2) in 1000 x 700, m is min(350, 333) = 333, giving 999 x 666; 333 is no
      // multiple of 80, so integer_scale stays 0.
      const int32_t m = std::min(dh / b, dw / a);
      if (m < 1) return r;
      r.width = a * m;
      r.height = b * m;
      r.x = (dw - r.width) / 2;
      r.y = (dh - r.height) / 2;
      r.integer_scale = (m % g) == 0 ? m / g : 0;
      break;
    }
    case ViewKind::resize_driven: {
      if (dw <= 0 || dh <= 0 || lw <= 0 || lh <= 0) return r;
      // The aspects are cross-multiplied in 64 bits, without division. The derived side rounds to
      // nearest: 1000 x 700 gives 1000 x 667.
      if (static_cast<int64_t>(dw) * lh > static_cast<int64_t>(dh) * lw) {
        r.height = dh;
        r.width = std::max<int32_t>(1, static_cast<int32_t>((static_cast<int64_t>(dh) * lw + lh / 2) / lh));
      } else {
        r.width = dw;
        r.height = std::max<int32_t>(1, static_cast<int32_t>((static_cast<int64_t>(dw) * lh + lw / 2) / lw));
      }
      r.x = (dw - r.width) / 2;
      r.y = (dh - r.height) / 2;
      if (r.width % lw == 0 && r.height % lh == 0 && r.width / lw == r.height / lh) r.integer_scale = r.width / lw;
      break;
    }
  }
  // The fixed view has already returned. The min keeps the picture's bottom edge inside the
  // drawable when safe_top exceeds the free height.
  if (in.portrait_top_align && dh > dw && r.height >= 1 && r.height < dh) {
    r.y = std::min(dh - r.height, in.safe_top);
  }
  return r;
}

bool frame_inside(const ScreenArea& client, const WindowFrame& frame, const ScreenArea& area) {
  return int64_t{client.x} - frame.left >= area.x && int64_t{client.y} - frame.top >= area.y &&
         int64_t{client.x} + client.width + frame.right <= int64_t{area.x} + area.width &&
         int64_t{client.y} + client.height + frame.bottom <= int64_t{area.y} + area.height;
}

WindowFit fit_window_to_area(int32_t requested, int32_t logical_width, int32_t logical_height,
                             const ScreenArea& usable, const WindowFrame& frame) {
  const int64_t room_w = int64_t{usable.width} - frame.left - frame.right;
  const int64_t room_h = int64_t{usable.height} - frame.top - frame.bottom;
  const int64_t lw = std::max(logical_width, 1), lh = std::max(logical_height, 1);
  WindowFit fit;
  // A 1920 x 1040 area with a 30-pixel top frame leaves 1920 x 1010, so 240 x 160 fits min(8, 6) =
  // 6 times. With 4 requested, the scale is 4 and the origin (480, 215).
  const int64_t most = std::min(room_w / lw, room_h / lh);
  fit.fits = most >= 1;
  fit.scale = static_cast<int32_t>(std::clamp<int64_t>(most, 1, std::max(requested, 1)));
  const int64_t spare_w = std::max<int64_t>(0, room_w - fit.scale * lw);
  const int64_t spare_h = std::max<int64_t>(0, room_h - fit.scale * lh);
  fit.x = static_cast<int32_t>(usable.x + frame.left + spare_w / 2);
  fit.y = static_cast<int32_t>(usable.y + frame.top + spare_h / 2);
  return fit;
}

int32_t sharp_factor(const ContentRect& rect, int32_t logical_width, int32_t logical_height) {
  if (logical_width < 1 || logical_height < 1 || rect.integer_scale != 0) return 0;
  const int32_t f = std::min(rect.height / logical_height, rect.width / logical_width);
  return f < 2 ? 0 : f;
}

}  // namespace tessel

namespace tessel {

void fit_upload_size(int32_t max_width, int32_t max_height, int32_t* width, int32_t* height) {
  while (((max_width > 0 && *width > max_width) || (max_height > 0 && *height > max_height)) &&
         (*width > 1 || *height > 1)) {
    *width = std::max(1, *width / 2);
    *height = std::max(1, *height / 2);
  }
}

void reduce_frame_nearest(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh) {
  for (int32_t y = 0; y < dh; ++y) {
    // Since y < dh, the source row stays below sh. Rows are packed, three bytes a pixel.
    const uint8_t* row = src + static_cast<size_t>(static_cast<int64_t>(y) * sh / dh) * sw * 3;
    uint8_t* out = dst + static_cast<size_t>(y) * dw * 3;
    for (int32_t x = 0; x < dw; ++x) {
      const uint8_t* p = row + static_cast<size_t>(static_cast<int64_t>(x) * sw / dw) * 3;
      out[x * 3] = p[0];
      out[x * 3 + 1] = p[1];
      out[x * 3 + 2] = p[2];
    }
  }
}

}  // namespace tessel
