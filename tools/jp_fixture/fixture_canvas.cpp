#include "jp_fixture/fixture_canvas.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quor::fixture {

namespace {

struct Glyph {
  char ch;
  uint8_t columns[5];
};

constexpr Glyph kFont[] = {
    {'A', {0x7E, 0x09, 0x09, 0x09, 0x7E}}, {'B', {0x7F, 0x49, 0x49, 0x49, 0x36}}, {'C', {0x3E, 0x41, 0x41, 0x41, 0x22}},
    {'D', {0x7F, 0x41, 0x41, 0x22, 0x1C}}, {'E', {0x7F, 0x49, 0x49, 0x49, 0x41}}, {'F', {0x7F, 0x09, 0x09, 0x09, 0x01}},
    {'G', {0x3E, 0x41, 0x49, 0x49, 0x7A}}, {'H', {0x7F, 0x08, 0x08, 0x08, 0x7F}}, {'I', {0x41, 0x41, 0x7F, 0x41, 0x41}},
    {'J', {0x20, 0x40, 0x41, 0x3F, 0x01}}, {'K', {0x7F, 0x08, 0x14, 0x22, 0x41}}, {'L', {0x7F, 0x40, 0x40, 0x40, 0x40}},
    {'M', {0x7F, 0x02, 0x0C, 0x02, 0x7F}}, {'N', {0x7F, 0x04, 0x08, 0x10, 0x7F}}, {'O', {0x3E, 0x41, 0x41, 0x41, 0x3E}},
    {'P', {0x7F, 0x09, 0x09, 0x09, 0x06}}, {'Q', {0x3E, 0x41, 0x51, 0x21, 0x5E}}, {'R', {0x7F, 0x09, 0x19, 0x29, 0x46}},
    {'S', {0x46, 0x49, 0x49, 0x49, 0x31}}, {'T', {0x01, 0x01, 0x7F, 0x01, 0x01}}, {'U', {0x3F, 0x40, 0x40, 0x40, 0x3F}},
    {'V', {0x1F, 0x20, 0x40, 0x20, 0x1F}}, {'W', {0x3F, 0x40, 0x38, 0x40, 0x3F}}, {'X', {0x63, 0x14, 0x08, 0x14, 0x63}},
    {'Y', {0x07, 0x08, 0x70, 0x08, 0x07}}, {'Z', {0x61, 0x51, 0x49, 0x45, 0x43}}, {'0', {0x3E, 0x51, 0x49, 0x45, 0x3E}},
    {'1', {0x00, 0x42, 0x7F, 0x40, 0x00}}, {'2', {0x62, 0x51, 0x49, 0x49, 0x46}}, {'3', {0x22, 0x41, 0x49, 0x49, 0x36}},
    {'4', {0x18, 0x14, 0x12, 0x7F, 0x10}}, {'5', {0x27, 0x45, 0x45, 0x45, 0x39}}, {'6', {0x3C, 0x4A, 0x49, 0x49, 0x30}},
    {'7', {0x01, 0x71, 0x09, 0x05, 0x03}}, {'8', {0x36, 0x49, 0x49, 0x49, 0x36}}, {'9', {0x06, 0x49, 0x49, 0x29, 0x1E}},
    {'.', {0x00, 0x60, 0x60, 0x00, 0x00}}, {'!', {0x00, 0x00, 0x5F, 0x00, 0x00}}, {'-', {0x08, 0x08, 0x08, 0x08, 0x08}},
    {':', {0x00, 0x36, 0x36, 0x00, 0x00}}, {'?', {0x02, 0x01, 0x51, 0x09, 0x06}}, {'/', {0x20, 0x10, 0x08, 0x04, 0x02}},
};

constexpr uint8_t kBlank[5] = {0, 0, 0, 0, 0};

}  // namespace

void fill_rect(Canvas& c, int x0, int y0, int x1, int y1, uint8_t colour) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) c.set(x, y, colour);
}

