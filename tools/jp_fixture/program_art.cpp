/*
 * Draws the fixture program's select screen and fight art and stores it as GBA colours, tiles and
 * map entries at fixed image offsets. Pictures start as canvases of colour indices; blit resolves
 * them to colours for the select screen, while canvas_tiles turns the others into tiles.
 * fill_program_art joins the background tiles in one buffer, padded up to each block's tile
 * number, so the order of appending matters. The image must already have its full size, because
 * the put helpers throw instead of growing it.
 */
#include "jp_fixture/program_art.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "base/byte_codec.h"
#include "jp_fixture/fighter_art.h"
#include "jp_fixture/fixture_canvas.h"
#include "jp_fixture/jp_fixture_image.h"

namespace quor::fixture {

namespace {

using Bytes = std::vector<uint8_t>;

void put_u16(Bytes& b, size_t at, uint32_t v) {
  if (at > b.size() || b.size() - at < 2) throw std::out_of_range("fixture art outside the image");
  base::store_le16(b.data() + at, static_cast<uint16_t>(v));
}

void put_colours(Bytes& b, size_t at, const std::vector<uint16_t>& colours) {
  for (size_t n = 0; n < colours.size(); ++n) put_u16(b, at + 2 * n, colours[n]);
}

// The range is checked before the copy, so a block that does not fit leaves the image untouched.
void put_bytes(Bytes& b, size_t at, const Bytes& bytes) {
  if (at + bytes.size() > b.size()) throw std::runtime_error("fixture art outside the image");
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Paints the non-zero pixels of an indexed picture in the palette's colours (bit 15 off).
void blit(std::vector<uint16_t>& screen, const Canvas& c, const std::vector<uint16_t>& palette, int x0, int y0) {
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      const uint8_t n = c.at(x, y);
      const int sx = x0 + x, sy = y0 + y;
      // Index 0 is transparent and pixels off the screen are dropped, so a picture may overlap an
      // edge. palette must reach the highest index used.
      if (n != 0 && sx >= 0 && sy >= 0 && sx < 240 && sy < 160) screen[sy * 240 + sx] = palette[n] & 0x7FFF;
    }
}

// Where the select puts the cursor box of a roster cell (the same places as the overlay).
void cell_origin(uint32_t cell, int& x, int& y) {
  // Columns 3 and 4 have one place each, whatever the row. Cell 13 is column 5, row 1: x = 5 * 18
  // + 94 = 184, y = 32 + 16 = 48.
  const int column = static_cast<int>(cell % 8), row = static_cast<int>(cell / 8);
  if (column == 3 || column == 4) {
    x = column == 3 ? 59 : 166;
    y = 65;
  } else {
    x = column < 3 ? column * 18 + 4 : column * 18 + 94;
    y = row * 32 + 16;
  }
}

// A text tile set: glyph pixels colour 1 with a colour 2 shadow one pixel down and right.
Canvas shadowed(const Canvas& glyphs) {
  Canvas c(glyphs.w, glyphs.h);
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      if (glyphs.at(x, y) != 0) {
        c.set(x, y, 1);
      } else if (glyphs.at(x - 1, y - 1) != 0) {
        c.set(x, y, 2);
      }
    }
  return c;
}

Bytes font_tiles() {
  // One row of 64 cells makes the tile number the character code minus 32: 'A' (65) is tile 33.
  Canvas glyphs(8 * 64, 8);
  for (int ch = 32; ch < 96; ++ch) draw_text(glyphs, 8 * (ch - 32) + 1, 0, std::string(1, static_cast<char>(ch)), 1);
  return canvas_tiles(shadowed(glyphs));
}

Bytes bar_tiles() {
  Canvas c(8 * 9, 8);
  for (int n = 0; n <= 8; ++n) {
    fill_rect(c, 8 * n, 1, 8 * n + 8, 7, 3);
    fill_rect(c, 8 * n, 2, 8 * n + 8, 6, 2);
    fill_rect(c, 8 * n, 2, 8 * n + n, 6, 1);
  }
  return canvas_tiles(c);
}

// Digits twice the size, 16 x 16 each, cut into their four tiles in map order.
Bytes big_digit_tiles() {
  Bytes tiles;
  for (int d = 0; d < 10; ++d) {
    Canvas glyph(16, 16);
    draw_text(glyph, 2, 1, std::string(1, static_cast<char>('0' + d)), 1, 2);
    // The shadow is added before the cut, so it can run across the quarter tiles. Digit 7 starts
    // at tile 80 + 4 * 7 = 108.
    const Canvas c = shadowed(glyph);
    for (int q = 0; q < 4; ++q) {
      Canvas quarter(8, 8);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) quarter.set(x, y, c.at(x + 8 * (q % 2), y + 8 * (q / 2)));
      const Bytes t = canvas_tiles(quarter);
      tiles.insert(tiles.end(), t.begin(), t.end());
    }
  }
  return tiles;
}

