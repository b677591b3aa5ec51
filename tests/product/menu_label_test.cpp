// The menu label rewrite on a synthetic OBJ tile memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "product/menu_label.h"
#include "product/us_cartridge.h"

namespace quor {
namespace {

struct Vram {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x8000, 0);
  int writes = 0;
  GuestBytes access() {
    return GuestBytes{[](void* c, uint32_t a) { return static_cast<Vram*>(c)->at(a); },
                      [](void* c, uint32_t a, uint8_t v) {
                        Vram* m = static_cast<Vram*>(c);
                        m->at(a) = v;
                        ++m->writes;
                      },
                      this};
  }
  uint8_t& at(uint32_t a) { return bytes.at(a - us::kObjTiles); }
  // Pixel (column j, row y) of the 32x16 sprite layout starting at tile t.
  uint8_t pixel(uint32_t t, int j, int y) {
    const uint32_t b = static_cast<uint32_t>(j / 32);
    const uint32_t tile = t + 8 * b + ((j >> 3) & 3) + (b == 2 ? 1 : 4) * static_cast<uint32_t>(y >> 3);
    const uint8_t byte = at(us::kObjTiles + 32 * tile + 4 * (y & 7) + ((j >> 1) & 3));
    return (j & 1) ? byte >> 4 : byte & 15;
  }
};

TEST(MenuLabel, DigestIsFnv1aOfTheLabelBytes) {
  Vram v;
  GuestBytes m = v.access();
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < 576; ++i) {
    v.at(us::kMenuLabelFirst + i) = static_cast<uint8_t>(i * 7);
    h = (h ^ static_cast<uint8_t>(i * 7)) * 0x01000193u;
  }
  EXPECT_EQ(menu_label_digest(m), h);
}

TEST(MenuLabel, RewritesOnlyAMatchingLabelAndOnlyOnce) {
  Vram v;
  // Source letters: tile 52 solid colour 3 in its first rows, tile 70 colour 9, the strip tile 394
  // colour 7 in its low nibbles.
  for (uint32_t i = 0; i < 32 * 16; ++i) {
    v.at(us::kObjTiles + 32 * 52 + i) = 0x33;
    v.at(us::kObjTiles + 32 * 70 + i) = 0x99;
  }
  for (uint32_t i = 0; i < 32 * 4; ++i) v.at(us::kObjTiles + 32 * 394 + i) = 0x77;
  for (uint32_t i = 0; i < 576; ++i) v.at(us::kMenuLabelFirst + i) = 0xAB;
  GuestBytes m = v.access();
  const uint32_t drawn = menu_label_digest(m);

  EXPECT_FALSE(rewrite_menu_label(m, drawn ^ 1));
  EXPECT_EQ(v.writes, 0);
  ASSERT_TRUE(rewrite_menu_label(m, drawn));
  EXPECT_EQ(v.writes, 576);
  EXPECT_NE(menu_label_digest(m), drawn);
  EXPECT_FALSE(rewrite_menu_label(m, drawn));  // the new label no longer matches

  // Rows 0 and 15 stay clear; letters occupy rows 3..9 from column 10; the strip is shaded by row.
  for (int j = 0; j < 72; ++j) {
    EXPECT_EQ(v.pixel(196, j, 0), 0) << j;
    EXPECT_EQ(v.pixel(196, j, 15), 0) << j;
  }
  EXPECT_EQ(v.pixel(196, 10, 3), 3);
  EXPECT_EQ(v.pixel(196, 9, 3), 1);   // outline left of the first letter
  EXPECT_EQ(v.pixel(196, 10, 2), 1);  // and above it
  EXPECT_EQ(v.pixel(196, 10, 10), 1);  // and below the last letter row
  // Third piece (the strip) starts at x = 10 + 6 + 7 = 23.
  EXPECT_EQ(v.pixel(196, 23, 3), 7);
  EXPECT_EQ(v.pixel(196, 23, 4), 4);
  EXPECT_EQ(v.pixel(196, 23, 5), 5);
  EXPECT_EQ(v.pixel(196, 23, 6), 6);
  // After the space the tile-70 letters use colour 9.
  EXPECT_EQ(v.pixel(196, 10 + 6 + 7 + 6 + 7 + 6 + 4, 5), 9);
}

}  // namespace
}  // namespace quor
