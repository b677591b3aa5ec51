/*
 * Checks how donor sprites and the selection background are decoded into 15-bit pictures, using
 * inputs small enough to work out by hand. The sprite tests write a cartridge image holding a
 * pointer, a table and one definition, pass tiles and palette separately, and compare single
 * pixels or the text of the exception. The background tests start from the fixture cartridge and a
 * captured screen, then damage a cached tilemap to reach one refusal after another. Expected
 * messages are compared whole, so rewording an error in the decoder breaks these tests.
 */
#include "quorduel/donor_image.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "jp_fixture/jp_fixture_image.h"
#include "product/jp_cartridge.h"

namespace {

using quor::DonorRom;
using quor::SelectionImage;

// Shape and size together choose the dimensions: in the tests below 0,0 is 8 x 8, 0,1 is 16 x 16,
// 1,0 is 16 x 8 and 2,2 is 16 x 32. The position is signed, because a part may lie left of or
// above the sprite's origin.
struct PartSpec {
  uint8_t shape, size;
  bool hflip, vflip;
  uint16_t tile;
  int16_t x, y;
};

// Both are offsets into the image; 0x08000000 is added wherever one is stored as a pointer. The
// 0x100 bytes between them leave room for 64 table entries, of which only entry 0 is filled.
constexpr uint32_t kTable = 0x86400;
constexpr uint32_t kDefinitions = 0x86500;

void put_u16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The low half may be passed uncut because put_u16 drops everything above bit 15.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put_u16(b, at, v);
  put_u16(b, at + 2, v >> 16);
}

// An image just large enough for a sprite table whose sprite 0 has the given parts.
std::vector<uint8_t> sprite_image(const std::vector<PartSpec>& parts, size_t count_override = 0) {
  std::vector<uint8_t> image(kDefinitions + 4 + 8 * parts.size() + 16, 0);
  put_u32(image, quor::jp::kSpriteTablePointer, 0x08000000 + kTable);
  put_u32(image, kTable, 0x08000000 + kDefinitions);
  // An override of 0 means the true number of parts, so a count of zero comes only from an empty
  // list. A larger override makes the definition claim records that were not written.
  put_u16(image, kDefinitions, static_cast<uint32_t>(count_override ? count_override : parts.size()));
  for (size_t k = 0; k < parts.size(); ++k) {
    const PartSpec& p = parts[k];
    const size_t at = kDefinitions + 4 + 8 * k;
    image[at] = static_cast<uint8_t>(p.shape << 6);
    image[at + 1] = static_cast<uint8_t>(p.size << 6 | (p.hflip ? 0x10 : 0) | (p.vflip ? 0x20 : 0));
    put_u16(image, at + 2, p.tile);
    put_u16(image, at + 4, static_cast<uint16_t>(p.x));
    put_u16(image, at + 6, static_cast<uint16_t>(p.y));
  }
  return image;
}

// Tiles whose nibble at (x, y) of tile t is f(t, x, y).
template <typename F>
std::vector<uint8_t> tiles_of(uint32_t count, F f) {
  // A tile takes 32 bytes, four per row, with the left pixel of each pair in the low nibble: x 5,
  // y 2 of tile 1 is the high nibble of byte 32 + 8 + 2 = 42. f must stay below 16, or an even
  // pixel spills into its neighbour.
  std::vector<uint8_t> tiles(count * 32, 0);
  for (uint32_t t = 0; t < count; ++t)
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) tiles[t * 32 + y * 4 + x / 2] |= static_cast<uint8_t>(f(t, x, y) << (4 * (x & 1)));
  return tiles;
}

// Colour n is 0x1000 + n, colour 5 carries bit 15 (masked off when drawn).
std::vector<uint8_t> palette16() {
  std::vector<uint8_t> p(32);
  for (uint32_t n = 0; n < 16; ++n) put_u16(p, 2 * n, n == 5 ? 0x8005 : 0x1000 + n);
  return p;
}

