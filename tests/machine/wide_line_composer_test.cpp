// The expanded view through GbaPpu and compose_wide_line: margins, windows,
// objects in the margins and the view hooks.
#include "machine/wide_line_composer.h"

#include <gtest/gtest.h>

#include "machine/view_hooks.h"
#include "machine/wide_scene.h"

namespace {

using namespace wide_scene;

TEST(ExpandedView, SetExpandedViewClampsAndKeepsAnUnchangedView) {
  GbaPpu ppu;
  ppu.set_expanded_view(600, 10, 400, 0);
  EXPECT_EQ(ppu.view_left(), 520u);
  EXPECT_EQ(ppu.view_right(), 10u);
  EXPECT_EQ(ppu.view_top(), 352u);
  EXPECT_EQ(ppu.view_bottom(), 0u);
  EXPECT_EQ(ppu.view_width(), 770u);
  EXPECT_EQ(ppu.view_height(), 512u);
  ppu.frame_end();
  ppu.set_expanded_view(520, 10, 352, 0);
  EXPECT_TRUE(ppu.frame_ready());
  ppu.set_expanded_view(520, 10, 353, 0);  // clamps to the same view
  EXPECT_TRUE(ppu.frame_ready());
}

TEST(ExpandedView, TextMapWrapsIntoTheMargins) {
  WideScene s;
  s.column_bg0();
  s.io16(0, 0x0100);
  const auto v = s.render(40, 40, 0, 0);
  ASSERT_EQ(v.width, 320u);
  for (uint32_t y : {0u, 77u, 159u}) {
    EXPECT_EQ(v.at(0, y), WideScene::bg0_at(216)) << y;
    EXPECT_EQ(v.at(39, y), WideScene::bg0_at(255)) << y;
    EXPECT_EQ(v.at(40, y), WideScene::bg0_at(0)) << y;
    EXPECT_EQ(v.at(279, y), WideScene::bg0_at(239)) << y;
    EXPECT_EQ(v.at(280, y), WideScene::bg0_at(240)) << y;
    EXPECT_EQ(v.at(319, y), WideScene::bg0_at(279)) << y;
  }
  // HOFS moves the margins with the picture.
  s.io16(0x10, 8);
  EXPECT_EQ(s.render(40, 40, 0, 0).at(0, 5), WideScene::bg0_at(224));
}

// Margin columns lie outside windows 0 and 1 and take WINOUT's low byte.
TEST(ExpandedView, MarginColumnsTakeTheOutsideWindow) {
  struct Case {
    uint16_t winin, winout;
    Rgb margin, centre;
  };
  const Case cases[] = {
      {0x0001, 0x0000, rgb15(kBackdrop), WideScene::bg0_at(0)},
      {0x0000, 0x0001, WideScene::bg0_at(216), rgb15(kBackdrop)},
  };
  for (const Case& c : cases) {
    WideScene s;
    s.column_bg0();
    s.io16(0, 0x2100);
    s.io16(0x40, 240);          // WIN0H X1 0, X2 240
    s.io16(0x44, 160);          // WIN0V all lines
    s.io16(0x48, c.winin);
    s.io16(0x4A, c.winout);
    const auto v = s.render(40, 40, 0, 0);
    EXPECT_EQ(v.at(0, 10), c.margin);
    EXPECT_EQ(v.at(300, 10), c.winout ? WideScene::bg0_at(260) : rgb15(kBackdrop));
    EXPECT_EQ(v.at(40, 10), c.centre);
  }
}

TEST(ExpandedView, MarginRowsAreBlackAndForcedBlankIsWhiteAcrossTheWidth) {
  WideScene s;
  s.column_bg0();
  s.io16(0, 0x0100);
  auto v = s.render(0, 0, 16, 16);
  ASSERT_EQ(v.height, 192u);
  for (uint32_t y : {0u, 15u, 176u, 191u})
    for (uint32_t x : {0u, 120u, 239u}) EXPECT_EQ(v.at(x, y), kBlack) << x << "," << y;
  EXPECT_EQ(v.at(0, 16), WideScene::bg0_at(0));
  s.io16(0, 0x0180);
  v = s.render(8, 8, 16, 16);
  for (uint32_t y : {16u, 100u, 175u})
    for (uint32_t x : {0u, 7u, 8u, 255u}) EXPECT_EQ(v.at(x, y), kWhite) << x << "," << y;
  EXPECT_EQ(v.at(0, 15), kBlack);
  EXPECT_EQ(v.at(0, 176), kBlack);
}

// An object at x 230, 16 wide: its columns 10..15 land in the right margin.
TEST(ExpandedView, ObjectsAppearInTheMargins) {
  WideScene s;
  s.io16(0, 0x1040);  // objects, 1D mapping
  const uint16_t red = 0x001F;
  s.colour(256 + 1, red);
  for (uint32_t i = 0; i < 4 * 32; ++i) s.vram.at(0x10000 + i) = 0x11;
  s.obj(0, 20, 0x4000 | 230, 0);  // 16x16 at (230, 20)
  const auto v = s.render(40, 40, 0, 0);
  for (uint32_t gx : {230u, 239u, 240u, 245u}) EXPECT_EQ(v.at(40 + gx, 25), rgb15(red)) << gx;
  EXPECT_EQ(v.at(40 + 246, 25), rgb15(kBackdrop));
  // The plain picture cuts it at 240.
  const auto plain = s.render(0, 0, 0, 0);
  EXPECT_EQ(plain.at(239, 25), rgb15(red));
  // An object at x -8 (attribute 504) shows in the left margin.
  s.obj(0, 20, 0x4000 | 504, 0);
  EXPECT_EQ(s.render(40, 40, 0, 0).at(32, 25), rgb15(red));
  // view_obj_clip keeps objects to the centre.
  gba::view_obj_clip = 1;
  EXPECT_EQ(s.render(40, 40, 0, 0).at(32, 25), rgb15(kBackdrop));
  EXPECT_EQ(s.render(40, 40, 0, 0).at(40, 25), rgb15(red));
}

int provider_calls = 0;
int margin_tile_provider(int bg, int x, int line, uint16_t* entry) {
  ++provider_calls;
  if (bg != 0 || line < 0) return 0;
  if (x < 0) {
    *entry = 5;  // tile 5, map column 4's colour
    return 1;
  }
  return 2;
}

TEST(ExpandedView, TileProviderFillsTheMarginsAndNonUniformWindowsBlackThem) {
  WideScene s;
  s.column_bg0();
  s.io16(0, 0x0100);
  gba::view_tile_provider = margin_tile_provider;
  provider_calls = 0;
  auto v = s.render(40, 40, 0, 0);
  EXPECT_GT(provider_calls, 0);
  EXPECT_EQ(v.at(0, 10), WideScene::bg0_at(32));   // the provider's entry
  EXPECT_EQ(v.at(300, 10), WideScene::bg0_at(260));  // the VRAM entry kept
  EXPECT_EQ(v.at(50, 10), WideScene::bg0_at(10));
  // A window that differs across the centre blackens the margins of its lines.
  s.io16(0, 0x2100);
  s.io16(0x40, 0x0078);  // WIN0H 0..120
  s.io16(0x44, 0x0A14);  // WIN0V lines 10..19
  s.io16(0x48, 0x0001);
  s.io16(0x4A, 0x0001);
  s.io16(0x48, 0x0000);  // BG0 hidden inside window 0
  v = s.render(40, 40, 0, 0);
  EXPECT_EQ(v.at(0, 12), kBlack);
  EXPECT_EQ(v.at(300, 12), kBlack);
  EXPECT_EQ(v.at(40 + 200, 12), WideScene::bg0_at(200));
  EXPECT_EQ(v.at(0, 30), WideScene::bg0_at(32));  // uniform line
}

TEST(ExpandedView, PillarboxBlacksTheMarginsWhileABackgroundIsOn) {
  WideScene s;
  s.column_bg0();
  s.io16(0, 0x0100);
  gba::view_pillarbox = 1;
  auto v = s.render(40, 40, 0, 0);
  EXPECT_EQ(v.at(0, 10), kBlack);
  EXPECT_EQ(v.at(319, 10), kBlack);
  EXPECT_EQ(v.at(40, 10), WideScene::bg0_at(0));
  s.io16(0, 0x1000);  // objects and backdrop only
  v = s.render(40, 40, 0, 0);
  EXPECT_EQ(v.at(0, 10), rgb15(kBackdrop));
  gba::view_pillarbox = 0;
  gba::view_left_black = 1;
  s.io16(0, 0x0100);
  v = s.render(40, 40, 0, 0);
  EXPECT_EQ(v.at(0, 10), kBlack);
  EXPECT_EQ(v.at(300, 10), WideScene::bg0_at(260));
}

// Affine planes continue into the margins: start point BG2X - left * PA.
TEST(ExpandedView, AffinePlaneContinuesIntoTheMargins) {
  WideScene s;
  s.io16(0, 0x0401);  // mode 1, BG2
  s.io16(0x0C, 30 << 8 | 0x2000);  // 128 x 128, wraparound, screen base 30
  for (uint32_t t = 1; t <= 16; ++t) {
    for (uint32_t i = 0; i < 64; ++i) s.vram.at(t * 64 + i) = static_cast<uint8_t>(t);
    s.colour(t, column_colour(t));
  }
  for (uint32_t ty = 0; ty < 16; ++ty)
    for (uint32_t tx = 0; tx < 16; ++tx) s.vram.at(30 * 0x800 + ty * 16 + tx) = static_cast<uint8_t>(tx + 1);
  s.io16(0x20, 0x100);
  s.io16(0x26, 0x100);
  const auto v = s.render(40, 40, 0, 0);
  // Guest x -40 wraps to texel 88 (tile 11).
  EXPECT_EQ(v.at(0, 3), rgb15(column_colour(88 / 8 + 1)));
  EXPECT_EQ(v.at(40, 3), rgb15(column_colour(1)));
  EXPECT_EQ(v.at(280, 3), rgb15(column_colour((240 & 127) / 8 + 1)));
}

}  // namespace
