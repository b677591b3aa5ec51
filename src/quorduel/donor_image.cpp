/*
 * Decodes 4bpp tiles into 15-bit pictures in two ways: sprites composed from positioned parts, and
 * a tilemap frame laid over a captured screen. Both take colour indices through the same nibble
 * reader and leave the pixel below untouched where the index is 0. Malformed cartridge data ends
 * in an exception, so no partly drawn image is returned. Resources come from the donor reader,
 * whose cache the background builder fills as it goes.
 */
#include "quorduel/donor_image.h"

#include <algorithm>
#include <stdexcept>

#include "base/byte_codec.h"
#include "product/jp_cartridge.h"

namespace quor {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

constexpr int32_t kScreenWidth = 240;
constexpr int32_t kScreenHeight = 160;
constexpr uint32_t kMapColumns = 30;
constexpr uint32_t kMapRows = 20;
constexpr uint32_t kMapEntries = 16;  // byte offset of the first map entry
constexpr uint32_t kMaxParts = 128;

// Two pixels share a byte, the left one in the low nibble: 0xA3 gives 3 for an even column and 10
// for an odd one.
uint8_t tile_nibble(const std::vector<uint8_t>& tiles, uint64_t byte, uint32_t column) {
  if (byte >= tiles.size()) fail("Donor sprite exceeds tile storage");
  return (column & 1) ? tiles[byte] >> 4 : tiles[byte] & 15;
}

}  // namespace

