#include "machine/scanline_renderer.h"

#include <algorithm>
#include <cstring>

#include "machine/line_layers.h"
#include "machine/view_hooks.h"
#include "machine/wide_line_composer.h"

namespace gba {

using namespace line_layers;

namespace {

constexpr uint32_t kMaxWidth = 240;

// Per-call scratch: the two front-most candidates and the window byte of every
// pixel of the line.
struct LineScratch {
  LayerSample top_layer[kMaxWidth];
  LayerSample second_layer[kMaxWidth];
  uint8_t window_mask[kMaxWidth];
  uint8_t obj_window_mask[kMaxWidth];

  uint8_t window(uint32_t x) const { return window_mask[x]; }
  void offer(uint32_t x, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target,
             uint8_t second_target) {
    offer_into(top_layer[x], second_layer[x], colour, key, layer, first_target, second_target);
  }
};

}  // namespace

bool obj_pixel_opaque(const uint8_t* vram, uint32_t tile_base, bool one_dimensional, uint32_t tile,
                      uint32_t tiles_per_row, bool bpp8, uint32_t x, uint32_t y) {
  return obj_index(vram, tile_base, one_dimensional, tile, tiles_per_row, bpp8, x, y) != 0;
}

void build_obj_window_mask(uint8_t* mask, int line, uint16_t dispcnt, const uint8_t* vram,
                           const uint8_t* oam, uint32_t width, uint32_t lines) {
  width = std::min(width, kMaxWidth);
  std::memset(mask, 0, width);
  if (!(dispcnt & 0x8000) || line < 0 || static_cast<uint32_t>(line) >= lines) return;
  const uint32_t mode = dispcnt & 7;
  const bool bitmap_mode = mode >= 3 && mode <= 5;
  const bool one_dim = dispcnt & 0x40;
  for (int i = 127; i >= 0; --i) {
    ObjAttrs o;
    if (!obj_usable(oam, static_cast<uint32_t>(i), bitmap_mode, o)) continue;
    if (((o.a0 >> 10) & 3) != 2) continue;
    const uint32_t tile = o.a2 & 0x3FF;
    const bool bpp8 = o.a0 & 0x2000;
    const uint32_t tiles_per_row = o.w / 8;
    walk_obj_line(o, oam, line, width, [&](uint32_t sx, uint32_t col, uint32_t row) {
      if (obj_pixel_opaque(vram, kObjTileBase, one_dim, tile, tiles_per_row, bpp8, col, row))
        mask[sx] = 1;
    });
  }
}

void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines) {
  if (frame_override || overlay_sprite || obj_relocation) {
    compose_line_with_view_hooks(dest, line, dispcnt, io, vram, oam, palette, width, lines);
    return;
  }
  if (line < 0 || static_cast<uint32_t>(line) >= lines) return;
  uint8_t* row = dest + static_cast<size_t>(line) * width * 3;
  // The scratch holds one plain line; wider lines belong to the wide composer.
  width = std::min(width, kMaxWidth);
  if (dispcnt & 0x80) {
    std::memset(row, 0xFF, size_t{width} * 3);
    return;
  }

  LineScratch s;
  build_window_bytes(s.window_mask, s.obj_window_mask, line, dispcnt, io, vram, oam, width, lines);

  // Window bit 5 is applied to every first target at output.
  const LayerSample backdrop = backdrop_sample(io, palette);
  for (uint32_t x = 0; x < width; ++x) {
    s.top_layer[x] = backdrop;
    s.second_layer[x] = kEmptySample;
  }

  draw_backgrounds(s, line, dispcnt, io, vram, palette, width, 0,
                   [&](int n) { draw_text_bg(s, n, line, io, vram, palette, 0, width, 0); });
  if (dispcnt & 0x1000) draw_objects(s, line, dispcnt, io, vram, oam, palette, 0, width, 0);

  const ColourEffects fx = colour_effects(rd16(io, 0x50), rd16(io, 0x52), rd16(io, 0x54));
  for (uint32_t x = 0; x < width; ++x)
    write_rgb(row + x * 3, apply_colour_effects(s.top_layer[x], s.second_layer[x], s.window_mask[x], fx));
}

}  // namespace gba