// Only runtime_error is turned into its message; an exception of another type escapes and fails
// the calling test.
std::string sprite_error(std::vector<uint8_t> image, const std::vector<uint8_t>& tiles,
                         const std::vector<uint8_t>& palette, uint32_t sprite = 0) {
  DonorRom rom(std::move(image));
  try {
    quor::assemble_donor_sprite(rom, 1, sprite, tiles, palette);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(AssembleDonorSprite, BothFlipsReadTheTilesBottomRightFirst) {
  // Tile 0: row 0 colour 3, column 0 colour 4, else 1. Tile 1: colour 2.
  const auto tiles = tiles_of(2, [](uint32_t t, uint32_t x, uint32_t y) { return t == 1 ? 2u : y == 0 ? 3u : x == 0 ? 4u : 1u; });
  DonorRom rom(sprite_image({{1, 0, true, true, 0, 0, 0}}));
  const SelectionImage s = quor::assemble_donor_sprite(rom, 77, 0, tiles, palette16());
  ASSERT_EQ(s.width, 16u);
  ASSERT_EQ(s.height, 8u);
  EXPECT_EQ(s.id, 77u);
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t j = 0; j < 16; ++j) {
      // Picture (j, i) comes from source (15 - j, 7 - i). The left half therefore shows tile 1,
      // the bottom line shows row 0 of tile 0 and the last column shows its column 0. Row 0 is
      // tested before the column because the tile function gives it the shared corner.
      const uint16_t want = j < 8 ? 0x1002 : i == 7 ? 0x1003 : j == 15 ? 0x1004 : 0x1001;
      EXPECT_EQ(s.pixels[i * 16 + j], want) << i << "," << j;
    }
  }
}

TEST(AssembleDonorSprite, TilesFollowRowByRowAndPartZeroIsOnTop) {
  // A 16 x 16 part (tiles 0-3 as quadrants) under an 8 x 8 part (tile 4) at (4, 4) that is
  // opaque only in its left half.
  const auto tiles = tiles_of(5, [](uint32_t t, uint32_t x, uint32_t) { return t < 4 ? t + 1 : (x < 4 ? 5u : 0u); });
  DonorRom rom(sprite_image({{0, 0, false, false, 4, 4, 4}, {0, 1, false, false, 0, -2, 0}}));
  const SelectionImage s = quor::assemble_donor_sprite(rom, 1, 0, tiles, palette16());
  ASSERT_EQ(s.width, 16u);
  ASSERT_EQ(s.height, 16u);
  auto at = [&](int x, int y) { return s.pixels[y * 16 + x]; };  // picture x = part x + 2
  EXPECT_EQ(at(0, 0), 0x1001);
  EXPECT_EQ(at(7, 0), 0x1001);
  EXPECT_EQ(at(8, 0), 0x1002);
  EXPECT_EQ(at(0, 8), 0x1003);
  EXPECT_EQ(at(15, 15), 0x1004);
  EXPECT_EQ(at(6, 4), 0x0005);   // part 0 wins where opaque (bit 15 masked)
  // Part 0 starts at picture (6, 4), so this is its pixel (3, 7), the last opaque column and the
  // bottom row.
  EXPECT_EQ(at(9, 11), 0x0005);
  EXPECT_EQ(at(10, 4), 0x1002);  // and the later part shows through its transparent half
  EXPECT_EQ(at(12, 8), 0x1004);
}

TEST(AssembleDonorSprite, ZeroNibblesNeverPaint) {
  DonorRom rom(sprite_image({{2, 2, false, false, 0, 0, 0}}));
  // The empty palette is deliberate: a colour lookup for a zero nibble would throw here. Unpainted
  // pixels keep 0x8000, which no painted colour can equal since bit 15 is masked off.
  const SelectionImage s = quor::assemble_donor_sprite(rom, 1, 0, std::vector<uint8_t>(8 * 32, 0), {});
  EXPECT_EQ(s.width, 16u);
  EXPECT_EQ(s.height, 32u);
  for (uint16_t p : s.pixels) ASSERT_EQ(p, 0x8000);
}

