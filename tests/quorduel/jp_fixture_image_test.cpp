/*
 * Checks the builder of the fixture cartridge's data from three sides: what it writes into a
 * smaller base image and how it pads it, which bases it refuses, and the size of the screen
 * capture made beside it. Each test builds its own buffers, so no order of runs matters.
 */
#include "jp_fixture/jp_fixture_image.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "product/jp_cartridge.h"

namespace {

TEST(JpFixtureImage, FillsOnlyItsDataRegionsOfABaseImage) {
  // A fixture program below the data keeps its bytes; the rest is padded with 0xFF.
  std::vector<uint8_t> base(0x1000, 0x5A);
  quor::fixture::fill_jp_fixture_data(base);
  ASSERT_EQ(base.size(), quor::jp::kRomSize);
  EXPECT_EQ(base[0xFFF], 0x5A);
  EXPECT_EQ(base[0x1000], 0xFF);
  EXPECT_EQ(base, [] {
    std::vector<uint8_t> image = quor::fixture::make_jp_fixture_image();
    std::fill(image.begin(), image.begin() + 0x1000, 0x5A);
    return image;
  }());
  // The pointer at 0x86374 leads into the cartridge; the grid is the select's.
  EXPECT_EQ(base[quor::jp::kSpriteTablePointer + 3], 0x08);
  EXPECT_TRUE(std::equal(quor::fixture::kFixtureRosterGrid, quor::fixture::kFixtureRosterGrid + 32,
                         base.begin() + quor::jp::kRosterGrid));
}

TEST(JpFixtureImage, RefusesABaseThatOverlapsTheData) {
  for (const auto& region : quor::fixture::jp_data_regions()) {
    std::vector<uint8_t> base(quor::jp::kRomSize, 0xFF);
    // One byte that is not 0xFF, at the very end of a region, is enough for a refusal.
    base[region.offset + region.size - 1] = 0;
    EXPECT_THROW(quor::fixture::fill_jp_fixture_data(base), std::runtime_error) << region.what;
  }
  // Blank throughout, so just the size, one byte past the cartridge, can be the reason.
  std::vector<uint8_t> too_large(quor::jp::kRomSize + 1, 0xFF);
  EXPECT_THROW(quor::fixture::fill_jp_fixture_data(too_large), std::runtime_error);
}

TEST(JpFixtureImage, CaptureIsAScreenOfRgbPixels) {
  const std::vector<uint8_t> capture = quor::fixture::make_selector_capture();
  EXPECT_EQ(capture.size(), 240u * 160 * 3);
  EXPECT_EQ(capture, quor::fixture::make_selector_capture());
}

}  // namespace
