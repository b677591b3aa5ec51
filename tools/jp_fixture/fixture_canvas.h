// Pictures of 4-bit colour indices for the fixture cartridge's art, the shapes they are drawn
// with, a 5 x 7 font, and the conversions to GBA tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::fixture {

// w x h colour indices, 0 = transparent; writes outside the picture are dropped.
struct Canvas {
  Canvas(int width, int height) : w(width), h(height), px(static_cast<size_t>(width) * height, 0) {}
  uint8_t at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 0 : px[static_cast<size_t>(y) * w + x]; }
  void set(int x, int y, uint8_t c) {
    if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<size_t>(y) * w + x] = c;
  }
  int w, h;
  std::vector<uint8_t> px;
};

// The rectangle [x0, x1) x [y0, y1).
void fill_rect(Canvas& c, int x0, int y0, int x1, int y1, uint8_t colour);
void fill_ellipse(Canvas& c, float cx, float cy, float rx, float ry, uint8_t colour);
// Every pixel within r of the segment from (x0, y0) to (x1, y1).
void fill_capsule(Canvas& c, float x0, float y0, float x1, float y1, float r, uint8_t colour);
// Transparent pixels next to (8-neighbourhood) a pixel other than `colour` become `colour`.
void outline(Canvas& c, uint8_t colour);
// Mirrors the picture left to right.
void mirror(Canvas& c);

// The 5 x 7 font: one byte per column from the left, bit 0 the top row. Characters without a
// glyph are blank.
const uint8_t* glyph_columns(char ch);
// Text with a 6-pixel advance; each glyph pixel becomes a scale x scale square.
void draw_text(Canvas& c, int x, int y, const std::string& text, uint8_t colour, int scale = 1);
inline int text_width(const std::string& text, int scale = 1) {
  return text.empty() ? 0 : (6 * static_cast<int>(text.size()) - 1) * scale;
}

// 4bpp tiles, 32 bytes each, left pixel in the low nibble: the picture's 8 x 8 blocks row by
// row (the one-dimensional object layout). Width and height must be multiples of 8.
std::vector<uint8_t> canvas_tiles(const Canvas& c);

uint16_t rgb15(int r, int g, int b);
// A colour scaled by num / den in every channel.
uint16_t shade(uint16_t colour, int num, int den);

}  // namespace quor::fixture