TEST(AssembleDonorSprite, ExtentIsLimitedToTheScreen) {
  const std::vector<uint8_t> blank(128 * 32, 0);
  // 64 x 64 parts covering exactly 240 x 160.
  std::vector<PartSpec> full;
  // The last column ends at 176 + 64 = 240 and the last row at 96 + 64 = 160, so the parts overlap
  // but touch the limits exactly. The two refused sprites go one pixel over: 233 + 8 = 241 wide
  // and 153 + 8 = 161 high.
  for (int16_t y : {0, 64, 96})
    for (int16_t x : {0, 64, 128, 176}) full.push_back({0, 3, false, false, 0, x, y});
  DonorRom rom(sprite_image(full));
  const SelectionImage s = quor::assemble_donor_sprite(rom, 1, 0, blank, {});
  EXPECT_EQ(s.width, 240u);
  EXPECT_EQ(s.height, 160u);
  EXPECT_EQ(sprite_error(sprite_image({{0, 3, false, false, 0, 0, 0}, {0, 0, false, false, 0, 233, 0}}), blank, {}),
            "Invalid donor sprite extent");
  EXPECT_EQ(sprite_error(sprite_image({{2, 3, false, false, 0, 0, 0}, {0, 0, false, false, 0, 0, 153}}), blank, {}),
            "Invalid donor sprite extent");
}

