// The synthetic "Japanese cartridge" data image: resource banks, sprite definitions and roster
// grid at the offsets of product/jp_cartridge.h, the art of the fixture program (program_art.h),
// all of our own making, and a selector capture. A fixture cartridge with code adds its program
// around these regions (see jp_data_regions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::fixture {

struct DataRegion {
  uint32_t offset;
  uint32_t size;
  const char* what;
};

// The byte ranges fill_jp_fixture_data writes; everything else of the image is left alone.
std::vector<DataRegion> jp_data_regions();

// Writes the fixture's data into image, which is padded with 0xFF to 8 MiB first. Throws
// std::runtime_error when image is larger than 8 MiB or holds anything but 0xFF padding inside
// a data region.
void fill_jp_fixture_data(std::vector<uint8_t>& image);

// An 8 MiB image of 0xFF with the fixture's data.
std::vector<uint8_t> make_jp_fixture_image();

// The fixture program's select screen as the import captures it: 240 x 160 pixels, 3 bytes each
// (red, green, blue), row-major.
std::vector<uint8_t> make_selector_capture();

// Bank bytes: the u16 offset table, then the resources in order.
std::vector<uint8_t> build_bank(const std::vector<std::vector<uint8_t>>& resources);

// The roster grid as the fixture stores it at 0xD7558.
extern const uint8_t kFixtureRosterGrid[32];

// Resource numbers of bank 4 that exercise the reader's edge cases.
constexpr uint32_t kRawLe5Index = 0;        // 5 bytes starting "Le": stored raw
constexpr uint32_t kHeaderOnlyLeIndex = 1;  // 6 bytes "Le" with no stream: truncated
constexpr uint32_t kRawPaletteIndex = 15;   // the 300-series palette, stored raw
constexpr uint32_t kBank4Resources = 112;

}  // namespace quor::fixture
