/*
 * Checks the integer geometry that puts a game picture on screen, comparing exact pixel results
 * with hand-worked tables. A drawable size and a logical picture size go through compute_layout to
 * give a rectangle, and sharp_factor takes such a rectangle to pick a whole-number factor for an
 * intermediate target. The remaining tests cover shrinking a frame to a renderer's limit and
 * choosing a window's scale and position on a display. The tests share no state, so they can run
 * in any order.
 */
#include "host/content_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessel {
namespace {

struct LayoutCase {
  const char* name;
  LayoutInput in;
  // Filled by position as x, y, width, height and integer_scale, so reordering the fields would
  // silently change what the rows mean.
  ContentRect want;
};

TEST(ComputeLayout, Table) {
  // The picture keeps its aspect and is centred: 1920x1080 gives a width of 1080 * 240 / 160 =
  // 1620 and x = (1920 - 1620) / 2 = 150. Inexact sizes round, then the offset truncates: 1000 *
  // 160 / 240 becomes 667, and (700 - 667) / 2 becomes 16. The fixed view reports scale 0 even at
  // an exact triple, where the resize-driven view reports 3.
  const LayoutCase cases[] = {
      {"fixed letterbox 1080p", {ViewKind::fixed, 1920, 1080, 240, 160}, {150, 0, 1620, 1080, 0}},
      {"fixed exact aspect", {ViewKind::fixed, 720, 480, 240, 160}, {0, 0, 720, 480, 0}},
      {"fixed tall drawable", {ViewKind::fixed, 480, 800, 240, 160}, {0, 240, 480, 320, 0}},
      {"fixed empty drawable", {ViewKind::fixed, 0, 600, 240, 160}, {0, 0, 0, 0, 0}},
      {"dynamic whole multiple", {ViewKind::dynamic, 960, 700, 320, 160}, {0, 110, 960, 480, 3}},
      {"dynamic not a multiple of g", {ViewKind::dynamic, 1000, 700, 320, 160}, {0, 100, 1000, 500, 0}},
      {"dynamic too small", {ViewKind::dynamic, 1, 1, 320, 160}, {0, 0, 0, 0, 0}},
      {"resize wide window", {ViewKind::resize_driven, 1000, 500, 240, 160}, {125, 0, 750, 500, 0}},
      {"resize tall-ish window", {ViewKind::resize_driven, 1000, 700, 240, 160}, {0, 16, 1000, 667, 0}},
      {"resize exact triple", {ViewKind::resize_driven, 720, 480, 240, 160}, {0, 0, 720, 480, 3}},
      {"resize portrait top aligned",
       {ViewKind::resize_driven, 480, 800, 240, 160, true, 24},
       {0, 24, 480, 320, 2}},
      {"portrait alignment ignored in the fixed view",
       {ViewKind::fixed, 480, 800, 240, 160, true, 24},
       {0, 240, 480, 320, 0}},
  };
  for (const LayoutCase& c : cases) {
    const ContentRect r = compute_layout(c.in);
    EXPECT_EQ(r.x, c.want.x) << c.name;
    EXPECT_EQ(r.y, c.want.y) << c.name;
    EXPECT_EQ(r.width, c.want.width) << c.name;
    EXPECT_EQ(r.height, c.want.height) << c.name;
    EXPECT_EQ(r.integer_scale, c.want.integer_scale) << c.name;
  }
}

TEST(ComputeLayout, SharpFactor) {
  const ContentRect r = compute_layout({ViewKind::resize_driven, 1000, 700, 240, 160});
  const int32_t f = sharp_factor(r, 240, 160);
  // 1000 / 240 and 667 / 160 are both about 4.17, giving 4, so the 960x640 target stays within the
  // 1000x667 rectangle.
  EXPECT_EQ(f, 4);
  EXPECT_EQ(f * 240, 960);
  EXPECT_EQ(f * 160, 640);
  // An exact multiple needs no intermediate target; below 2 there is nothing to sharpen.
  EXPECT_EQ(sharp_factor({0, 0, 720, 480, 3}, 240, 160), 0);
  EXPECT_EQ(sharp_factor({0, 0, 300, 200, 0}, 240, 160), 0);
  // A zero logical width has to give 0 rather than reach a division.
  EXPECT_EQ(sharp_factor({0, 0, 300, 200, 0}, 0, 160), 0);
}

TEST(UploadReduction, RendererLimitHalvesAndNearestNeighbourPicks) {
  struct Case {
    int32_t max_w, max_h, w, h, want_w, want_h;
  } cases[] = {{2048, 2048, 3840, 2560, 1920, 1280}, {0, 0, 3840, 2560, 3840, 2560},
               {1, 1, 3, 2, 1, 1},                   {2048, 2048, 240, 160, 240, 160}};
  for (const Case& c : cases) {
    // The sizes are changed in place, so the copies keep the originals for the failure messages.
    int32_t w = c.w, h = c.h;
    fit_upload_size(c.max_w, c.max_h, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
  // 4x2 frame whose pixel value is its index; the 2x1 reduction takes pixels (0, 0) and (2, 0).
  std::vector<uint8_t> src(4 * 2 * 3);
  for (size_t i = 0; i < 8; ++i) src[i * 3] = src[i * 3 + 1] = src[i * 3 + 2] = static_cast<uint8_t>(i);
  std::vector<uint8_t> dst(2 * 1 * 3);
  reduce_frame_nearest(src.data(), 4, 2, dst.data(), 2, 1);
  // Averaging 2x2 blocks would mix in the second row, with a mean of 2.5 on the left, so these
  // values prove that single pixels are picked.
  EXPECT_EQ(dst, (std::vector<uint8_t>{0, 0, 0, 2, 2, 2}));
}

// The window's scale: the largest up to the one asked for at which it lies, frame included,
// inside the usable area; centred there.
TEST(WindowFit, LargestScaleThatFitsTheUsableAreaCentredInIt) {
  const struct {
    const char* name;
    int32_t requested, logical_width, logical_height;
    ScreenArea usable;
    WindowFrame frame;
    // The position is that of the picture inside the frame, not the frame's corner. In the
    // exact-frame row, 960 + 8 + 8 = 976 and 640 + 40 + 8 = 688 fill the area, leaving the picture
    // at (8, 40).
    WindowFit want;
  } cases[] = {
      {"3x on 1366x768 under a top panel", 3, 240, 160, {0, 24, 1366, 744}, {}, {3, 323, 156, true}},
      {"5x on the same", 5, 240, 160, {0, 24, 1366, 744}, {}, {4, 203, 76, true}},
      {"6x on the same", 6, 240, 160, {0, 24, 1366, 744}, {}, {4, 203, 76, true}},
      {"4x that fits only without its frame", 4, 240, 160, {0, 24, 1366, 680}, {40, 8, 8, 8}, {3, 323, 140, true}},
      {"4x with the frame exactly", 4, 240, 160, {0, 0, 976, 688}, {40, 8, 8, 8}, {4, 8, 40, true}},
      {"5x on 1024x600 with a bottom panel", 5, 240, 160, {0, 0, 1024, 576}, {}, {3, 152, 48, true}},
      {"the width decides beside a side panel", 6, 240, 160, {48, 0, 1318, 1080}, {}, {5, 107, 140, true}},
      {"a second display to the right", 2, 240, 160, {1920, 0, 1280, 1024}, {30, 4, 4, 4}, {2, 2320, 365, true}},
      {"a wide view", 5, 320, 160, {0, 0, 1366, 768}, {}, {4, 43, 64, true}},
      {"nothing fits: 1x at the corner", 3, 240, 160, {10, 20, 200, 100}, {30, 5, 5, 5}, {1, 15, 50, false}},
      {"a scale below 1 asked for", 0, 240, 160, {0, 0, 1920, 1080}, {}, {1, 840, 460, true}},
  };
  for (const auto& c : cases) {
    const WindowFit fit = fit_window_to_area(c.requested, c.logical_width, c.logical_height, c.usable, c.frame);
    EXPECT_EQ(fit.scale, c.want.scale) << c.name;
    EXPECT_EQ(fit.x, c.want.x) << c.name;
    EXPECT_EQ(fit.y, c.want.y) << c.name;
    EXPECT_EQ(fit.fits, c.want.fits) << c.name;
    // At 1x the window may still overhang the area, so the bounds below hold only for a fit.
    if (!fit.fits) continue;
    const int32_t w = fit.scale * c.logical_width, h = fit.scale * c.logical_height;
    // These bounds are worked out from the inputs, so they also catch a mistaken expected row.
    EXPECT_GE(fit.x - c.frame.left, c.usable.x) << c.name;
    EXPECT_GE(fit.y - c.frame.top, c.usable.y) << c.name;
    EXPECT_LE(fit.x + w + c.frame.right, c.usable.x + c.usable.width) << c.name;
    EXPECT_LE(fit.y + h + c.frame.bottom, c.usable.y + c.usable.height) << c.name;
  }
}

}  // namespace
}  // namespace tessel
