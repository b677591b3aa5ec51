#include "jp_fixture/jp_fixture_image.h"

#include <stdexcept>

#include "jp_fixture/le_encoder.h"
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
// Parts overlap and use flips so that drawing order and flipping show in the pictures.
const std::vector<Part> kSprite0 = {{0, 3, false, false, 0, 0, 0},
                                    {2, 3, false, false, 64, 64, 0},
                                    {1, 2, true, false, 96, 16, 60}};
const std::vector<Part> kSprite2 = {{1, 3, false, false, 0, 0, 0}, {1, 0, true, true, 32, -8, 24}};
const std::vector<Part> kSprite8 = {{1, 1, false, false, 0, 0, 0},
                                    {0, 0, false, true, 4, 32, 0},
                                    {2, 0, false, false, 5, -8, -4}};
const std::vector<Part> kFillerSprite = {{0, 0, false, false, 0, 0, 0}};

constexpr uint32_t kSprite0Tiles = 104, kSprite2Tiles = 34, kSprite8Tiles = 7;

void put_u16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(Bytes& b, size_t at, uint32_t v) {
  put_u16(b, at, v);
  put_u16(b, at + 2, v >> 16);
}

void append_u16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void append_u32(Bytes& b, uint32_t v) {
  append_u16(b, v);
  append_u16(b, v >> 16);
}

uint16_t rgb15(unsigned r, unsigned g, unsigned b) { return static_cast<uint16_t>((r & 31) | (g & 31) << 5 | (b & 31) << 10); }

// 4bpp tiles whose nibble at (tile, row, column) comes from a pattern: bands of colours with
// transparent (0) holes, different per seed. Repetitive enough to compress well.
Bytes make_tiles(uint32_t count, uint32_t seed) {
  Bytes tiles(count * 32);
  for (uint32_t t = 0; t < count; ++t) {
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t band = (t * 3 + y / 2 + seed) % 17;
        uint32_t n = band == 0 || ((x + seed) % 7 == 0 && y == 3) ? 0 : 1 + (band + x / 4) % 15;
        if (t % 11 == 10) n = 0;  // whole transparent tiles
        tiles[t * 32 + y * 4 + x / 2] |= static_cast<uint8_t>(n << ((x & 1) * 4));
      }
    }
  }
  return tiles;
}

Bytes make_palette(uint32_t colours, uint32_t seed) {
  Bytes palette;
  for (uint32_t n = 0; n < colours; ++n) {
    // Colour 0 is never painted; bit 15 set in some entries checks the 15-bit mask.
    const uint16_t c = rgb15(n * 2 + seed, 31 - n - seed % 7, (n * 5 + seed * 3) % 32);
    append_u16(palette, (n % 5 == 4) ? c | 0x8000u : c);
  }
  return palette;
}

Bytes encoded(const Bytes& raw) { return encode_le(raw); }

Bytes sprite_definition(const std::vector<Part>& parts) {
  Bytes d;
  append_u16(d, static_cast<uint32_t>(parts.size()));
  append_u16(d, 0);
  for (const Part& p : parts) {
    d.push_back(static_cast<uint8_t>(p.shape << 6));
    d.push_back(static_cast<uint8_t>(p.size << 6 | (p.hflip ? 0x10 : 0) | (p.vflip ? 0x20 : 0)));
    append_u16(d, p.tile | 0xFC00u);  // the bits above the tile number are not part of it
    append_u16(d, static_cast<uint16_t>(p.x));
    append_u16(d, static_cast<uint16_t>(p.y));
  }
  return d;
}

// Bank 19: the select frame. Tile 0 is empty (the capture shows through).
Bytes frame_tiles() {
  Bytes tiles = make_tiles(8, 5);
  for (int i = 0; i < 32; ++i) tiles[i] = 0;
  return tiles;
}