TEST(AssembleDonorSprite, RefusesBrokenDefinitions) {
  const auto solid = tiles_of(4, [](uint32_t, uint32_t, uint32_t) { return 1u; });
  const std::vector<PartSpec> one = {{0, 0, false, false, 0, 0, 0}};
  // Each row breaks one thing. Five claimed parts need 4 + 40 bytes where the image has 28 left; a
  // 16 x 16 part from tile 1 needs tile 4 of a store ending at 3; colour 1 needs palette bytes 2
  // and 3 of three. Sprite 0x40000000 times 4 is 0 in 32 bits, so wrapping arithmetic would
  // quietly read the valid entry 0.
  const struct {
    const char* what;
    std::vector<uint8_t> image;
    std::vector<uint8_t> tiles;
    std::vector<uint8_t> palette;
    uint32_t sprite;
    const char* error;
  } cases[] = {
      {"no parts", sprite_image({}, 0), solid, palette16(), 0, "Invalid donor sprite part count"},
      {"129 parts", sprite_image(one, 129), solid, palette16(), 0, "Invalid donor sprite part count"},
      {"parts past the image", sprite_image(one, 5), solid, palette16(), 0, "Truncated donor sprite"},
      {"shape 3", sprite_image({{3, 0, false, false, 0, 0, 0}}), solid, palette16(), 0, "Invalid donor sprite shape"},
      {"tiles too short", sprite_image({{0, 1, false, false, 1, 0, 0}}), solid, palette16(), 0,
       "Donor sprite exceeds tile storage"},
      {"palette too short", sprite_image(one), solid, std::vector<uint8_t>(3, 0), 0, "Truncated donor resource"},
      {"sprite number past the table", sprite_image(one), solid, palette16(), 0x40000000u, "Truncated donor resource"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprite_error(c.image, c.tiles, c.palette, c.sprite), c.error) << c.what;

  std::vector<uint8_t> low = sprite_image(one);
  // One word below the cartridge base, the table pointer is refused as a pointer, whereas a bad
  // definition address in the table is reported as a truncated resource.
  put_u32(low, quor::jp::kSpriteTablePointer, 0x07FFFFFC);
  EXPECT_EQ(sprite_error(low, solid, palette16()), "Invalid donor pointer");
  std::vector<uint8_t> below = sprite_image(one);
  put_u32(below, kTable, 0x00000010);  // a definition address below the cartridge wraps far away
  EXPECT_EQ(sprite_error(below, solid, palette16()), "Truncated donor resource");
  std::vector<uint8_t> high = sprite_image(one);
  put_u32(high, quor::jp::kSpriteTablePointer, 0xFFFFFFFC);  // + 4 x sprite must not wrap to 0
  EXPECT_EQ(sprite_error(high, solid, palette16(), 1), "Truncated donor resource");
}

TEST(SelectBackground, PaintsTheFrameOverTheCapture) {
  DonorRom rom(quor::fixture::make_jp_fixture_image());
  const std::vector<uint8_t> capture = quor::fixture::make_selector_capture();
  const SelectionImage bg = quor::build_select_background(rom, capture);
  ASSERT_EQ(bg.width, 240u);
  ASSERT_EQ(bg.height, 160u);
  auto captured = [&](int x, int y) {
    const uint8_t* p = &capture[(y * 240 + x) * 3];
    // Keeps the top five bits of each channel, red lowest: 255, 128, 8 becomes 31 + (16 << 5) + (1
    // << 10) = 0x061F.
    return static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10);
  };
  // The middle of the screen is the empty tile 0: the capture shows.
  EXPECT_EQ(bg.pixels[80 * 240 + 120], captured(120, 80));
  // The fixture puts tile 7 with palette banks 0 and 1 at (1, 1) and (1, 17): black where the
  // tile is opaque, never the capture.
  int black = 0;
  for (int y = 8; y < 16; ++y)
    for (int x = 8; x < 16; ++x) black += bg.pixels[y * 240 + x] == 0;
  // Without this the next loop would also pass if the frame were never drawn there.
  EXPECT_GT(black, 0);
  for (int y = 8; y < 16; ++y)
    for (int x = 8; x < 16; ++x) EXPECT_TRUE(bg.pixels[y * 240 + x] == 0 || bg.pixels[y * 240 + x] == captured(x, y));
  size_t changed = 0;
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 240; ++x) changed += bg.pixels[y * 240 + x] != captured(x, y);
  EXPECT_GT(changed, 240u * 16);
  // Every background pixel must be a real colour, unlike a sprite's, where bit 15 marks an
  // unpainted one.
  for (uint16_t p : bg.pixels) ASSERT_EQ(p & 0x8000, 0);

  EXPECT_THROW(quor::build_select_background(rom, std::vector<uint8_t>(capture.begin(), capture.end() - 1)),
               std::runtime_error);
}

TEST(SelectBackground, RefusesAMapOfAnotherSize) {
  DonorRom rom(quor::fixture::make_jp_fixture_image());
  // The assignment evaluates its right side first, so the resource is fetched before the subscript
  // can add an empty entry. The reference then edits the cached copy, which the later builds pick
  // up.
  std::vector<uint8_t>& map = rom.cache[{19, 1}] = quor::donor_resource(rom, 19, 1);
  map[0] = 32;
  try {
    quor::build_select_background(rom, quor::fixture::make_selector_capture());
    // FAIL returns from the test, so the steps below, which build on the same edited map, do not
    // run after a miss.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected portrait tilemap");
  }
  // The width goes back to 30 so that the build gets past the size check and reaches the map
  // entries.
  map[0] = 30;
  map[16] = 0xFF;  // tile 0x3FF lies past the tile data
  map[17] = 0x03;
  try {
    quor::build_select_background(rom, quor::fixture::make_selector_capture());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Donor sprite exceeds tile storage");
  }
  // Both bytes are rewritten, giving entry 0x4001: tile 1 is within the data again, which leaves
  // the palette bank as the only fault.
  map[17] = 0x40;  // palette bank 4 lies past the padded palette (banks 0 to 3)
  map[16] = 0x01;
  try {
    quor::build_select_background(rom, quor::fixture::make_selector_capture());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Truncated donor resource");
  }
}

}  // namespace