// Indexed by the pixel values of stage_picture; entry 0 is a placeholder that background_palette
// skips when it copies the rest to bank 4.
const std::vector<uint16_t> kStageColours = {0,
                                             rgb15(3, 3, 10),   rgb15(5, 4, 13),  rgb15(8, 5, 15),  rgb15(13, 6, 15),
                                             rgb15(20, 9, 13),  rgb15(27, 14, 10), rgb15(31, 26, 12), rgb15(9, 5, 14),
                                             rgb15(5, 3, 9),    rgb15(10, 8, 12),  rgb15(6, 5, 8),    rgb15(16, 14, 18),
                                             rgb15(20, 16, 12), rgb15(14, 11, 8),  rgb15(28, 24, 18)};

// Dusk sky, sun, two mountain ridges, a wall with pillars and a chequered floor from y 136.
Canvas stage_picture() {
  Canvas c(240, 160);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      // Layers go back to front, each later test overwriting the earlier ones. The sky has bands
      // of 16 rows: y 40 gives colour 3, and from y 80 on it stays at 6.
      uint8_t n = static_cast<uint8_t>(1 + std::min(y / 16, 5));
      const int dx = x - 180, dy = y - 70;
      if (dx * dx + dy * dy <= 14 * 14) n = 7;
      // A zigzag: the ridge starts at row 78 at its peaks and at 78 + 40 / 3 = 91 in its valleys.
      if (y >= 78 + std::abs((x * 3) % 80 - 40) / 3) n = 8;
      if (y >= 92 + std::abs((x * 5 + 20) % 96 - 48) / 4) n = 9;
      if (y >= 104) n = y < 106 ? 11 : (x % 48 >= 20 && x % 48 < 28) ? (x % 48 == 20 || x % 48 == 27 ? 11 : 12) : 10;
      if (y >= 136) n = y < 138 ? 15 : ((x / 16 + (y - 138) / 8) % 2 ? 13 : 14);
      c.set(x, y, n);
    }
  }
  return c;
}

// The stage's tiles (deduplicated, from kStageTile on) and its map entries (palette bank 4).
void stage_tiles(Bytes& tiles, Bytes& map) {
  const Canvas c = stage_picture();
  const Bytes all = canvas_tiles(c);
  std::map<Bytes, uint32_t> seen;
  map.assign(32 * 32 * 2, 0);
  for (int ty = 0; ty < 20; ++ty) {
    for (int tx = 0; tx < 30; ++tx) {
      const size_t at = static_cast<size_t>(ty * 30 + tx) * 32;
      const Bytes tile(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + 32));
      auto it = seen.find(tile);
      if (it == seen.end()) {
        // The size is read before the insertion, so the first tile becomes kStageTile. tiles must
        // already be padded to that number for the appended bytes to match.
        it = seen.emplace(tile, kStageTile + static_cast<uint32_t>(seen.size())).first;
        tiles.insert(tiles.end(), tile.begin(), tile.end());
      }
      // Tile 130 is stored as 0x4082. Columns 30 and 31 and rows 20 to 31 keep entry 0.
      put_u16(map, static_cast<size_t>(ty * 32 + tx) * 2, it->second | 4u << 12);
    }
  }
  if (kStageTile + seen.size() > kBgTiles) throw std::runtime_error("fixture stage needs too many tiles");
}

Bytes background_palette() {
  std::vector<uint16_t> p(256, 0);
  const uint16_t shadow = rgb15(1, 1, 3);
  p[0] = rgb15(2, 2, 6);
  p[1] = rgb15(31, 31, 31), p[2] = shadow;
  p[17] = rgb15(31, 25, 6), p[18] = shadow;
  p[33] = rgb15(6, 26, 6), p[34] = rgb15(12, 2, 3), p[35] = rgb15(28, 28, 30);
  p[49] = rgb15(31, 7, 6), p[50] = shadow;
  std::copy(kStageColours.begin() + 1, kStageColours.end(), p.begin() + 65);
  Bytes b(512);
  put_colours(b, 0, p);
  return b;
}

// name may have at most 6 characters, as the unsigned count would wrap for more.
std::string padded(const std::string& name, bool right) {
  const std::string space(6 - name.size(), ' ');
  return right ? space + name : name + space;
}

}  // namespace

