// Pictures made from the donor cartridge: the select background (the cartridge's full-screen
// frame over the captured selector screen) and fighter sprites laid out from the cartridge's
// multi-part sprite definitions, in GBA 15-bit colour.
#pragma once

#include <cstdint>
#include <vector>

#include "product/selection_art_pack.h"
#include "quorduel/donor_reader.h"

namespace quor {

// One part of a sprite definition (8 bytes in the cartridge).
struct DonorSpritePart {
  uint8_t shape = 0;  // 0 square, 1 wide, 2 tall
  uint8_t size = 0;
  bool hflip = false;
  bool vflip = false;
  uint32_t tile = 0;  // first 4bpp tile
  int32_t x = 0;
  int32_t y = 0;
};

// Part width and height of the GBA OBJ table.
void donor_part_size(uint8_t shape, uint8_t size, int32_t& width, int32_t& height);

// Sprite number of the cartridge's definition table drawn with the tiles and palette given,
// cropped to its parts; 0x8000 where nothing is drawn. Throws std::runtime_error.
SelectionImage assemble_donor_sprite(DonorRom& rom, uint32_t id, uint32_t sprite, const std::vector<uint8_t>& tiles,
                                     const std::vector<uint8_t>& palette);

// Image 0: the capture (240 x 160 x 3 bytes, red first) with the frame of bank 19 painted over
// it. Throws std::runtime_error.
SelectionImage build_select_background(DonorRom& rom, const std::vector<uint8_t>& capture);

}  // namespace quor
