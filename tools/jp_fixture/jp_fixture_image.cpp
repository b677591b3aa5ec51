#include "jp_fixture/jp_fixture_image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/byte_codec.h"
#include "jp_fixture/fighter_art.h"
#include "jp_fixture/fixture_canvas.h"
#include "jp_fixture/le_encoder.h"
#include "jp_fixture/program_art.h"
#include "product/jp_cartridge.h"

namespace quor::fixture {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBankCount = 21;           // banks 0 to 20; the table holds one end entry more
constexpr uint32_t kSpriteTable = 0x86380;    // where the pointer at 0x86374 leads
constexpr uint32_t kSpriteCount = 9;
constexpr uint32_t kSpriteDataEnd = 0x86600;  // definitions stay below this
constexpr uint32_t kBankDataEnd = 0x7C0000;

struct Part {
  uint8_t shape, size;
  bool hflip, vflip;
  uint16_t tile;
  int16_t x, y;
};

// Sprite 0 (96 x 76, 104 tiles), sprite 2 (72 x 32, 34 tiles), sprite 8 (48 x 16, 7 tiles).
// Parts overlap and use flips; where a later part lies under an earlier opaque one its tiles
// hold kHidden, which shows only when parts are drawn in the wrong order.
const std::vector<Part> kSprite0 = {{0, 3, false, false, 0, 0, 0},
                                    {2, 3, false, false, 64, 64, 0},
                                    {1, 2, true, false, 96, 64, 60}};
const std::vector<Part> kSprite2 = {{1, 3, false, false, 0, 0, 0}, {1, 0, true, true, 32, -8, 24}};
const std::vector<Part> kSprite8 = {{1, 1, false, false, 0, 0, 0},
                                    {0, 0, false, true, 4, 32, 0},
                                    {2, 0, false, false, 5, -8, 0}};
const std::vector<Part> kFillerSprite = {{0, 0, false, false, 0, 0, 0}};

constexpr uint32_t kSprite0Tiles = 104, kSprite2Tiles = 34, kSprite8Tiles = 7;

Bytes palette_bytes(const std::vector<uint16_t>& colours) {
  Bytes palette;
  for (uint16_t c : colours) base::append_le16(palette, c);
  return palette;
}

Bytes encoded(const Bytes& raw) { return encode_le(raw); }

Bytes sprite_definition(const std::vector<Part>& parts) {
  Bytes d;
  base::append_le16(d, static_cast<uint16_t>(parts.size()));
  base::append_le16(d, 0);
  for (const Part& p : parts) {
    d.push_back(static_cast<uint8_t>(p.shape << 6));
    d.push_back(static_cast<uint8_t>(p.size << 6 | (p.hflip ? 0x10 : 0) | (p.vflip ? 0x20 : 0)));
    base::append_le16(d, static_cast<uint16_t>(p.tile | 0xFC00u));  // the bits above the tile number are not part of it
    base::append_le16(d, static_cast<uint16_t>(p.x));
    base::append_le16(d, static_cast<uint16_t>(p.y));
  }
  return d;
}

void part_size(const Part& p, int& w, int& h) {
  static const int kSizes[3][4][2] = {{{8, 8}, {16, 16}, {32, 32}, {64, 64}},
                                      {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
                                      {{8, 16}, {8, 32}, {16, 32}, {32, 64}}};
  w = kSizes[p.shape][p.size][0];
  h = kSizes[p.shape][p.size][1];
}

// The tiles that make `picture` when its parts are assembled (part 0 on top, flips applied):
// the inverse of the sprite assembly.
Bytes sprite_tiles(const Canvas& picture, const std::vector<Part>& parts, uint32_t tile_count) {
  int min_x = 10000, min_y = 10000;
  for (const Part& p : parts) min_x = std::min<int>(min_x, p.x), min_y = std::min<int>(min_y, p.y);
  const auto covers = [&](const Part& p, int x, int y) {
    int w = 0, h = 0;
    part_size(p, w, h);
    return x >= p.x - min_x && x < p.x - min_x + w && y >= p.y - min_y && y < p.y - min_y + h;
  };
  Bytes tiles(32 * tile_count, 0);
  for (size_t k = 0; k < parts.size(); ++k) {
    const Part& p = parts[k];
    int w = 0, h = 0;
    part_size(p, w, h);
    for (int i = 0; i < h; ++i) {
      for (int j = 0; j < w; ++j) {
        const int x = p.x - min_x + j, y = p.y - min_y + i;
        uint8_t n = picture.at(x, y);
        for (size_t e = 0; e < k && n != 0; ++e)
          if (covers(parts[e], x, y)) n = kHidden;
        const int fx = p.hflip ? w - 1 - j : j, fy = p.vflip ? h - 1 - i : i;
        const size_t at = static_cast<size_t>(p.tile + (fy / 8) * (w / 8) + fx / 8) * 32 + (fy % 8) * 4 + (fx % 8) / 2;
        tiles.at(at) |= static_cast<uint8_t>(n << ((fx & 1) * 4));
      }
    }
  }
  return tiles;
}

// Bank 19: the select frame. Tile 0 is empty (the capture shows through); 1 to 3 the top and
// bottom bands, 4 and 5 the thin sides, 6 the band under the roster, 7 the corner rings.
Bytes frame_tiles() {
  Canvas c(64, 8);
  for (int t = 1; t <= 3; ++t) {
    const int x0 = 8 * t;
    const uint8_t rows[6] = {3, 1, 1, 2, 2, 3};
    for (int y = 0; y < 6; ++y) fill_rect(c, x0, y, x0 + 8, y + 1, rows[y]);
  }
  fill_rect(c, 19, 1, 21, 5, 4);  // a stud on tile 2
  c.set(24, 5, 0), c.set(31, 5, 0);
  for (int t = 4; t <= 5; ++t) {
    fill_rect(c, 8 * t, 0, 8 * t + 1, 8, 3);
    fill_rect(c, 8 * t + 1, 0, 8 * t + 2, 8, 1);
  }
  fill_rect(c, 34, 2, 35, 6, 2);
  fill_rect(c, 48, 0, 56, 8, 2);
  fill_rect(c, 48, 0, 56, 1, 3);
  fill_rect(c, 48, 7, 56, 8, 3);
  for (int x = 49; x < 56; x += 4) c.set(x, 3, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const float d = std::abs(static_cast<float>(x) - 3.5f) + std::abs(static_cast<float>(y) - 3.5f);
      if (d >= 2.0f && d <= 3.5f) c.set(56 + x, y, 1);
    }
  return canvas_tiles(c);
}

Bytes frame_map() {
  Bytes map;
  base::append_le32(map, 30);
  base::append_le32(map, 20);
  base::append_le32(map, 0);
  base::append_le32(map, 0);
  for (uint32_t row = 0; row < 20; ++row) {
    for (uint32_t col = 0; col < 30; ++col) {
      uint32_t entry = 0;
      if (row == 0 || row == 19) {
        entry = (1 + col % 3) | 2u << 12 | (row == 19 ? 0x800u : 0);
      } else if (col == 0 || col == 29) {
        entry = (4 + row % 2) | 3u << 12 | (col == 29 ? 0x400u : 0);
      } else if (row == 18 && col >= 8 && col < 22) {
        entry = 6 | 3u << 12;
      } else if ((row == 1 || row == 17) && (col == 1 || col == 28)) {
        entry = 7 | (row == 1 ? 0u : 1u) << 12;  // banks 0 and 1 are the black padding
      }
      base::append_le16(map, static_cast<uint16_t>(entry));
    }
  }
  return map;
}

// Palette banks 2 (gold) and 3 (silver) of the frame.
Bytes frame_palette() {
  std::vector<uint16_t> p(32, 0);
  p[1] = rgb15(31, 26, 10), p[2] = rgb15(24, 17, 5), p[3] = rgb15(14, 9, 3), p[4] = rgb15(31, 31, 24);
  p[17] = rgb15(26, 26, 29), p[18] = rgb15(18, 18, 22), p[19] = rgb15(9, 9, 13);
  return palette_bytes(p);
}

}  // namespace

const uint8_t kFixtureRosterGrid[32] = {
    14, 13, 19, 255, 255, 3,  4,  5,   //
    24, 22, 12, 255, 255, 0,  1,  2,   //
    17, 16, 15, 255, 255, 6,  7,  8,   //
    21, 20, 18, 255, 255, 11, 10, 9,   //
};

Bytes build_bank(const std::vector<Bytes>& resources) {
  const size_t table = 2 * (resources.size() + 1);
  Bytes bank(table);
  size_t at = table;
  for (size_t i = 0; i < resources.size(); ++i) {
    base::store_le16(bank.data() + 2 * i, static_cast<uint16_t>(at));
    bank.insert(bank.end(), resources[i].begin(), resources[i].end());
    at += resources[i].size();
  }
  if (at > 0xFFFF) throw std::runtime_error("fixture bank exceeds 64 KiB");
  base::store_le16(bank.data() + 2 * resources.size(), static_cast<uint16_t>(at));
  return bank;
}

std::vector<DataRegion> jp_data_regions() {
  return {{jp::kSpriteTablePointer, kSpriteDataEnd - jp::kSpriteTablePointer, "sprite table and definitions"},
          {kArtSelector, kArtEnd - kArtSelector, "program art"},
          {jp::kRosterGrid, jp::kRosterGridSize, "roster grid"},
          {jp::kBankTable, kBankDataEnd - jp::kBankTable, "resource banks"}};
}

namespace {

std::vector<Bytes> make_banks() {
  std::vector<Bytes> banks(kBankCount);
  for (uint32_t b = 0; b < kBankCount; ++b) banks[b] = build_bank({});

  std::vector<Bytes> bank4(fixture::kBank4Resources);
  for (uint32_t i = 0; i < bank4.size(); ++i) bank4[i] = {static_cast<uint8_t>(i), 0xA5, 0x5A};
  bank4[kRawLe5Index] = {'L', 'e', 1, 2, 3};
  bank4[kHeaderOnlyLeIndex] = {'L', 'e', 1, 0, 0, 0};
  bank4[kRawPaletteIndex] = palette_bytes(plate_palette());
  for (uint32_t i = 0; i < jp::kFighterCount; ++i) {
    bank4[22 + i] = encoded(sprite_tiles(fighter_emblem(i), kSprite2, kSprite2Tiles));
    // Half of the palettes raw, half compressed.
    const Bytes palette = palette_bytes(fighter_palette(i));
    bank4[52 + i] = i % 2 ? encoded(palette) : palette;
    bank4[82 + i] = encoded(sprite_tiles(fighter_plate(i), kSprite8, kSprite8Tiles));
  }
  banks[4] = build_bank(bank4);

  std::vector<Bytes> bank17(40), bank18(20);
  for (uint32_t i = 0; i < jp::kFighterCount; ++i) {
    const Bytes tiles = encoded(sprite_tiles(fighter_portrait(i), kSprite0, kSprite0Tiles));
    const Bytes palette = palette_bytes(fighter_palette(i));
    if (i < 20) {
      bank17[i] = tiles;
      bank17[i + 20] = palette;
    } else {
      bank18[i - 20] = tiles;
      bank18[i - 10] = encoded(palette);
    }
  }
  banks[17] = build_bank(bank17);
  banks[18] = build_bank(bank18);
  banks[19] = build_bank({encoded(frame_tiles()), encoded(frame_map()), frame_palette()});
  return banks;
}

}  // namespace

void fill_jp_fixture_data(std::vector<uint8_t>& image) {
  if (image.size() > jp::kRomSize) throw std::runtime_error("fixture base image is larger than 8 MiB");
  image.resize(jp::kRomSize, 0xFF);
  for (const DataRegion& r : jp_data_regions()) {
    for (uint32_t i = 0; i < r.size; ++i) {
      if (image[r.offset + i] != 0xFF) {
        throw std::runtime_error(std::string("fixture base image overlaps the ") + r.what);
      }
    }
  }

  // Sprite table: pointer, then one GBA address per sprite number, then the definitions.
  base::store_le32(image.data() + jp::kSpriteTablePointer, jp::kRomBase + kSpriteTable);
  uint32_t at = kSpriteTable + 4 * kSpriteCount;
  for (uint32_t s = 0; s < kSpriteCount; ++s) {
    const std::vector<Part>& parts = s == jp::kSprite100Series   ? kSprite0
                                     : s == jp::kSprite200Series ? kSprite2
                                     : s == jp::kSprite300Series ? kSprite8
                                                                 : kFillerSprite;
    const Bytes d = sprite_definition(parts);
    base::store_le32(image.data() + kSpriteTable + 4 * s, jp::kRomBase + at);
    std::copy(d.begin(), d.end(), image.begin() + at);
    at += static_cast<uint32_t>(d.size());
  }
  if (at > kSpriteDataEnd) throw std::runtime_error("fixture sprite definitions overflow");

  std::copy(kFixtureRosterGrid, kFixtureRosterGrid + 32, image.begin() + jp::kRosterGrid);

  const std::vector<Bytes> banks = make_banks();
  uint32_t offset = 4 * (kBankCount + 1);
  for (uint32_t b = 0; b < kBankCount; ++b) {
    base::store_le32(image.data() + jp::kBankTable + 4 * b, offset);
    std::copy(banks[b].begin(), banks[b].end(), image.begin() + jp::kBankTable + offset);
    offset += static_cast<uint32_t>((banks[b].size() + 3) & ~size_t{3});
  }
  base::store_le32(image.data() + jp::kBankTable + 4 * kBankCount, offset);
  if (jp::kBankTable + offset > kBankDataEnd) throw std::runtime_error("fixture banks overflow");
  fill_program_art(image);
}

std::vector<uint8_t> make_jp_fixture_image() {
  std::vector<uint8_t> image;
  fill_jp_fixture_data(image);
  return image;
}

std::vector<uint8_t> make_selector_capture() {
  const std::vector<uint16_t> screen = make_selector_picture();
  std::vector<uint8_t> rgb(240 * 160 * 3);
  for (size_t i = 0; i < screen.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = (screen[i] >> (5 * c)) & 31;
      rgb[i * 3 + c] = static_cast<uint8_t>(v << 3 | v >> 2);
    }
  }
  return rgb;
}

}  // namespace quor::fixture
