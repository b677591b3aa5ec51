#include "machine/scanline_renderer.h"

#include <cstring>

namespace gba {

void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines) {
  (void)io;
  (void)vram;
  (void)oam;
  (void)palette;
  if (line < 0 || static_cast<uint32_t>(line) >= lines) return;
  uint8_t* row = dest + static_cast<size_t>(line) * width * 3;
  std::memset(row, (dispcnt & 0x80) ? 0xFF : 0, size_t{width} * 3);
}

void build_obj_window_mask(uint8_t* mask, int, uint16_t, const uint8_t*, const uint8_t*, uint32_t width,
                           uint32_t) {
  std::memset(mask, 0, width);
}

bool obj_pixel_opaque(const uint8_t*, uint32_t, bool, uint32_t, uint32_t, bool, uint32_t, uint32_t) {
  return false;
}

}  // namespace gba
