// The view hooks of both line composers: descriptor checks, object
// relocation, and each hook's effect on composed lines.
#include "machine/state_registry.h"
#include "machine/view_hooks.h"

#include <gtest/gtest.h>

#include <vector>

#include "machine/gba_hires_renderer.h"
#include "machine/snapshot_io.h"
#include "machine/wide_scene.h"

namespace {

using namespace wide_scene;

// 15-bit colours with red in bits 0..4, green in bits 5..9 and blue in bits 10..14.
constexpr uint16_t kRed = 0x001F;
constexpr uint16_t kGreen = 0x03E0;
constexpr uint16_t kBlue = 0x7C00;

// A valid descriptor with the fields not named here at 0. The region is x 90..110 and y 70..90,
// and an unscaled move adds (20 - 100, 30 - 80) = (-80, -50).
gba::ObjRelocation base_relocation() {
  gba::ObjRelocation r{};
  r.version = 9;
  r.centre_x = 100;
  r.centre_y = 80;
  r.target_x = 20;
  r.target_y = 30;
  r.half_w = 10;
  r.half_h = 10;
  return r;
}

TEST(ViewHooks, ResetRestoresStartUpValues) {
  static const uint16_t colours[240 * 160] = {};
  // Each variable first gets a value other than its start-up one, so a reset that missed it would
  // fail below.
  gba::bg_position_remap_mask = 0;
  gba::bg_column_remap_mask = 1;
  gba::frame_override = colours;
  gba::column_colour_hook = [](int, int, uint16_t*) { return 1; };
  tessel::state_reset();
  EXPECT_EQ(gba::bg_position_remap_mask, 15u);
  EXPECT_EQ(gba::bg_column_remap_mask, 15u);
  EXPECT_EQ(gba::frame_override, nullptr);
  EXPECT_EQ(gba::column_colour_hook, nullptr);
}

TEST(ViewHooks, ObjRelocationDescriptorRules) {
  using R = gba::ObjRelocation;
  // Each edit works on a fresh base_relocation(), so cases do not affect each other. 1000 + 24
  // ends at tile 1023 and is valid; 1000 + 25 reaches 1024 and is not.
  struct Case {
    const char* what;
    void (*edit)(R&);
    bool valid;
  };
  const Case cases[] = {
      {"plain move", [](R&) {}, true},
      {"version 8", [](R& r) { r.version = 8; }, false},
      {"half_w 240", [](R& r) { r.half_w = 240; }, true},
      {"half_w 241", [](R& r) { r.half_w = 241; }, false},
      {"half_h 161", [](R& r) { r.half_h = 161; }, false},
      {"flags 63", [](R& r) { r.flags = 63; r.tile_count = 1; }, true},
      {"flags 64", [](R& r) { r.flags = 64; }, false},
      {"tile range to 1023", [](R& r) { r.tile_first = 1000; r.tile_count = 24; }, true},
      {"tile range past 1023", [](R& r) { r.tile_first = 1000; r.tile_count = 25; }, false},
      {"second range past 1023", [](R& r) { r.tile2_first = 1024; }, false},
      {"scaling without a first range", [](R& r) { r.flags = 4; r.tile2_count = 4; }, false},
      {"mask choice without bit 2", [](R& r) { r.flags = 32; }, false},
      {"scale 128", [](R& r) { r.flags = 4; r.tile_count = 1; r.scale = 128; }, true},
      {"scale 256", [](R& r) { r.flags = 4; r.tile_count = 1; r.scale = 256; }, true},
      {"scale 127", [](R& r) { r.flags = 4; r.tile_count = 1; r.scale = 127; }, false},
      {"scale 257", [](R& r) { r.flags = 4; r.tile_count = 1; r.scale = 257; }, false},
      {"scale without bit 2", [](R& r) { r.scale = 200; }, false},
      {"reserved u16", [](R& r) { r.reserved0 = 1; }, false},
      {"reserved u8", [](R& r) { r.reserved1 = 1; }, false},
      {"capture_enabled 2", [](R& r) { r.capture_enabled = 2; }, false},
      {"capture field without capture", [](R& r) { r.capture_w = 1; }, false},
      {"capture bgs without capture", [](R& r) { r.capture_bgs = 1; }, false},
      {"capture",
       [](R& r) {
         r.capture_enabled = 1;
         r.capture_bgs = 15;
         // Both boxes end exactly on their limits: tiles 60 + 4 = 64 across and 64 down, screen
         // 200 + 40 = 240 across and 160 down.
         r.capture_tile_x = 60;
         r.capture_tiles_w = 4;
         r.capture_tiles_h = 64;
         r.capture_x = 200;
         r.capture_w = 40;
         r.capture_h = 160;
       },
       true},
      {"capture bgs 16",
       [](R& r) {
         r.capture_enabled = 1;
         // The four backgrounds take bits 0..3, so 15 is the largest mask. The sizes are 1 because
         // an empty box would be refused for its own reason.
         r.capture_bgs = 16;
         r.capture_tiles_w = r.capture_tiles_h = r.capture_w = r.capture_h = 1;
       },
       false},
      {"capture tile box past 64",
       [](R& r) {
         r.capture_enabled = 1;
         r.capture_tile_x = 63;
         r.capture_tiles_w = 2;
         r.capture_tiles_h = r.capture_w = r.capture_h = 1;
       },
       false},
      {"capture empty tile box",
       [](R& r) {
         r.capture_enabled = 1;
         // capture_tiles_w stays 0 from base_relocation() while the other sizes are 1, so it alone
         // makes the box empty.
         r.capture_w = r.capture_h = r.capture_tiles_h = 1;
       },
       false},
      {"capture screen box past 240",
       [](R& r) {
         r.capture_enabled = 1;
         r.capture_tiles_w = r.capture_tiles_h = r.capture_h = 1;
         r.capture_x = 239;
         r.capture_w = 2;
       },
       false},
      {"capture y 160",
       [](R& r) {
         r.capture_enabled = 1;
         r.capture_tiles_w = r.capture_tiles_h = r.capture_w = r.capture_h = 1;
         // Even with a height of 1 the box would end at 161, past the 160 lines.
         r.capture_y = 160;
       },
       false},
  };
  for (const Case& c : cases) {
    R r = base_relocation();
    c.edit(r);
    EXPECT_EQ(gba::obj_relocation_valid(r), c.valid) << c.what;
  }
}

TEST(ViewHooks, OverlaySpriteDescriptorRules) {
  using S = gba::OverlaySprite;
  static const uint16_t colours[64 * 64] = {};
  static const uint8_t alpha[64 * 64] = {};
  struct Case {
    const char* what;
    void (*edit)(S&);
    bool valid;
  };
  const Case cases[] = {
      {"1 x 1", [](S&) {}, true},
      {"64 x 64", [](S& s) { s.w = s.h = s.stride = 64; }, true},
      {"kind 2", [](S& s) { s.kind = 2; }, false},
      {"w 0", [](S& s) { s.w = 0; }, false},
      {"w 65", [](S& s) { s.w = 65; s.stride = 65; }, false},
      {"h 65", [](S& s) { s.h = 65; }, false},
      {"stride below w", [](S& s) { s.w = 4; s.stride = 3; }, false},
      {"stride 65", [](S& s) { s.stride = 65; }, false},
      {"reserved1", [](S& s) { s.reserved1 = 1; }, false},
      {"reserved2", [](S& s) { s.reserved2 = 1; }, false},
      {"no colours", [](S& s) { s.colours = nullptr; }, false},
      {"no alpha", [](S& s) { s.alpha = nullptr; }, false},
  };
  for (const Case& c : cases) {
    // Starts as a valid 1 x 1 sprite at (0, 0) with stride 1. A case that raised w alone would
    // also break the rule that stride is at least w.
    S s{1, 0, colours, alpha, 0, 0, 1, 1, 1, 0, 0};
    c.edit(s);
    EXPECT_EQ(gba::overlay_sprite_valid(s), c.valid) << c.what;
  }
}

// Region centre (100, 80), half size 10 x 10, target (20, 30).
TEST(ViewHooks, ObjRelocateMovesScalesAndHides) {
  struct Case {
    const char* what;
    // As the cases use them: 2 tests the corner only, 4 limits the move to the listed tiles and
    // scales them, 8 hides large other tiles in the region (32 x 8 is large, 16 x 16 is not), 16
    // hides all other tiles there, and 32 lets obj_mask decide even outside the region.
    uint32_t flags;
    // In 256ths, so 128 is half size; 0 is taken as full size.
    uint16_t scale;
    // One bit for each object index, set to keep the object: with 1 << 3, index 3 stays and index
    // 4 is hidden.
    uint64_t mask0;
    int x, y, w, h;
    uint32_t tile;
    bool plain;
    int index;
    gba::ObjPlacement want;
  };
  // The box includes its edge: x 110 is 10 from the centre and moves, 111 stays. A 32 x 32 object
  // at (80, 70) has its corner outside but its centre (96, 86) inside, so it moves unless flag 2
  // is set. Scaling acts on the distance from the region centre: x 105 is 5 away, 5 * 128 / 256 =
  // 2.5 rounds to 3 and gives 23; y 75 is -5 away, rounds to -3 and gives 27.
  const Case cases[] = {
      {"corner inside moves", 0, 0, 0, 105, 75, 8, 8, 0, true, 0, {false, 25, 25, 256}},
      {"corner on the box edge", 0, 0, 0, 110, 90, 8, 8, 0, true, 0, {false, 30, 40, 256}},
      {"outside stays", 0, 0, 0, 111, 80, 8, 8, 0, true, 0, {false, 111, 80, 256}},
      {"centre inside moves", 0, 0, 0, 80, 70, 32, 32, 0, true, 0, {false, 0, 20, 256}},
      {"corner only ignores the centre", 2, 0, 0, 80, 70, 32, 32, 0, true, 0, {false, 80, 70, 256}},
      {"scaled, halves away from zero", 4, 128, 0, 105, 75, 8, 8, 5, true, 0, {false, 23, 27, 128}},
      {"affine moves unscaled", 4, 128, 0, 105, 75, 8, 8, 5, false, 0, {false, 25, 25, 256}},
      {"second tile range", 4, 128, 0, 104, 76, 8, 8, 900, true, 0, {false, 22, 28, 128}},
      {"scale 0 keeps the size", 4, 0, 0, 105, 75, 8, 8, 5, true, 0, {false, 25, 25, 256}},
      {"other tile without hide flags", 4, 128, 0, 105, 75, 8, 8, 50, true, 0, {false, 105, 75, 256}},
      {"other tile, hide all", 4 | 16, 128, 0, 105, 75, 8, 8, 50, true, 0, {true, 105, 75, 256}},
      {"other tile, hide all, outside", 4 | 16, 128, 0, 150, 75, 8, 8, 50, true, 0, {false, 150, 75, 256}},
      {"other tile, hide large 32", 4 | 8, 128, 0, 105, 75, 32, 8, 50, true, 0, {true, 105, 75, 256}},
      {"other tile, hide large 16", 4 | 8, 128, 0, 105, 75, 16, 16, 50, true, 0, {false, 105, 75, 256}},
      {"mask bit set keeps", 4 | 32, 128, 1ull << 3, 150, 75, 8, 8, 50, true, 3, {false, 150, 75, 256}},
      {"mask bit clear hides", 4 | 32, 128, 1ull << 3, 150, 75, 8, 8, 50, true, 4, {true, 150, 75, 256}},
  };
  for (const Case& c : cases) {
    gba::ObjRelocation r = base_relocation();
    r.flags = c.flags;
    r.scale = c.scale;
    r.obj_mask[0] = c.mask0;
    // Flag 4 is refused without a first tile range. Tiles 0..9 and 900 are listed, so tile 50
    // counts as another tile.
    if (c.flags & 4) {
      r.tile_first = 0;
      r.tile_count = 10;
      r.tile2_first = 900;
      r.tile2_count = 1;
    }
    ASSERT_TRUE(gba::obj_relocation_valid(r)) << c.what;
    gba::obj_relocation = &r;
    const gba::ObjPlacement p = gba::obj_relocate(c.x, c.y, c.w, c.h, c.tile, c.plain, c.index);
    EXPECT_EQ(p.hidden, c.want.hidden) << c.what;
    // A hidden object's position is not compared; the coordinates in those rows only fill the
    // fields.
    if (!c.want.hidden) {
      EXPECT_EQ(p.x, c.want.x) << c.what;
      EXPECT_EQ(p.y, c.want.y) << c.what;
      EXPECT_EQ(p.scale, c.want.scale) << c.what;
    }
  }
  // The last descriptor has gone out of scope, so the pointer must not stay installed.
  gba::obj_relocation = nullptr;
}

// --- Affine filter -------------------------------------------------------

// Mode 1 BG2, 128 x 128, each map position its own tile, so texel (x, y) can
// be set on its own. Column c of the picture samples texel x = c at
// fraction 0x80, row y at fraction 0.
struct AffineScene : WideScene {
  explicit AffineScene(bool wrap) {
    // Mode 1 with BG2 as the one layer on.
    io16(0, 0x0401);
    io16(0x0C, static_cast<uint16_t>(30 << 8 | (wrap ? 0x2000 : 0)));
    // Map entry i names tile i. The 256 tiles of 64 bytes take 0x4000 bytes, clear of the map at
    // 0xF000.
    for (uint32_t i = 0; i < 256; ++i) vram.at(30 * 0x800 + i) = static_cast<uint8_t>(i);
    // Steps of 0x100 are one texel across and one down. The start at 0x80 is half a texel.
    io16(0x20, 0x100);
    io16(0x26, 0x100);
    io16(0x28, 0x80);
    colour(1, kRed);
    colour(2, kBlue);
  }
  void texel(uint32_t x, uint32_t y, uint8_t index) {
    // A tile is 64 bytes, one for each pixel, with 16 tiles to a row. Texel (10, 1) is in tile 1
    // at row 1, column 2: 64 + 8 + 2 = 74.
    vram.at(((y / 8) * 16 + x / 8) * 64 + (y & 7) * 8 + (x & 7)) = index;
  }
};

bool decider_answer = false;
bool test_decider(int bg, int) { return bg == 2 && decider_answer; }

TEST(ViewHooks, AffineFilterDeciderFiltersTheWideComposition) {
  // 31 / 2 is 15.5, which rounds up to 16 in both channels.
  const Rgb half = rgb15(16 | 16 << 10);  // red and blue half and half
  struct Case {
    const char* what;
    bool enabled, decider, wrap;
    uint32_t x;
    uint8_t right, below_right;  // texels (x + 1, y) and (x + 1, y + 1); (x, y) and (x, y + 1) are red
    Rgb want;
  };
  // With fraction 0x80 across and 0 down, just the upper two texels have weight, yet a transparent
  // lower right texel still stops the blend: all four must be opaque. Where the filter does not
  // apply, the pixel is texel x itself, red.
  const Case cases[] = {
      {"four opaque texels blend", true, true, false, 10, 2, 2, half},
      {"right neighbour transparent", true, true, false, 10, 0, 2, rgb15(kRed)},
      {"lower right neighbour transparent", true, true, false, 10, 2, 0, rgb15(kRed)},
      {"last column without wraparound", true, true, false, 127, 2, 2, rgb15(kRed)},
      {"last column wraps to column 0", true, true, true, 127, 2, 2, half},
      {"decider declines", true, false, false, 10, 2, 2, rgb15(kRed)},
      {"filter switch off", false, true, false, 10, 2, 2, rgb15(kRed)},
  };
  for (const Case& c : cases) {
    AffineScene s(c.wrap);
    s.texel(c.x, 0, 1);
    s.texel(c.x, 1, 1);
    // The mask turns 128 into 0, so for x 127 the right neighbour is column 0. It is filled in
    // both wrap cases, but only wraparound lets the filter use it.
    s.texel((c.x + 1) & 127, 0, c.right);
    s.texel((c.x + 1) & 127, 1, c.below_right);
    gba::affine_filter_enabled = c.enabled;
    gba::affine_filter_decider = test_decider;
    decider_answer = c.decider;
    // Margins of 8 select the wide composer and put picture column x at view column 8 + x.
    EXPECT_EQ(s.render(8, 8, 0, 0).at(8 + c.x, 0), c.want) << c.what;
    // The plain composer never filters.
    EXPECT_EQ(s.render(0, 0, 0, 0).at(c.x, 0), rgb15(kRed)) << c.what;
  }
}

// --- Background remaps -----------------------------------------------------

struct Remap {
  // Returned by the hook: negative makes the pixel transparent, zero leaves it alone, positive
  // samples at the given place.
  int answer = 0;
  // A negative line hands back the line the hook was asked for.
  int x = 0, line = 0;
  int calls = 0;
};
Remap position_remap, column_remap;

// Writes x and line whatever the answer is. The zero case leaves x at 0 and still expects column
// 20, so the composer has to ignore the outputs then.
int test_position_remap(int, int, int line, int* x, int* l) {
  ++position_remap.calls;
  *x = position_remap.x;
  *l = position_remap.line < 0 ? line : position_remap.line;
  return position_remap.answer;
}
int test_column_remap(int, int, int, int* x) {
  ++column_remap.calls;
  *x = column_remap.x;
  return column_remap.answer;
}

// BG0 columns, margins 40/40. Window 0 covers guest x 90..109 on every line
// with WININ = `winin`; WINOUT shows everything.
WideScene remap_scene(uint16_t winin) {
  WideScene s;
  s.column_bg0();
  s.io16(0, 0x2100);
  s.io16(0x40, 90 << 8 | 110);
  s.io16(0x44, 160);
  // Bit 0 shows BG0 and bit 5 allows colour effects: 0x0000 hides BG0 inside the window, 0x0001
  // shows it without effects.
  s.io16(0x48, winin);
  s.io16(0x4A, 0x003F);
  return s;
}

TEST(ViewHooks, BgPositionRemapMovesWhereTextIsSampled) {
  const Rgb backdrop = rgb15(kBackdrop);
  struct Case {
    const char* what;
    uint32_t mask;
    int answer, x, line;
    uint32_t column;  // view column
    Rgb want;
  };
  // The left margin is 40, so view column 60 is guest x 20 and view column 0 is guest x -40. A
  // pixel moved from x 20 to 100 takes the window found there, which hides BG0, and turns into
  // backdrop. x 300 is past the picture and has no such window, so BG0 shows.
  const Case cases[] = {
      {"negative: transparent", 15, -1, 0, -1, 60, backdrop},
      {"zero: unchanged", 15, 0, 0, -1, 60, WideScene::bg0_at(20)},
      {"positive: sampled there", 15, 1, 50, -1, 60, WideScene::bg0_at(50)},
      {"margin column sampled in the picture", 15, 1, 50, -1, 0, WideScene::bg0_at(50)},
      {"sampled past the picture", 15, 1, 300, -1, 60, WideScene::bg0_at(300)},
      {"sampled where the window hides BG0", 15, 1, 100, -1, 60, backdrop},
      {"background not in the mask", 14, -1, 0, -1, 60, WideScene::bg0_at(20)},
  };
  for (const Case& c : cases) {
    WideScene s = remap_scene(0x0000);
    gba::bg_position_remap = test_position_remap;
    gba::bg_position_remap_mask = c.mask;
    // Assigning the whole struct also puts calls back to 0 for the check below.
    position_remap = Remap{c.answer, c.x, c.line};
    EXPECT_EQ(s.render(40, 40, 0, 0).at(c.column, 10), c.want) << c.what;
    // Bit 0 stands for BG0. With it clear the hook is not called at all.
    EXPECT_EQ(position_remap.calls > 0, (c.mask & 1) != 0) << c.what;
  }
  // Another line: the map row and that line's window decide.
  WideScene s = remap_scene(0x0000);
  s.io16(0x44, 0 << 8 | 20);  // window 0 on lines 0..19
  gba::bg_position_remap = test_position_remap;
  position_remap = Remap{1, 100, 50};
  EXPECT_EQ(s.render(40, 40, 0, 0).at(60, 10), WideScene::bg0_at(100));
  position_remap = Remap{1, 100, 15};
  EXPECT_EQ(s.render(40, 40, 0, 0).at(60, 10), rgb15(kBackdrop));
}

// The first-target test of a moved pixel uses the window byte of where it was
// sampled: window 0 (x 90..109) shows BG0 without effects, outside it effects
// apply; BG0 is brightened fully to white where they do.
TEST(ViewHooks, BgPositionRemapTakesEffectsFromTheSampledWindow) {
  struct Case {
    uint32_t column;
    int to_x;
    bool bright;
  };
  const Case cases[] = {
      {40 + 20, 100, false},  // outside window 0, sampled inside it
      {40 + 100, 20, true},   // inside window 0, sampled outside it
      {40 + 100, 300, false}, // sampled past the picture: its own window
  };
  for (const Case& c : cases) {
    WideScene s = remap_scene(0x0001);
    // Bits 6..7 select brightening and bit 0 makes BG0 a first target.
    s.io16(0x50, 0x0081);  // brighten BG0
    s.io16(0x54, 16);
    gba::bg_position_remap = test_position_remap;
    position_remap = Remap{1, c.to_x, -1};
    const Rgb want = c.bright ? kWhite : WideScene::bg0_at(static_cast<uint32_t>(c.to_x));
    EXPECT_EQ(s.render(40, 40, 0, 0).at(c.column, 10), want) << c.column << " -> " << c.to_x;
  }
}

TEST(ViewHooks, BgColumnRemapMovesTheSampledColumn) {
  const Rgb backdrop = rgb15(kBackdrop);
  struct Case {
    const char* what;
    int answer, x;
    uint32_t column;
    Rgb want;
  };
  // The window rule differs from the position remap. A margin column takes the window of the
  // picture column it samples, so x 100 gives backdrop at view column 0. A column of the picture
  // keeps its own window, so view column 60 shows x 100 although the window hides BG0 there.
  const Case cases[] = {
      {"negative: transparent", -1, 0, 60, backdrop},
      {"zero: unchanged", 0, 0, 60, WideScene::bg0_at(20)},
      {"positive: sampled at x", 1, 70, 60, WideScene::bg0_at(70)},
      {"margin column into the window", 1, 100, 0, backdrop},
      {"margin column into the open picture", 1, 70, 0, WideScene::bg0_at(70)},
      {"centre column keeps its own window", 1, 100, 60, WideScene::bg0_at(100)},
      {"margin column past the picture", 1, 400, 0, WideScene::bg0_at(400)},
  };
  for (const Case& c : cases) {
    WideScene s = remap_scene(0x0000);
    gba::bg_column_remap = test_column_remap;
    column_remap = Remap{c.answer, c.x};
    EXPECT_EQ(s.render(40, 40, 0, 0).at(c.column, 10), c.want) << c.what;
  }
  // Not asked for a pixel the position remap already moved.
  WideScene s = remap_scene(0x0000);
  gba::bg_column_remap = test_column_remap;
  gba::bg_position_remap = test_position_remap;
  position_remap = Remap{1, 50, -1};
  column_remap = Remap{1, 70};
  EXPECT_EQ(s.render(40, 40, 0, 0).at(60, 10), WideScene::bg0_at(50));
  EXPECT_EQ(column_remap.calls, 0);
  // With a position answer of 0 the pixel has not moved, so the column hook is asked and its x of
  // 70 counts.
  position_remap = Remap{0, 0, -1};
  EXPECT_EQ(s.render(40, 40, 0, 0).at(60, 10), WideScene::bg0_at(70));
  EXPECT_GT(column_remap.calls, 0);
}

// --- Column colour -----------------------------------------------------------

int column_colour_in_margin(int x, int, uint16_t* colour) {
  // Declines for guest x 0..199, so the colour goes to the margins and to the last 40 columns of
  // the picture.
  if (x >= 0 && x < 200) return 0;
  *colour = 0x801F;  // bit 15 is dropped
  return 1;
}

TEST(ViewHooks, ColumnColourIsOpaqueInFrontAndNoTarget) {
  WideScene s;
  s.column_bg0();
  s.io16(0, 0x1100);
  // At level 16 a brightened layer turns white, so a pixel that stays red shows that the hook's
  // colour is not a target.
  s.io16(0x50, 0x00BF);  // brighten every layer
  s.io16(0x54, 16);
  gba::column_colour_hook = column_colour_in_margin;
  auto v = s.render(40, 40, 0, 0);
  EXPECT_EQ(v.at(0, 5), rgb15(kRed));
  EXPECT_EQ(v.at(40 + 210, 5), rgb15(kRed));
  EXPECT_EQ(v.at(40 + 100, 5), kWhite);
  gba::view_pillarbox = 1;  // black margins stay black
  v = s.render(40, 40, 0, 0);
  // Black margins win over the hook, but x 210 is part of the picture and stays red.
  EXPECT_EQ(v.at(0, 5), kBlack);
  EXPECT_EQ(v.at(40 + 210, 5), rgb15(kRed));
}

// --- Object position hooks -------------------------------------------------

// An 8 x 8 red object 0 at (20, 20) over the backdrop.
WideScene object_scene() {
  WideScene s;
  // Objects on, with one-dimensional tile mapping. Their palettes start at entry 256, hence the
  // offset below.
  s.io16(0, 0x1040);
  s.colour(256 + 1, kRed);
  // Two 4-bit pixels to a byte, both index 1; 32 bytes fill one tile.
  for (uint32_t i = 0; i < 32; ++i) s.vram.at(0x10000 + i) = 0x11;
  s.obj(0, 20, 20, 0);
  return s;
}

struct ObjHooks {
  // Each flag says whether its hook answers. The numbers below count only when it does.
  bool y_answer = false, x_answer = false, fallback_answer = false;
  int y = 0, x = 0, fallback_shift = 0;
};
ObjHooks obj_hooks;
bool test_obj_y(int index, uint16_t, uint16_t, uint16_t, int* y) {
  if (index != 0 || !obj_hooks.y_answer) return false;
  *y = obj_hooks.y;
  return true;
}
bool test_obj_x(int index, uint16_t, uint16_t, uint16_t, int* x) {
  if (index != 0 || !obj_hooks.x_answer) return false;
  *x = obj_hooks.x;
  return true;
}
// Shifts the x it is handed: the object's 20 becomes 20 + 100 = 120 in the last case.
bool test_obj_x_fallback(int x, int* out) {
  if (!obj_hooks.fallback_answer) return false;
  *out = x + obj_hooks.fallback_shift;
  return true;
}

TEST(ViewHooks, ObjectPositionHooksReplaceXAndY) {
  struct Case {
    const char* what;
    ObjHooks hooks;
    int want_x, want_y;
  };
  // The values follow ObjHooks: three answer flags, then y, x and the shift. In the "x hook first"
  // case both hooks would answer; 70 shows that the fallback is not applied on top, which would
  // give 170.
  const Case cases[] = {
      {"no answer", {}, 20, 20},
      {"y replaced", {true, false, false, 50, 0, 0}, 20, 50},
      {"x replaced into the margin", {false, true, false, 0, -30, 0}, -30, 20},
      {"x hook first", {false, true, true, 0, 70, 100}, 70, 20},
      {"fallback when the x hook declines", {false, false, true, 0, 70, 100}, 120, 20},
  };
  for (const Case& c : cases) {
    WideScene s = object_scene();
    gba::obj_y_hook = test_obj_y;
    gba::obj_x_hook = test_obj_x;
    gba::obj_x_fallback = test_obj_x_fallback;
    obj_hooks = c.hooks;
    const auto v = s.render(40, 40, 0, 0);
    // The margin is added before the cast, so x -30 becomes view column 10 and not a huge unsigned
    // value.
    const uint32_t cx = static_cast<uint32_t>(40 + c.want_x), cy = static_cast<uint32_t>(c.want_y);
    EXPECT_EQ(v.at(cx, cy), rgb15(kRed)) << c.what;
    EXPECT_EQ(v.at(cx + 7, cy + 7), rgb15(kRed)) << c.what;
    EXPECT_EQ(v.at(cx + 8, cy), rgb15(kBackdrop)) << c.what;
    if (c.want_y != 20 || c.want_x != 20) {
      EXPECT_EQ(v.at(60, 20), rgb15(kBackdrop)) << c.what;
    }
  }
}

int provide_nothing(int, int, int, uint16_t*) { return 0; }

// Margin lines are composed with world fill and a tile provider; objects
// reach them only through obj_y_hook.
TEST(ViewHooks, ObjectsOnMarginLinesOnlyThroughTheYHook) {
  WideScene s = object_scene();
  s.obj(0, 256 - 10, 20, 0);  // y -10
  gba::view_world_fill = 1;
  gba::view_tile_provider = provide_nothing;
  // Sixteen lines are added on top, so guest line y is view row 16 + y. At y -10 the object would
  // cover rows 6..13, but without the hook it does not appear there.
  auto v = s.render(0, 0, 16, 0);
  EXPECT_EQ(v.at(20, 16 - 10), rgb15(kBackdrop));
  EXPECT_EQ(v.at(20, 16 + 0), rgb15(kBackdrop));
  gba::obj_y_hook = test_obj_y;
  obj_hooks = ObjHooks{true, false, false, -10, 0, 0};
  v = s.render(0, 0, 16, 0);
  EXPECT_EQ(v.at(20, 16 - 10), rgb15(kRed));
  EXPECT_EQ(v.at(27, 16 - 3), rgb15(kRed));
  EXPECT_EQ(v.at(20, 16 - 11), rgb15(kBackdrop));
}

// --- Extra pixel source ----------------------------------------------------

struct ExtraSource {
  // Covers guest x -40..279, which is the picture and both 40-column margins.
  int x0 = -40, count = 320;
  int16_t colour = kGreen;
  uint8_t priority = 0;
  int calls = 0;
  std::vector<gba::ExtraPixel> records;
};
ExtraSource extra;
const gba::ExtraPixel* test_extra_source(int, int* x0, int* count) {
  ++extra.calls;
  // 1400 records exceed the largest count a case passes, 1300. The vector belongs to the global,
  // so the returned pointer stays good until the next call.
  extra.records.assign(1400, gba::ExtraPixel{extra.colour, extra.priority, 0, 0, 0});
  *x0 = extra.x0;
  *count = extra.count;
  return extra.records.data();
}

TEST(ViewHooks, ExtraPixelSourceDrawsObjectPixelsOutsideThePicture) {
  const Rgb green = rgb15(kGreen), backdrop = rgb15(kBackdrop);
  struct Case {
    const char* what;
    uint16_t dispcnt;
    int x0, count;
    int16_t colour;
    uint8_t priority;
    uint16_t winout;  // 0: no window
    uint32_t pillarbox;
    Rgb margin, centre;
  };
  // The margin sample is at guest x -40. BG0 repeats every 256 columns, so it shows column 256 -
  // 40 = 216.
  const Rgb bg_margin = WideScene::bg0_at(216), bg_centre = WideScene::bg0_at(100);
  // The centre sample never shows the source, though most ranges cover it. With x0 at -1281 the
  // 1300 records reach x 18 and so include the margin sample: it is x0 itself that gets them
  // ignored.
  const Case cases[] = {
      {"in front of BG0 in the margins only", 0x1100, -40, 320, kGreen, 0, 0, 0, green, bg_centre},
      {"behind a background of higher priority", 0x1100, -40, 320, kGreen, 1, 0, 0, bg_margin, bg_centre},
      {"negative colour: none", 0x1100, -40, 320, -1, 0, 0, 0, bg_margin, bg_centre},
      {"priority above 3 skipped", 0x1000, -40, 320, kGreen, 4, 0, 0, backdrop, backdrop},
      {"count 0 ignored", 0x1100, -40, 0, kGreen, 0, 0, 0, bg_margin, bg_centre},
      {"count 1281 ignored", 0x1100, -40, 1281, kGreen, 0, 0, 0, bg_margin, bg_centre},
      {"x0 below -1280 ignored", 0x1100, -1281, 1300, kGreen, 0, 0, 0, bg_margin, bg_centre},
      {"objects off", 0x0100, -40, 320, kGreen, 0, 0, 0, bg_margin, bg_centre},
      {"window without objects", 0x3100, -40, 320, kGreen, 0, 0x0001, 0, bg_margin, bg_centre},
      {"window with objects", 0x3100, -40, 320, kGreen, 0, 0x0011, 0, green, bg_centre},
      {"pillarbox", 0x1000, -40, 320, kGreen, 0, 0, 1, backdrop, backdrop},
  };
  for (const Case& c : cases) {
    WideScene s;
    s.column_bg0();
    s.io16(0, c.dispcnt);
    // Bit 0 of WINOUT shows BG0 and bit 4 shows objects, so 0x0001 and 0x0011 differ in objects
    // alone.
    if (c.winout) {
      s.io16(0x44, 160);
      s.io16(0x48, 0x001F);
      s.io16(0x4A, c.winout);
    }
    gba::view_pillarbox = c.pillarbox;
    gba::extra_pixel_source = test_extra_source;
    extra = ExtraSource{c.x0, c.count, c.colour, c.priority, 0, {}};
    const auto v = s.render(40, 40, 0, 0);
    EXPECT_EQ(v.at(0, 10), c.margin) << c.what;
    EXPECT_EQ(v.at(40 + 100, 10), c.centre) << c.what;
    // The source is not asked when the margins are black or objects are off. A window that hides
    // objects does not save the call.
    EXPECT_EQ(extra.calls > 0, !c.pillarbox && (c.dispcnt & 0x1000)) << c.what;
  }
}

// --- Overlay sprite ----------------------------------------------------------

// A 4 x 1 sprite at (10, 5): red with alphas 16, 8, 0 and 17.
struct Overlay {
  uint16_t colours[4] = {kRed, kRed, kRed, kRed};
  uint8_t alpha[4] = {16, 8, 0, 17};
  // Points at this object's own arrays, so a copied Overlay would still use the original's pixels,
  // and the original must live as long as the sprite is installed.
  gba::OverlaySprite sprite{1, 0, colours, alpha, 10, 5, 4, 1, 4, 0, 0};
};

TEST(ViewHooks, OverlaySpriteBlendsOverBothComposers) {
  const Rgb half = rgb15(16 | 16 << 10), blue = rgb15(kBlue);
  // 0 goes through the plain composer and 40 through the wide one. Both must give the same pixels
  // until the frame override at the end.
  for (uint32_t left : {0u, 40u}) {
    WideScene s;
    s.colour(0, kBlue);
    s.io16(0, 0x1000);
    Overlay o;
    gba::overlay_sprite = &o.sprite;
    auto v = s.render(left, left, 0, 0);
    EXPECT_EQ(v.at(left + 10, 5), rgb15(kRed)) << left;
    EXPECT_EQ(v.at(left + 11, 5), half) << left;
    EXPECT_EQ(v.at(left + 12, 5), blue) << left;  // alpha 0
    EXPECT_EQ(v.at(left + 13, 5), blue) << left;  // alpha above 16
    EXPECT_EQ(v.at(left + 10, 4), blue) << left;
    EXPECT_EQ(v.at(left + 10, 6), blue) << left;
    // A window without BG2 leaves the pixels alone.
    s.io16(0, 0x3000);
    s.io16(0x44, 160);
    // Has bits 0..5 set except bit 2, the one for BG2, whose window bit the sprite obeys.
    s.io16(0x4A, 0x003B);
    EXPECT_EQ(s.render(left, left, 0, 0).at(left + 10, 5), blue) << left;
    s.io16(0, 0x1000);
    // Blending as a BG2-like first target over the backdrop behind it.
    s.io16(0x50, 0x2044);
    // Both weights are 16/16, so red and blue add at full strength.
    s.io16(0x52, 0x1010);
    EXPECT_EQ(s.render(left, left, 0, 0).at(left + 10, 5), rgb15(kRed | kBlue)) << left;
    s.io16(0x50, 0);
    // Inert while invalid or while a frame override is installed.
    o.sprite.reserved1 = 1;
    EXPECT_EQ(s.render(left, left, 0, 0).at(left + 10, 5), blue) << left;
    o.sprite.reserved1 = 0;
    static uint16_t green_frame[240 * 160];
    std::fill(std::begin(green_frame), std::end(green_frame), kGreen);
    gba::frame_override = green_frame;
    // The plain composer shows the override's green and the wide one ignores it, yet neither draws
    // the sprite.
    EXPECT_EQ(s.render(left, left, 0, 0).at(left + 10, 5), left ? blue : rgb15(kGreen)) << left;
    tessel::state_reset();
  }
}

// --- Frame override ----------------------------------------------------------

TEST(ViewHooks, FrameOverrideReplacesThePlainPictureExceptCapturedPixels) {
  static uint16_t green_frame[240 * 160];
  std::fill(std::begin(green_frame), std::end(green_frame), kGreen);
  WideScene s = object_scene();
  s.column_bg0();
  // BG0 and objects are both on, so the green at x 20 covers the object as well as the background.
  s.io16(0, 0x1140);
  gba::frame_override = green_frame;
  auto v = s.render(0, 0, 0, 0);
  for (uint32_t x : {0u, 20u, 100u, 239u}) EXPECT_EQ(v.at(x, 20), rgb15(kGreen)) << x;
  // The wide composer does not apply it.
  EXPECT_EQ(s.render(40, 40, 0, 0).at(40 + 100, 20), WideScene::bg0_at(100));
  // Capture BG0's map tiles 2..3 (x 16..31) on screen x 0..23, lines 10..29.
  gba::ObjRelocation r = base_relocation();
  r.capture_enabled = 1;
  r.capture_bgs = 1;
  // A pixel must be in both boxes. Map tiles 2..3 are x 16..31 and the screen box is x 0..23, so
  // just x 16..23 shows BG0.
  r.capture_tile_x = 2;
  r.capture_tiles_w = 2;
  r.capture_tiles_h = 64;
  r.capture_w = 24;
  r.capture_y = 10;
  r.capture_h = 20;
  // An invalid descriptor would be ignored, and the checks below would fail without saying why.
  ASSERT_TRUE(gba::obj_relocation_valid(r));
  gba::obj_relocation = &r;
  s.obj(0, 0x0200, 0, 0);  // the object is out of the way
  v = s.render(0, 0, 0, 0);
  EXPECT_EQ(v.at(15, 20), rgb15(kGreen));
  EXPECT_EQ(v.at(16, 20), WideScene::bg0_at(16));
  EXPECT_EQ(v.at(23, 20), WideScene::bg0_at(23));
  EXPECT_EQ(v.at(24, 20), rgb15(kGreen));
  EXPECT_EQ(v.at(16, 9), rgb15(kGreen));
  EXPECT_EQ(v.at(16, 30), rgb15(kGreen));
  // Map tile rows outside the tile box are not captured.
  r.capture_tile_y = 3;
  r.capture_tiles_h = 1;  // map rows 24..31
  v = s.render(0, 0, 0, 0);
  EXPECT_EQ(v.at(16, 20), rgb15(kGreen));
  EXPECT_EQ(v.at(16, 25), WideScene::bg0_at(16));
}

TEST(ViewHooks, LoadSnapshotRemovesTheFrameHooks) {
  static uint16_t frame[240 * 160];
  Overlay o;
  gba::ObjRelocation r = base_relocation();
  // Installed before the load: the three pointers to data held by this test must be gone after it,
  // while the tile provider stays.
  gba::frame_override = frame;
  gba::overlay_sprite = &o.sprite;
  gba::obj_relocation = &r;
  gba::view_tile_provider = provide_nothing;
  gba::GbaPpu ppu;
  std::vector<uint8_t> bytes;
  ppu.save_snapshot(bytes);
  gba::SnapshotReader in(bytes);
  ASSERT_TRUE(ppu.load_snapshot(in));
  EXPECT_EQ(gba::frame_override, nullptr);
  EXPECT_EQ(gba::overlay_sprite, nullptr);
  EXPECT_EQ(gba::obj_relocation, nullptr);
  EXPECT_NE(gba::view_tile_provider, nullptr);
  tessel::state_reset();
}

// While a frame override or an overlay sprite is installed the high-resolution
// renderer gets no support callback, so no line is sampled at high resolution.
TEST(ViewHooks, FrameOverrideKeepsLinesOffTheHighResolutionPath) {
  static uint16_t frame[240 * 160];
  Overlay o;
  AffineScene s(true);
  s.texel(0, 0, 1);
  enum Hook { none, override_frame, sprite };
  for (Hook hook : {none, override_frame, sprite}) {
    // A new PPU for each hook, so hires_lines cannot carry over from the pass before.
    gba::GbaPpu ppu;
    // The callback accepts whatever it is asked, which leaves the installed hook as the difference
    // between the passes.
    ASSERT_TRUE(ppu.set_internal_resolution(2, [](int, int) { return true; }));
    // Both pointers are written on each pass, so the hook of the pass before is removed.
    gba::frame_override = hook == override_frame ? frame : nullptr;
    gba::overlay_sprite = hook == sprite ? &o.sprite : nullptr;
    for (uint32_t line = 0; line < 160; ++line)
      ppu.render_scanline(line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data());
    ppu.frame_end();
    EXPECT_EQ(ppu.hires()->hires_lines > 0, hook == none) << hook;
  }
  tessel::state_reset();
}

// --- Object relocation in the composers ------------------------------------

TEST(ViewHooks, ObjRelocationMovesScalesAndHidesDrawnObjects) {
  const Rgb red = rgb15(kRed), backdrop = rgb15(kBackdrop);
  for (uint32_t left : {0u, 40u}) {
    WideScene s = object_scene();
    // Moves by (-80, -50) to (16, 26), so its last pixel is (23, 33).
    s.obj(0, 76, 96, 0);  // 8 x 8 at (96, 76): its centre is in the region
    gba::ObjRelocation r = base_relocation();
    gba::obj_relocation = &r;
    auto v = s.render(left, left, 0, 0);
    EXPECT_EQ(v.at(left + 96, 76), backdrop) << left;
    EXPECT_EQ(v.at(left + 16, 26), red) << left;
    EXPECT_EQ(v.at(left + 23, 33), red) << left;
    EXPECT_EQ(v.at(left + 24, 33), backdrop) << left;
    // A 16 x 16 object of a moved tile at half scale covers 8 x 8; another
    // tile in the region is hidden.
    s.obj(0, 80, 0x4000 | 100, 0);  // 16 x 16 at (100, 80), tile 0
    // With one-dimensional mapping the 16 x 16 object uses tiles 0..3, 32 bytes each.
    for (uint32_t i = 0; i < 4 * 32; ++i) s.vram.at(0x10000 + i) = 0x11;
    s.obj(1, 84, 104, 8);  // 8 x 8 at (104, 84), tile 8
    for (uint32_t i = 0; i < 32; ++i) s.vram.at(0x10000 + 8 * 32 + i) = 0x11;
    // Flag 4 scales the listed tiles 0..3, and 16 hides the others in the region, here tile 8.
    r.flags = 4 | 16;
    r.tile_first = 0;
    r.tile_count = 4;
    // The corner (100, 80) is the region centre, so it lands on the target (20, 30), and 16 pixels
    // at half scale end at (27, 37).
    r.scale = 128;
    v = s.render(left, left, 0, 0);
    EXPECT_EQ(v.at(left + 20, 30), red) << left;
    EXPECT_EQ(v.at(left + 27, 37), red) << left;
    EXPECT_EQ(v.at(left + 28, 30), backdrop) << left;
    EXPECT_EQ(v.at(left + 20, 38), backdrop) << left;
    EXPECT_EQ(v.at(left + 104, 84), backdrop) << left;
    // An invalid descriptor is ignored: both objects where the OAM puts them.
    r.version = 8;
    v = s.render(left, left, 0, 0);
    EXPECT_EQ(v.at(left + 100, 80), red) << left;
    EXPECT_EQ(v.at(left + 104, 92), red) << left;
    EXPECT_EQ(v.at(left + 20, 30), backdrop) << left;
    tessel::state_reset();
  }
}

}  // namespace
