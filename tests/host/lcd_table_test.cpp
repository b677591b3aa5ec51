/*
 * Tests the colour lookup that imitates several screen models, and the parser that turns a mode
 * word into a model. A built table holds one output triple for each 15-bit colour, and apply
 * replaces three-byte pixels by looking them up there. The raw model is instead flagged as
 * identity and its bytes come through unchanged. Most checks read triples through entry, so they
 * depend on the table's packing.
 */
#include "host/lcd_table.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tessel {
namespace {

std::array<int, 3> entry(const LcdTable& t, int index) {
  // Triples lie back to back, so colour 2 starts at element 6. Nothing checks the bounds: index
  // must be below 32768 and the table already built.
  return {t.table[index * 3], t.table[index * 3 + 1], t.table[index * 3 + 2]};
}

TEST(LcdTable, EndpointsOfEachModel) {
  struct Case {
    LcdModel model;
    std::array<int, 3> black, white;
  } cases[] = {
      {LcdModel::unlit, {66, 66, 66}, {245, 245, 245}},
      {LcdModel::frontlit, {48, 48, 48}, {245, 245, 245}},
      {LcdModel::backlit, {7, 7, 7}, {248, 248, 248}},
      {LcdModel::classic, {0, 0, 0}, {252, 238, 242}},
  };
  for (const Case& c : cases) {
    const LcdTable t = LcdTable::build(c.model);
    ASSERT_FALSE(t.identity);
    // Stops the test on a wrong size, because entry(t, 0x7FFF) below reads up to the last of the
    // 98304 elements.
    ASSERT_EQ(t.table.size(), 32768u * 3);
    EXPECT_EQ(entry(t, 0), c.black) << static_cast<int>(c.model);
    EXPECT_EQ(entry(t, 0x7FFF), c.white) << static_cast<int>(c.model);
  }
}

// The classic model is left out because even its white is tinted: 252, 238, 242.
TEST(LcdTable, PanelModelsKeepGreysGrey) {
  for (LcdModel m : {LcdModel::unlit, LcdModel::frontlit, LcdModel::backlit}) {
    const LcdTable t = LcdTable::build(m);
    for (int v = 0; v < 32; ++v) {
      // Puts the same five-bit level in all three channels; v = 1 gives 1 + 32 + 1024 = 1057.
      const auto e = entry(t, v | v << 5 | v << 10);
      EXPECT_NEAR(e[0], e[1], 1) << v;
      EXPECT_NEAR(e[1], e[2], 1) << v;
    }
  }
}

TEST(LcdTable, ParseScreenModeWords) {
  struct Case {
    const char* text;
    bool ok;
    LcdModel model;
  } cases[] = {{"raw", true, LcdModel::raw},         {"unlit", true, LcdModel::unlit},
               {"frontlit", true, LcdModel::frontlit}, {"backlit", true, LcdModel::backlit},
               {"classic", true, LcdModel::classic}, {"Unlit", false, LcdModel::backlit},
               {" unlit", false, LcdModel::backlit}, {"", false, LcdModel::backlit},
               {nullptr, false, LcdModel::backlit}};
  for (const Case& c : cases) {
    // Preset so that the rejected words, which expect backlit, show that a failed parse leaves the
    // output alone.
    LcdModel m = LcdModel::backlit;
    EXPECT_EQ(parse_screen_mode(c.text, &m), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(m, c.model) << (c.text ? c.text : "null");
  }
}

TEST(LcdTable, ApplyUsesTopFiveBitsAndIdentityCopies) {
  const LcdTable t = LcdTable::build(LcdModel::unlit);
  const std::vector<uint8_t> src = {0xF8, 0x10, 0x80, 0xFF, 0x17, 0x87};  // differ only in low 3 bits
  std::vector<uint8_t> dst(6, 0);
  t.apply(src.data(), dst.data(), 2, 1);
  EXPECT_EQ(dst[0], dst[3]);
  EXPECT_EQ(dst[1], dst[4]);
  EXPECT_EQ(dst[2], dst[5]);
  // The first byte fills the lowest five bits and the third the highest: levels 31, 2 and 16 give
  // 16384 + 64 + 31 = 16479.
  const auto e = entry(t, (0x80 >> 3) << 10 | (0x10 >> 3) << 5 | (0xF8 >> 3));
  EXPECT_EQ(dst[0], e[0]);
  EXPECT_EQ(dst[1], e[1]);
  EXPECT_EQ(dst[2], e[2]);

  const LcdTable raw = LcdTable::build(LcdModel::raw);
  EXPECT_TRUE(raw.identity);
  std::vector<uint8_t> copy(6, 0);
  raw.apply(src.data(), copy.data(), 2, 1);
  EXPECT_EQ(copy, src);
}

}  // namespace
}  // namespace tessel