std::vector<uint16_t> make_selector_picture() {
  std::vector<uint16_t> screen(240 * 160);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 240; ++x) {
      const int lift = ((x + y) / 6) % 4 == 0 ? 1 : 0;
      screen[y * 240 + x] = rgb15(3 + y / 40 + lift, 2 + y / 80 + lift, 8 + y / 32 + lift);
    }
  const auto box = [&](int x0, int y0, int x1, int y1, uint16_t fill, uint16_t border) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        screen[y * 240 + x] = (x == x0 || y == y0 || x == x1 - 1 || y == y1 - 1) ? border : fill;
  };
  const uint16_t panel = rgb15(3, 3, 7), edge = rgb15(12, 11, 18);
  box(2, 14, 59, 138, panel, edge);
  box(181, 14, 238, 138, panel, edge);

  Canvas vs(240, 160);
  draw_text(vs, 120 - text_width("VS", 3) / 2, 70, "VS", 1, 3);
  blit(screen, vs, {0, rgb15(10, 4, 14)}, 0, 0);
  Canvas words(240, 160);
  draw_text(words, 18, 7, "ORVANE", 1);
  draw_text(words, 222 - text_width("SELECT"), 7, "SELECT", 1);
  blit(screen, words, {0, rgb15(31, 25, 8)}, 0, 0);

  // The roster rows share one place in column 3 and one in column 4, so the question mark box is
  // drawn for the first such cell without a fighter and skipped after.
  bool random_drawn[2] = {false, false};
  for (uint32_t cell = 0; cell < 32; ++cell) {
    int x = 0, y = 0;
    cell_origin(cell, x, y);
    const uint8_t fighter = kFixtureRosterGrid[cell];
    if (fighter < kFighters) {
      blit(screen, fighter_icon(fighter), fighter_palette(fighter), x, y);
    } else if (cell % 8 == 3 || cell % 8 == 4) {
      bool& done = random_drawn[cell % 8 - 3];
      if (done) continue;
      done = true;
      box(x, y, x + 16, y + 24, rgb15(9, 9, 12), rgb15(2, 2, 3));
      Canvas mark(16, 24);
      draw_text(mark, 3, 5, "?", 1, 2);
      blit(screen, mark, {0, rgb15(31, 31, 31)}, x, y);
    }
  }
  return screen;
}

void fill_program_art(std::vector<uint8_t>& image) {
  const std::vector<uint16_t> selector = make_selector_picture();
  put_colours(image, kArtSelector, selector);
  put_bytes(image, kArtBgPalette, background_palette());

  Bytes tiles = font_tiles();
  const Bytes bars = bar_tiles(), digits = big_digit_tiles();
  // resize pads but would also cut, so each block must end before the next one's number: the nine
  // bar tiles run from 64 to 72, then zeros up to 80.
  tiles.resize(32 * kBarTile, 0);
  tiles.insert(tiles.end(), bars.begin(), bars.end());
  tiles.resize(32 * kBigDigitTile, 0);
  tiles.insert(tiles.end(), digits.begin(), digits.end());
  tiles.resize(32 * kStageTile, 0);
  Bytes map;
  stage_tiles(tiles, map);
  tiles.resize(32 * kBgTiles, 0);
  put_bytes(image, kArtBgTiles, tiles);
  put_bytes(image, kArtStageMap, map);

  for (uint32_t f = 0; f < kFighters; ++f) {
    put_colours(image, kArtFighterPalettes + 32 * f, fighter_palette(f));
    put_colours(image, kArtFighterPalettes + 32 * (kFighters + f), fighter_palette(f, true));
    const std::string name = fighter_name(f);
    // The zero fill leaves terminators at bytes 6 and 14. A name ABC is stored as ABC and three
    // spaces, two zeros, three spaces and ABC, two zeros.
    Bytes entry(16, 0);
    const std::string left = padded(name, false), right = padded(name, true);
    std::memcpy(entry.data(), left.data(), 6);
    std::memcpy(entry.data() + 8, right.data(), 6);
    put_bytes(image, kArtNames + 16 * f, entry);
    for (uint32_t pose = 0; pose < kPoseCount; ++pose) {
      Bytes t = canvas_tiles(fighter_pose(f, static_cast<Pose>(pose)));
      // A pose fills 64 tiles, 0x800 bytes, to match the stride: fighter 2, pose 3 lies at
      // 0x120000 + 0x8000 + 0x1800 = 0x129800.
      t.resize(64 * 32, 0);
      put_bytes(image, kArtPoses + 0x4000 * f + 0x800 * pose, t);
    }
  }
  // Colours 2 to 15 stay white, so parts of a fighter that differ in those colours look alike
  // under this palette.
  std::vector<uint16_t> flash(16, rgb15(31, 31, 31));
  flash[0] = 0;
  flash[1] = rgb15(12, 2, 2);
  put_colours(image, kArtFlashPalette, flash);
}

}  // namespace quor::fixture