void fill_ellipse(Canvas& c, float cx, float cy, float rx, float ry, uint8_t colour) {
  for (int y = static_cast<int>(std::floor(cy - ry)); y <= static_cast<int>(std::ceil(cy + ry)); ++y) {
    for (int x = static_cast<int>(std::floor(cx - rx)); x <= static_cast<int>(std::ceil(cx + rx)); ++x) {
      const float dx = (static_cast<float>(x) + 0.5f - cx) / rx, dy = (static_cast<float>(y) + 0.5f - cy) / ry;
      if (dx * dx + dy * dy <= 1.0f) c.set(x, y, colour);
    }
  }
}

void fill_capsule(Canvas& c, float x0, float y0, float x1, float y1, float r, uint8_t colour) {
  const float vx = x1 - x0, vy = y1 - y0, len2 = vx * vx + vy * vy;
  const int left = static_cast<int>(std::floor(std::min(x0, x1) - r)), right = static_cast<int>(std::ceil(std::max(x0, x1) + r));
  const int top = static_cast<int>(std::floor(std::min(y0, y1) - r)), bottom = static_cast<int>(std::ceil(std::max(y0, y1) + r));
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const float px = static_cast<float>(x) + 0.5f - x0, py = static_cast<float>(y) + 0.5f - y0;
      const float t = len2 > 0 ? std::clamp((px * vx + py * vy) / len2, 0.0f, 1.0f) : 0.0f;
      const float dx = px - t * vx, dy = py - t * vy;
      if (dx * dx + dy * dy <= r * r) c.set(x, y, colour);
    }
  }
}

void outline(Canvas& c, uint8_t colour) {
  const Canvas before = c;
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      if (before.at(x, y) != 0) continue;
      bool next = false;
      for (int dy = -1; dy <= 1 && !next; ++dy)
        for (int dx = -1; dx <= 1 && !next; ++dx) {
          const uint8_t n = before.at(x + dx, y + dy);
          next = n != 0 && n != colour;
        }
      if (next) c.set(x, y, colour);
    }
  }
}

void mirror(Canvas& c) {
  for (int y = 0; y < c.h; ++y) std::reverse(c.px.begin() + y * c.w, c.px.begin() + (y + 1) * c.w);
}

const uint8_t* glyph_columns(char ch) {
  for (const Glyph& g : kFont)
    if (g.ch == ch) return g.columns;
  return kBlank;
}

void draw_text(Canvas& c, int x, int y, const std::string& text, uint8_t colour, int scale) {
  for (size_t k = 0; k < text.size(); ++k) {
    const uint8_t* columns = glyph_columns(text[k]);
    for (int col = 0; col < 5; ++col)
      for (int row = 0; row < 7; ++row)
        if ((columns[col] >> row) & 1) {
          const int px = x + (6 * static_cast<int>(k) + col) * scale, py = y + row * scale;
          fill_rect(c, px, py, px + scale, py + scale, colour);
        }
  }
}

std::vector<uint8_t> canvas_tiles(const Canvas& c) {
  if (c.w % 8 != 0 || c.h % 8 != 0) throw std::runtime_error("canvas is not made of whole tiles");
  std::vector<uint8_t> tiles(static_cast<size_t>(c.w) * c.h / 2);
  size_t at = 0;
  for (int ty = 0; ty < c.h; ty += 8)
    for (int tx = 0; tx < c.w; tx += 8)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; x += 2, ++at)
          tiles[at] = static_cast<uint8_t>((c.at(tx + x, ty + y) & 15) | (c.at(tx + x + 1, ty + y) & 15) << 4);
  return tiles;
}

uint16_t rgb15(int r, int g, int b) {
  return static_cast<uint16_t>(std::clamp(r, 0, 31) | std::clamp(g, 0, 31) << 5 | std::clamp(b, 0, 31) << 10);
}

uint16_t shade(uint16_t colour, int num, int den) {
  return rgb15((colour & 31) * num / den, ((colour >> 5) & 31) * num / den, ((colour >> 10) & 31) * num / den);
}

}  // namespace quor::fixture