Bytes frame_map() {
  Bytes map;
  append_u32(map, 30);
  append_u32(map, 20);
  append_u32(map, 0);
  append_u32(map, 0);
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
      append_u16(map, entry);
    }
  }
  return map;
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
    put_u16(bank, 2 * i, static_cast<uint32_t>(at));
    bank.insert(bank.end(), resources[i].begin(), resources[i].end());
    at += resources[i].size();
  }
  if (at > 0xFFFF) throw std::runtime_error("fixture bank exceeds 64 KiB");
  put_u16(bank, 2 * resources.size(), static_cast<uint32_t>(at));
  return bank;
}

std::vector<DataRegion> jp_data_regions() {
  return {{jp::kSpriteTablePointer, kSpriteDataEnd - jp::kSpriteTablePointer, "sprite table and definitions"},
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
  bank4[kRawPaletteIndex] = make_palette(16, 90);
  for (uint32_t i = 0; i < jp::kFighterCount; ++i) {
    bank4[22 + i] = encoded(make_tiles(kSprite2Tiles, 40 + i));
    // Half of the palettes raw, half compressed.
    const Bytes palette = make_palette(16, 50 + i);
    bank4[52 + i] = i % 2 ? encoded(palette) : palette;
    bank4[82 + i] = encoded(make_tiles(kSprite8Tiles, 70 + i));
  }
  banks[4] = build_bank(bank4);

  std::vector<Bytes> bank17(40), bank18(20);
  for (uint32_t i = 0; i < jp::kFighterCount; ++i) {
    const Bytes tiles = encoded(make_tiles(kSprite0Tiles, i));
    const Bytes palette = make_palette(16, 10 + i);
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
  banks[19] = build_bank({encoded(frame_tiles()), encoded(frame_map()), make_palette(32, 3)});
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
  put_u32(image, jp::kSpriteTablePointer, jp::kRomBase + kSpriteTable);
  uint32_t at = kSpriteTable + 4 * kSpriteCount;
  for (uint32_t s = 0; s < kSpriteCount; ++s) {
    const std::vector<Part>& parts = s == jp::kSprite100Series   ? kSprite0
                                     : s == jp::kSprite200Series ? kSprite2
                                     : s == jp::kSprite300Series ? kSprite8
                                                                 : kFillerSprite;
    const Bytes d = sprite_definition(parts);
    put_u32(image, kSpriteTable + 4 * s, jp::kRomBase + at);
    std::copy(d.begin(), d.end(), image.begin() + at);
    at += static_cast<uint32_t>(d.size());
  }
  if (at > kSpriteDataEnd) throw std::runtime_error("fixture sprite definitions overflow");

  std::copy(kFixtureRosterGrid, kFixtureRosterGrid + 32, image.begin() + jp::kRosterGrid);

  const std::vector<Bytes> banks = make_banks();
  uint32_t offset = 4 * (kBankCount + 1);
  for (uint32_t b = 0; b < kBankCount; ++b) {
    put_u32(image, jp::kBankTable + 4 * b, offset);
    std::copy(banks[b].begin(), banks[b].end(), image.begin() + jp::kBankTable + offset);
    offset += static_cast<uint32_t>((banks[b].size() + 3) & ~size_t{3});
  }
  put_u32(image, jp::kBankTable + 4 * kBankCount, offset);
  if (jp::kBankTable + offset > kBankDataEnd) throw std::runtime_error("fixture banks overflow");
}

std::vector<uint8_t> make_jp_fixture_image() {
  std::vector<uint8_t> image;
  fill_jp_fixture_data(image);
  return image;
}

std::vector<uint8_t> make_selector_capture() {
  std::vector<uint8_t> rgb(240 * 160 * 3);
  for (uint32_t y = 0; y < 160; ++y) {
    for (uint32_t x = 0; x < 240; ++x) {
      uint8_t* p = &rgb[(y * 240 + x) * 3];
      const bool cell = ((x / 18) + (y / 32)) % 2 != 0;
      p[0] = static_cast<uint8_t>(x * 255 / 239);
      p[1] = static_cast<uint8_t>(y * 255 / 159);
      p[2] = cell ? 200 : 60;
    }
  }
  return rgb;
}

}  // namespace quor::fixture
