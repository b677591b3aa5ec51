// The wide line composer: one row of the expanded view (up to 1280 columns),
// the guest picture in columns left..left+239 with backgrounds and objects
// drawn on into the margins, with the view hooks. Also the composer of
// high-resolution lines.
#pragma once

#include <cstdint>

namespace gba {

class GbaHiresRenderer;

constexpr uint32_t kWideMaxColumns = 1280;

// Composes view row line + top into dest + width * (line + top) * 3; line may
// lie outside 0..159 for margin rows. `width` is at most kWideMaxColumns.
// With a renderer attached, every sample, window byte and black column goes
// to it as well and the line ends in its compose_hires_line. Allocates nothing.
void compose_wide_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top,
                       GbaHiresRenderer* renderer);

// compose_line while frame_override, overlay_sprite or obj_relocation is
// installed: the plain composition with those hooks applied (same arguments).
void compose_line_with_view_hooks(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines);

}  // namespace gba
