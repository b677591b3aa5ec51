#include "host/sdl_overlay.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/recording_overlay.h"

namespace tessel {
namespace {

// A software renderer over a plain surface: no window needed.
class OverlayCanvas : public testing::Test {
 protected:
  void SetUp() override {
    surface = SDL_CreateRGBSurfaceWithFormat(0, 1280, 640, 32, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(surface, nullptr);
    renderer = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(renderer, nullptr);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
  }
  void TearDown() override {
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
  }
  SdlOverlay overlay() {
    return SdlOverlay(renderer, 1280, 640, ContentRect{160, 0, 960, 640, 4}, 240, 160, 4.0f, SafeInsets{1, 2, 3, 4},
                      77);
  }
  uint32_t red_at(int x, int y) {
    SDL_RenderFlush(renderer);
    const uint8_t* p = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch + x * 4;
    return p[0];
  }
  int red_pixels() {
    SDL_RenderFlush(renderer);
    int n = 0;
    for (int y = 0; y < surface->h; ++y)
      for (int x = 0; x < surface->w; ++x) n += red_at(x, y) > 0;
    return n;
  }
  void clear() {
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
  }
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
};

TEST_F(OverlayCanvas, MapsGamePixelsThroughTheContentRect) {
  SdlOverlay o = overlay();
  float x = 0, y = 0;
  o.to_drawable(120, 80, false, &x, &y);
  EXPECT_FLOAT_EQ(x, 640.0f);
  EXPECT_FLOAT_EQ(y, 320.0f);
  o.to_drawable(120, 80, true, &x, nullptr);
  EXPECT_FLOAT_EQ(x, 120.0f);
  EXPECT_EQ(o.time_ms(), 77u);
  EXPECT_EQ(o.safe_insets().bottom, 4);

  SdlOverlay degenerate(renderer, 100, 100, ContentRect{}, 240, 160, 1.0f, SafeInsets{}, 0);
  degenerate.to_drawable(50, 50, false, &x, &y);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
}

TEST_F(OverlayCanvas, SegmentCounts) {
  EXPECT_EQ(circle_segments(40.0f), 32);  // game radius 10 at scale 4
  EXPECT_EQ(circle_segments(5.0f), 12);
  EXPECT_EQ(circle_segments(200.0f), 64);
  EXPECT_EQ(arc_segments(0.25f, 20.0f), 8);
  EXPECT_EQ(arc_segments(1.0f, 1000.0f), 96);
}

TEST_F(OverlayCanvas, LinesCirclesAndArcsDraw) {
  SdlOverlay o = overlay();
  o.draw_line(10, 10, 10, 10, 5.0f, 0xFF0000FF, true);
  EXPECT_EQ(red_pixels(), 0);  // zero length
  o.draw_line(10, 20, 110, 20, 0.2f, 0xFF0000FF, true);
  int drawn = red_pixels();
  EXPECT_GE(drawn, 90);
  EXPECT_LE(drawn, 202);  // about one pixel thick
  SDL_RenderClear(renderer);

  // Game-space circle of radius 10 around the picture centre: drawn radius 40.
  o.fill_circle(120, 80, 10, 0xFF0000FF, false);
  EXPECT_GT(red_at(640, 320), 0u);
  EXPECT_GT(red_at(640 + 36, 320), 0u);
  EXPECT_EQ(red_at(640 + 44, 320), 0u);
  SDL_RenderClear(renderer);

  // A quarter arc runs from the top of the circle to its right-hand side.
  o.stroke_arc(400, 300, 100, 4, 0.0f, 0.25f, 0xFF0000FF, true);
  EXPECT_GT(red_at(401, 200), 0u);
  EXPECT_GT(red_at(499, 297), 0u);
  EXPECT_EQ(red_at(300, 300), 0u);
  EXPECT_EQ(red_at(400, 400), 0u);
}

// The in-match status line: its text is drawn, in the font's pixels scaled to the picture. At
// size 10 a font pixel is one game pixel, four drawable pixels here; "I" is a full-height bar
// in the middle column, "-" one row across.
TEST_F(OverlayCanvas, TextIsDrawnInTheBitmapFont) {
  SdlOverlay o = overlay();
  EXPECT_TRUE(o.supports_text());
  EXPECT_FLOAT_EQ(o.measure_text("abc", 10.0f), 17.0f);  // three advances less the last gap
  EXPECT_FLOAT_EQ(o.measure_text("abc", 20.0f), 34.0f);
  EXPECT_FLOAT_EQ(o.measure_text("", 10.0f), 0.0f);

  o.draw_text(0, 0, 10, 0xFF0000FF, "I", 0, false);  // game (0, 0) is drawable (160, 0)
  EXPECT_GT(red_at(160 + 2 * 4 + 1, 1), 0u);
  EXPECT_GT(red_at(160 + 2 * 4 + 1, 6 * 4 + 2), 0u);
  EXPECT_EQ(red_at(160 + 2 * 4 + 1, 7 * 4 + 1), 0u) << "seven rows";
  EXPECT_EQ(red_pixels(), 4 * 4 * (7 + 4 * 2)) << "bar and serifs, four by four each";
  clear();

  // Centred on x: "-" of 5 font pixels around game x 120.
  o.draw_text(120, 10, 10, 0xFF0000FF, "-", 1, false);
  const int row = (10 + 3) * 4 + 1;
  EXPECT_GT(red_at(640 - 10 + 1, row), 0u);
  EXPECT_GT(red_at(640 + 10 - 1, row), 0u);
  EXPECT_EQ(red_at(640 - 10 - 1, row), 0u);
  EXPECT_EQ(red_at(640 + 10 + 1, row), 0u);
  clear();

  // Every status line of the match loop draws something; characters outside ASCII nothing.
  for (const char* status : {"Preparing JP combat...", "Connecting / checking JP state...", "Synchronizing rollback...",
                             "Waiting for opponent...", "Online match finished"}) {
    o.draw_text(120, 3, 10, 0xFF0000FF, status, 1, false);
    EXPECT_GT(red_pixels(), 200) << status;
    clear();
  }
  o.draw_text(0, 0, 10, 0xFF0000FF, "\xE2\x80\x94", 0, false);
  EXPECT_EQ(red_pixels(), 0);
}

// A picture goes through the record and onto a texture, and the screen shows what its runs of
// rectangles would: at whole and fractional scales, with the content rectangle letterboxed.
TEST_F(OverlayCanvas, APictureShowsWhatItsRunsOfRectanglesWould) {
  std::mt19937 rng(7);
  std::vector<uint32_t> picture(240 * 160);
  const uint32_t palette[] = {0xFF000000u, 0xFFFFFFFFu, 0xFF189CFFu, 0xFF4A7BD6u, 0xFF102008u, 0xFFE0F8D6u};
  for (size_t i = 0; i < picture.size();) {
    const uint32_t colour = palette[rng() % 6];
    for (size_t n = 1 + rng() % 9; n > 0 && i < picture.size(); --n) picture[i++] = colour;
  }
  const struct {
    const char* name;
    ContentRect content;
  } cases[] = {{"scale 4, letterboxed", ContentRect{160, 0, 960, 640, 4}},
               {"scale 1", ContentRect{0, 0, 240, 160, 1}},
               {"scale 3, offset", ContentRect{100, 40, 720, 480, 3}},
               {"scale 2.5", ContentRect{3, 7, 600, 400, 0}}};
  const size_t bytes = static_cast<size_t>(surface->pitch) * surface->h;
  for (const auto& c : cases) {
    clear();
    {
      SdlOverlay runs(renderer, 1280, 640, c.content, 240, 160, 4.0f, SafeInsets{}, 0);
      runs.draw_text(1, 1, 10, 0xFF0000FFu, "x", 0, true);
      runs.draw_image(0, 0, 240, 160, picture.data(), false);
    }
    SDL_RenderFlush(renderer);
    const std::vector<uint8_t> expected(static_cast<uint8_t*>(surface->pixels),
                                        static_cast<uint8_t*>(surface->pixels) + bytes);
    clear();
    RecordingOverlay record(1280, 640, c.content, 240, 160, 4.0f, SafeInsets{}, 0);
    record.draw_text(1, 1, 10, 0xFF0000FFu, "x", 0, true);  // puts the picture's pixels at an odd offset
    record.draw_image(0, 0, 240, 160, picture.data(), false);
    OverlayImage image;
    {
      SdlOverlay textured(renderer, 1280, 640, c.content, 240, 160, 4.0f, SafeInsets{}, 0, &image);
      RecordingOverlay::replay(record.commands(), textured);
    }
    SDL_RenderFlush(renderer);
    EXPECT_NE(image.texture, nullptr) << c.name;
    image.release();
    // At a whole scale pixel for pixel; at a fractional one an edge between picture pixels may
    // fall one drawable pixel over, as it does for the game picture under it.
    const bool whole = c.content.integer_scale != 0;
    const uint32_t* got = static_cast<const uint32_t*>(surface->pixels);
    const uint32_t* want = reinterpret_cast<const uint32_t*>(expected.data());
    const int w = surface->w, h = surface->h;
    size_t differing = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint32_t g = got[y * w + x];
        if (g == want[y * w + x]) continue;
        bool near = false;
        for (int dy = -1; dy <= 1 && !whole && !near; ++dy) {
          for (int dx = -1; dx <= 1 && !near; ++dx) {
            const int nx = x + dx, ny = y + dy;
            near = nx >= 0 && nx < w && ny >= 0 && ny < h && g == want[ny * w + nx];
          }
        }
        differing += near ? 0 : 1;
      }
    }
    EXPECT_EQ(differing, 0u) << c.name;
  }
}

}  // namespace
}  // namespace tessel
