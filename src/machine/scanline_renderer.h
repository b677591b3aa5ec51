// The 240-column line composer: text, affine and bitmap backgrounds, 128
// objects, windows 0/1 and the object window, alpha/brighten/darken. Colours stay
// 15-bit GBA values until the row is written as 24-bit RGB.
#pragma once

#include <cstdint>

namespace gba {

constexpr uint32_t kVramBytes = 0x18000;
constexpr uint32_t kOamBytes = 0x400;
constexpr uint32_t kPaletteBytes = 0x400;

// A BGxX/BGxY reference register in 1/256 pixel: 28 bits sign-extended
// from bit 27. The picture unit's latch and the composers share this rule.
inline int32_t affine_reference_value(uint32_t raw) {
  return static_cast<int32_t>((raw & 0x0FFFFFFFu) << 4) >> 4;
}

// One candidate layer of one pixel; a smaller key is in front.
struct LayerSample {
  uint16_t colour;  // as stored, bit 15 kept
  int32_t key;
  uint8_t layer;  // 0..3 BG0..BG3, 4 object, 5 backdrop
  uint8_t first_target;
  uint8_t second_target;
  uint8_t valid;
};

// Which drawable objects cover each of the first 160 lines, kept by the caller
// between compose_line calls: compose_line rebuilds it whenever OAM differs from
// the copy it was built from, so it never goes stale, whoever writes OAM.
// It also keeps, for each 4 bpp palette bank of the backgrounds, the colours
// of every tile-row byte (two pixels), rebuilt whenever the bank's palette
// bytes differ from the copy they were built from.
struct ObjectLineBins {
  static constexpr uint32_t kLines = 160;
  uint8_t oam[kOamBytes];
  uint64_t on_line[kLines][2];  // bit i % 64 of word i / 64: OAM entry i
  uint64_t window_on_line[kLines][2];  // the same for object-window objects
  uint8_t valid = 0;
  uint16_t pairs_built = 0;  // bit b: bank b's pairs match bank_colours[b]
  uint8_t bank_colours[16][32];
  uint64_t pairs[16][256];  // low half the low nibble's pixel; index 0 none
};

// Composes guest line `line` into dest + line * width * 3 (RGB). `io` is the
// I/O register copy from offset 0 up to BLDY (0x60 bytes), `vram` 96 KiB, `oam`
// and `palette` 1 KiB each. `width` is at most 240; lines outside 0..lines-1
// produce nothing. Allocates nothing and keeps no state between calls.
void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines);
// The same, finding the objects of the line and the tile-row colours through
// `bins` (the picture is the same with or without).
void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines,
                  ObjectLineBins* bins);

// What a row of 240 columns is known to hold: one 15-bit colour throughout
// (white is 0x7FFF), or kRowMixed.
constexpr uint16_t kRowMixed = 0xFFFF;
// The same again over a row that holds *row_colour: a line that comes out in
// that one colour leaves the row's bytes as they are. *row_colour becomes what
// the row holds afterwards. Lines narrower than 240 columns are not told apart.
void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines,
                  ObjectLineBins* bins, uint16_t* row_colour);

// Marks (1) the pixels of `line` covered by an opaque pixel of an
// object-window object; mask holds `width` bytes.
void build_obj_window_mask(uint8_t* mask, int line, uint16_t dispcnt, const uint8_t* vram,
                           const uint8_t* oam, uint32_t width, uint32_t lines);

// Whether pixel (x, y) of an object is opaque. `tile_base` is 0x10000.
bool obj_pixel_opaque(const uint8_t* vram, uint32_t tile_base, bool one_dimensional, uint32_t tile,
                      uint32_t tiles_per_row, bool bpp8, uint32_t x, uint32_t y);

}  // namespace gba
