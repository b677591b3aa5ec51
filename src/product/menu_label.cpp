/*
 * Builds a new menu label out of letter shapes already in sprite tile memory. rewrite_menu_label
 * first compares a digest of the current label, then copies glyph pixels onto a 72x16 canvas, adds
 * an outline and writes the canvas back over the label. Memory is reached only through the
 * GuestBytes callbacks, and the reads of glyphs are finished before the first write.
 */
#include "product/menu_label.h"

#include <cstring>

#include "product/us_cartridge.h"
#include "runtime/runtime_abi.h"

namespace quor {

namespace {

constexpr int kRows = 16;
constexpr int kColumns = 72;
using Canvas = uint8_t[kRows][kColumns];

// Byte holding pixel (column j, row y) of the 32x16 sprite layout that starts at tile t.
uint32_t sprite_byte(uint32_t tile, int j, int y) {
  const uint32_t block = static_cast<uint32_t>(j / 32);
  // Each 32-pixel block takes 8 tiles, 4 per tile row; the last block is 8 pixels wide and has 1
  // per row. Pixel (37, 9) lies in block 1, tile 8 + 0 + 4 = 12, at byte 32 * 12 + 4 + 2 = 390.
  const uint32_t t = tile + 8 * block + ((j >> 3) & 3) + (block == 2 ? 1u : 4u) * static_cast<uint32_t>(y >> 3);
  return us::kObjTiles + 32 * t + 4 * static_cast<uint32_t>(y & 7) + static_cast<uint32_t>((j >> 1) & 3);
}

uint8_t nibble(uint8_t byte, int j) { return (j & 1) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 15); }

struct Piece {
  uint32_t tile;
  int column;
  int width;
};

}  // namespace

uint32_t menu_label_digest(const GuestBytes& m) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < us::kMenuLabelSize; ++i) {
    h ^= m.read(m.context, us::kMenuLabelFirst + i);
    h *= 0x01000193u;
  }
  return h;
}

bool rewrite_menu_label(const GuestBytes& m, uint32_t expected_digest) {
  if (menu_label_digest(m) != expected_digest) return false;
  Canvas canvas;
  std::memset(canvas, 0, sizeof canvas);
  // The strip tile carries its letter in colour 7, shaded by row.
  constexpr uint32_t kStripTile = 394;
  // Each entry gives a source tile, first column and width; width 0 is a 4-pixel gap. Neighbours
  // share one column, so x runs 10, 16, 23, 29, 36, 42, 46, 54 and the last glyph ends at column
  // 60.
  constexpr Piece kPieces[] = {{52, 50, 7}, {52, 22, 8}, {kStripTile, 24, 7}, {52, 43, 8}, {52, 50, 7},
                               {0, 0, 0},   {70, 27, 9}, {70, 35, 7}};
  int x = 10;
  for (const Piece& p : kPieces) {
    if (p.width == 0) {
      x += 4;
      continue;
    }
    for (int i = 0; i < 7; ++i) {
      for (int k = 0; k < p.width; ++k) {
        const int j = p.column + k;
        uint8_t v;
        if (p.tile == kStripTile) {
          const uint32_t a = us::kObjTiles + 32 * (kStripTile + static_cast<uint32_t>(j >> 3)) + 4 * static_cast<uint32_t>(i) +
                             static_cast<uint32_t>((j >> 1) & 3);
          v = nibble(m.read(m.context, a), j);
          if (v != 7) continue;
          v = i == 1 ? 4 : i == 2 ? 5 : i == 3 ? 6 : 7;
        } else {
          v = nibble(m.read(m.context, sprite_byte(p.tile, j, i + 1)), j);
          // Skips background and the old outline, which also keeps a neighbour's pixels in the
          // shared column.
          if (v <= 1) continue;
        }
        const int cx = x + k;
        if (cx >= 0 && cx < kColumns) canvas[i + 3][cx] = v;
      }
    }
    x += p.width - 1;
  }
  Canvas copy;
  std::memcpy(copy, canvas, sizeof copy);
  // Empty pixels that touch a glyph pixel, diagonals included, become outline colour 1. Leaving
  // out the border keeps the neighbour reads inside the canvas.
  for (int y = 1; y < kRows - 1; ++y) {
    for (int c = 1; c < kColumns - 1; ++c) {
      if (copy[y][c] != 0) continue;
      bool edge = false;
      for (int dy = -1; dy <= 1 && !edge; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (copy[y + dy][c + dx] > 1) {
            edge = true;
            break;
          }
        }
      }
      if (edge) canvas[y][c] = 1;
    }
  }
  for (int y = 0; y < kRows; ++y) {
    for (int j = 0; j < kColumns; j += 2) {
      // The even pixel goes in the low half of the byte, as nibble reads it. Zeros are written
      // too, which erases the old label.
      const uint8_t byte = static_cast<uint8_t>(canvas[y][j] | (canvas[y][j + 1] << 4));
      m.write(m.context, sprite_byte(us::kMenuLabelTile, j, y), byte);
    }
  }
  return true;
}

GuestBytes guest_bus_bytes() {
  GuestBytes b;
  b.read = [](void*, uint32_t a) { return static_cast<uint8_t>(bus_read_u8(a)); };
  b.write = [](void*, uint32_t a, uint8_t v) { bus_write_u8(a, v); };
  b.context = nullptr;
  return b;
}

}  // namespace quor