// The shape must be 0 to 2, since the table has no row for 3; the sprite assembler refuses that
// value before calling. Shape 1 with size 2 gives 32 x 16.
void donor_part_size(uint8_t shape, uint8_t size, int32_t& width, int32_t& height) {
  static constexpr int32_t kSizes[3][4][2] = {
      {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
      {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
      {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
  };
  width = kSizes[shape][size & 3][0];
  height = kSizes[shape][size & 3][1];
}

SelectionImage assemble_donor_sprite(DonorRom& rom, uint32_t id, uint32_t sprite, const std::vector<uint8_t>& tiles,
                                     const std::vector<uint8_t>& palette) {
  // 64-bit offsets: pointers near 4 GiB cannot wrap back into the image.
  const uint64_t a = uint64_t{donor_u32(rom, jp::kSpriteTablePointer)} + 4ull * sprite;
  if (a < jp::kRomBase) fail("Invalid donor pointer");
  // The 32-bit cast makes a pointer below the ROM base wrap to a large offset, which the bounds
  // check below then refuses.
  const uint64_t d = static_cast<uint32_t>(donor_u32(rom, a - jp::kRomBase) - jp::kRomBase);
  if (d > rom.bytes.size() || rom.bytes.size() - d < 2) fail("Truncated donor resource");
  const uint32_t count = base::load_le16(rom.bytes.data() + d);
  if (count < 1 || count > kMaxParts) fail("Invalid donor sprite part count");

  std::vector<DonorSpritePart> parts(count);
  int32_t min_x = 10000, min_y = 10000, max_right = -10000, max_bottom = -10000;
  for (uint32_t k = 0; k < count; ++k) {
    // Parts start 4 bytes into the definition, after the 16-bit count and two bytes that are not
    // read; part 2 is at d + 20.
    const uint64_t at = d + 4 + 8ull * k;
    if (at > rom.bytes.size() || rom.bytes.size() - at < 8) fail("Truncated donor sprite");
    const uint8_t* p = rom.bytes.data() + at;
    DonorSpritePart& part = parts[k];
    part.shape = p[0] >> 6;
    if (part.shape == 3) fail("Invalid donor sprite shape");
    part.size = p[1] >> 6;
    part.hflip = (p[1] & 0x10) != 0;
    part.vflip = (p[1] & 0x20) != 0;
    part.tile = base::load_le16(p + 2) & 0x3FFu;
    // Positions are signed, since parts may lie left of or above the sprite's origin.
    part.x = static_cast<int16_t>(base::load_le16(p + 4));
    part.y = static_cast<int16_t>(base::load_le16(p + 6));
    int32_t w = 0, h = 0;
    donor_part_size(part.shape, part.size, w, h);
    min_x = std::min(min_x, part.x);
    min_y = std::min(min_y, part.y);
    max_right = std::max(max_right, part.x + w);
    max_bottom = std::max(max_bottom, part.y + h);
  }
  // Right and bottom edges are exclusive. Parts at x = -16 (32 wide) and x = 16 (8 wide) span -16
  // to 24, a width of 40.
  const int32_t width = max_right - min_x;
  const int32_t height = max_bottom - min_y;
  // The limit also bounds the allocation below. As the extent covers every part, the drawing loops
  // can index the image without clipping.
  if (width <= 0 || height <= 0 || width > kScreenWidth || height > kScreenHeight) fail("Invalid donor sprite extent");

  SelectionImage image;
  image.id = id;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.pixels.assign(size_t(width) * height, kTransparentPixel);
  // Last part first, so that part 0 ends on top.
  for (uint32_t k = count; k-- > 0;) {
    const DonorSpritePart& part = parts[k];
    int32_t w = 0, h = 0;
    donor_part_size(part.shape, part.size, w, h);
    for (int32_t i = 0; i < h; ++i) {
      const uint32_t fy = static_cast<uint32_t>(part.vflip ? h - 1 - i : i);
      for (int32_t j = 0; j < w; ++j) {
        const uint32_t fx = static_cast<uint32_t>(part.hflip ? w - 1 - j : j);
        // One-dimensional layout: the part's tiles follow each other row by row.
        const uint64_t tile = part.tile + uint64_t{fy / 8} * uint32_t(w / 8) + fx / 8;
        // A tile is 32 bytes, 4 per row. In a 16 x 16 part, fx = 9 and fy = 10 select the part's
        // fourth tile (2 + 1 after the first), row 2, so with part.tile 0 the byte is 3 * 32 + 2 *
        // 4 + 0 = 104, high nibble.
        const uint8_t n = tile_nibble(tiles, tile * 32 + (fy % 8) * 4 + (fx % 8) / 2, fx);
        if (n == 0) continue;
        // Bit 15 is cleared because it marks a transparent pixel; a palette entry with that bit
        // set would otherwise vanish from the sprite.
        image.pixels[size_t(part.y - min_y + i) * width + (part.x - min_x + j)] = donor_u16(palette, 2u * n) & 0x7FFF;
      }
    }
  }
  return image;
}

SelectionImage build_select_background(DonorRom& rom, const std::vector<uint8_t>& capture) {
  if (capture.size() != size_t{kScreenWidth} * kScreenHeight * 3) fail("Unexpected selector capture dimensions");
  SelectionImage image;
  image.id = kBackgroundImage;
  image.width = kScreenWidth;
  image.height = kScreenHeight;
  image.pixels.resize(size_t{kScreenWidth} * kScreenHeight);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const uint8_t* p = &capture[3 * i];
    // Each channel keeps its top 5 bits, red lowest: (255, 128, 8) becomes 31 + (16 << 5) + (1 <<
    // 10) = 1567.
    image.pixels[i] = static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10);
  }

  const std::vector<uint8_t>& tiles = donor_resource(rom, jp::kSelectFrameBank, 0);
  const std::vector<uint8_t>& map = donor_resource(rom, jp::kSelectFrameBank, 1);
  // Palette banks 0 and 1 are black; the resource supplies banks 2 onward.
  std::vector<uint8_t> palette(64, 0);
  const std::vector<uint8_t>& colours = donor_resource(rom, jp::kSelectFrameBank, 2);
  palette.insert(palette.end(), colours.begin(), colours.end());

  if (map.size() < 8 || donor_u32(map, 0) != kMapColumns || donor_u32(map, 4) != kMapRows)
    fail("Unexpected portrait tilemap");

  for (uint32_t y = 0; y < uint32_t(kScreenHeight); ++y) {
    for (uint32_t x = 0; x < uint32_t(kScreenWidth); ++x) {
      // One 16-bit entry covers 8 x 8 pixels: x = 17, y = 9 is column 2 of row 1, at byte 16 + 2 *
      // (30 + 2) = 80. The entry holds the tile number in bits 0 to 9, the flips in bits 10 and 11
      // and the palette bank in bits 12 to 15.
      const uint16_t entry = donor_u16(map, kMapEntries + 2ull * ((y / 8) * kMapColumns + x / 8));
      const uint32_t tx = (entry & 0x400) ? 7 - x % 8 : x % 8;
      const uint32_t ty = (entry & 0x800) ? 7 - y % 8 : y % 8;
      const uint32_t tile = entry & 0x3FFu;
      const uint8_t n = tile_nibble(tiles, uint64_t{tile} * 32 + ty * 4 + tx / 2, tx);
      if (n == 0) continue;
      const uint32_t bank = entry >> 12;
      // Bank 2 with index 3 reads palette byte 2 * 35 = 70, which is byte 6 of the resource
      // because of the 64 bytes put before it. A bank beyond the supplied colours throws.
      image.pixels[size_t{y} * kScreenWidth + x] = donor_u16(palette, 2ull * (bank * 16 + n)) & 0x7FFF;
    }
  }
  return image;
}

}  // namespace quor
