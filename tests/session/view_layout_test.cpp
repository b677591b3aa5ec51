#include "session/view_layout.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ViewLayoutTest, StartupWidthChoice) {
  struct Case {
    int64_t requested;
    uint32_t max;
    bool unlimited;
    uint32_t width, left, right;
  } cases[] = {
      {1000, 481, false, 481, 120, 121}, {239, 481, false, 240, 0, 0},     {400, 240, false, 240, 0, 0},
      {400, 100, false, 240, 0, 0},      {2000, 5000, false, 1280, 520, 520}, {2000, 240, true, 1280, 520, 520},
      {285, 1280, false, 285, 22, 23},   {-5, 1280, false, 240, 0, 0},
  };
  for (const Case& c : cases) {
    const ViewLayout l = compute_view_layout(c.requested, c.max, c.unlimited, kViewWidthCap);
    EXPECT_EQ(l.width, c.width) << c.requested << " max " << c.max;
    EXPECT_EQ(l.left, c.left) << c.requested;
    EXPECT_EQ(l.right, c.right) << c.requested;
    EXPECT_EQ(l.height, 160u);
    EXPECT_EQ(l.top + l.bottom, 0u);
  }
}

TEST(ViewLayoutTest, ResizeLayoutFollowsTheDrawable) {
  struct Case {
    int dw, dh;
    uint32_t max_w, max_h;
    ViewLayout want;
  } cases[] = {
      {1920, 1080, 428, 160, {284, 22, 22, 160, 0, 0}},
      {1080, 1920, 1280, 160, {240, 0, 0, 160, 0, 0}},
      {1080, 1920, 1280, 864, {240, 0, 0, 427, 133, 134}},
      {0, 1080, 428, 160, {240, 0, 0, 160, 0, 0}},
      {4000, 100, 300, 160, {300, 30, 30, 160, 0, 0}},
  };
  for (const Case& c : cases) {
    const ViewLayout l = compute_resize_layout(c.dw, c.dh, c.max_w, c.max_h);
    EXPECT_TRUE(l == c.want) << c.dw << "x" << c.dh << " -> " << l.width << "/" << l.left << "/" << l.right << " "
                             << l.height << "/" << l.top << "/" << l.bottom;
  }
}

TEST(ViewLayoutTest, DensityLayout) {
  // 0.3 mm guest pixels on a 10 px/mm display: 3 drawable pixels per guest pixel.
  const ViewLayout l = compute_density_layout(960, 600, 1280, 864, 0.3f, 10.0f, 1.0f);
  EXPECT_EQ(l.width, 320u);
  EXPECT_EQ(l.height, 200u);
  EXPECT_EQ(l.left + l.right, 80u);
  EXPECT_EQ(l.top, 20u);
  const ViewLayout none = compute_density_layout(0, 0, 1280, 864, 0.3f, 10.0f, 1.0f);
  EXPECT_TRUE(none == ViewLayout{});
}

TEST(ViewLayoutTest, EqualityComparesEveryField) {
  const ViewLayout a{280, 20, 20, 160, 0, 0};
  const ViewLayout b{280, 10, 30, 160, 0, 0};
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
}

}  // namespace
}  // namespace tessel
