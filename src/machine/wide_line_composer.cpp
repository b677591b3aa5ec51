#include "machine/wide_line_composer.h"

#include <algorithm>
#include <cstring>

#include "machine/gba_hires_renderer.h"
#include "machine/line_layers.h"
#include "machine/view_hooks.h"

namespace gba {

using namespace line_layers;

namespace {

constexpr int kPictureWidth = 240;
constexpr int kPictureLines = 160;

struct WideScratch {
  LayerSample top_layer[kWideMaxColumns];
  LayerSample second_layer[kWideMaxColumns];
  uint8_t window_mask[kWideMaxColumns];
  uint8_t centre_window[kPictureWidth];
  uint8_t obj_window_mask[kPictureWidth];
  GbaHiresRenderer* renderer;

  uint8_t window(uint32_t x) const { return window_mask[x]; }
  // offer_sample_wide
  void offer(uint32_t x, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target,
             uint8_t second_target) {
    offer_into(top_layer[x], second_layer[x], colour, key, layer, first_target, second_target);
    if (renderer) renderer->offer_span_sample(x, colour, key, layer, first_target, second_target);
  }
};

// Text background pixels of columns x_begin..x_end-1 one at a time, for the
// parts outside the picture: the tile provider may replace the map entry, and
// with world fill the window byte does not hide them.
void draw_text_pixels(WideScratch& s, int n, int line, const uint8_t* io, const uint8_t* vram,
                      const uint8_t* palette, uint32_t x_begin, uint32_t x_end, uint32_t left) {
  const TextLine t = text_line(n, line, io);
  const uint32_t map_w = t.map_w, y = t.y, hofs = t.hofs, char_base = t.char_base, row_base = t.row_base;
  const bool bpp8 = t.cnt & 0x80;
  const bool line_outside = line < 0 || line >= kPictureLines;
  const ViewTileProvider provider = view_tile_provider;
  const bool world_fill = view_world_fill != 0;

  for (uint32_t c = x_begin; c < x_end; ++c) {
    const int gx = static_cast<int>(c) - static_cast<int>(left);
    const bool outside = line_outside || gx < 0 || gx >= kPictureWidth;
    if (!(outside && world_fill) && !(s.window(c) & t.bit)) continue;
    const uint32_t mx = (static_cast<uint32_t>(gx) + hofs) & (map_w - 1);
    const uint32_t tx = mx / 8;
    const uint32_t entry_addr = row_base + (tx / 32) * 0x800 + (tx % 32) * 2;
    const bool in_vram = entry_addr + 1 < kVramBytes;
    uint16_t entry = in_vram ? rd16(vram, entry_addr) : 0;
    if (outside && provider) {
      uint16_t given = entry;
      const int answer = provider(n, gx, line, &given);
      if (answer == 1)
        entry = given;
      else if (answer != 2 || !in_vram)
        continue;
    } else if (!in_vram) {
      continue;
    }
    const uint32_t tile = entry & 0x3FF;
    const uint32_t row = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
    const uint32_t col = (entry & 0x400) ? 7 - (mx & 7) : (mx & 7);
    uint32_t index;
    if (bpp8) {
      const uint32_t a = char_base + tile * 64 + row * 8 + col;
      index = a < kVramBytes ? vram[a] : 0;
    } else {
      const uint32_t a = char_base + tile * 32 + row * 4 + col / 2;
      index = a < kVramBytes ? ((col & 1) ? vram[a] >> 4 : vram[a] & 15) : 0;
      if (index) index += (entry >> 12) * 16u;
    }
    if (!index) continue;
    s.offer(c, palette_colour(palette, index), t.key, static_cast<uint8_t>(n), t.first, t.second);
  }
}

void draw_text_wide(WideScratch& s, int n, int line, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* palette, uint32_t width, uint32_t left) {
  if (!view_tile_provider && !view_world_fill) {
    draw_text_bg(s, n, line, io, vram, palette, 0, width, left);
    return;
  }
  if (line < 0 || line >= kPictureLines) {
    draw_text_pixels(s, n, line, io, vram, palette, 0, width, left);
    return;
  }
  const uint32_t centre_end = left + kPictureWidth;
  draw_text_pixels(s, n, line, io, vram, palette, 0, left, left);
  draw_text_bg(s, n, line, io, vram, palette, left, centre_end, left);
  draw_text_pixels(s, n, line, io, vram, palette, centre_end, width, left);
}

}  // namespace

void compose_wide_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top,
                       GbaHiresRenderer* renderer) {
  width = std::min(width, kWideMaxColumns);
  if (left + kPictureWidth > width) return;
  const int view_row = line + static_cast<int>(top);
  if (view_row < 0) return;
  uint8_t* row = dest + static_cast<size_t>(view_row) * width * 3;
  const bool margin_line = line < 0 || line >= kPictureLines;
  if (margin_line && !(view_world_fill && view_tile_provider && !view_pillarbox)) {
    std::memset(row, 0, size_t{width} * 3);
    return;
  }
  if (dispcnt & 0x80) {
    std::memset(row, 0xFF, size_t{width} * 3);
    return;
  }

  WideScratch s;
  s.renderer = renderer;
  build_window_bytes(s.centre_window, s.obj_window_mask, line, dispcnt, io, vram, oam, kPictureWidth,
                     kPictureLines);
  uint8_t margin_byte = (dispcnt & 0xE000) ? (io[0x4A] & 0x3F) : 63;
  bool non_uniform = false;
  if (view_tile_provider && !view_world_fill) {
    margin_byte = s.centre_window[0];
    for (int x = 1; x < kPictureWidth; ++x) {
      if (s.centre_window[x] != margin_byte) {
        non_uniform = true;
        margin_byte = 0;
        break;
      }
    }
  }
  std::memset(s.window_mask, margin_byte, width);
  std::memcpy(s.window_mask + left, s.centre_window, kPictureWidth);
  if (renderer)
    for (uint32_t x = 0; x < width; ++x) renderer->note_window(x, s.window_mask[x]);

  const LayerSample backdrop = backdrop_sample(io, palette);
  for (uint32_t x = 0; x < width; ++x) {
    s.top_layer[x] = backdrop;
    s.second_layer[x] = kEmptySample;
  }

  draw_backgrounds(s, line, dispcnt, io, vram, palette, width, left,
                   [&](int n) { draw_text_wide(s, n, line, io, vram, palette, width, left); });
  if ((dispcnt & 0x1000) && !margin_line) {
    const uint32_t lo = view_obj_clip ? left : 0;
    const uint32_t hi = view_obj_clip ? left + kPictureWidth : width;
    draw_objects(s, line, dispcnt, io, vram, oam, palette, lo, hi, left);
  }

  const ColourEffects fx = colour_effects(rd16(io, 0x50), rd16(io, 0x52), rd16(io, 0x54));
  const bool any_bg = dispcnt & 0x0F00;
  const uint32_t centre_end = left + kPictureWidth;
  for (uint32_t x = 0; x < width; ++x) {
    const bool margin = x < left || x >= centre_end;
    const bool black = (non_uniform && margin) ||
                       (any_bg && ((view_pillarbox && margin) || (view_left_black && x < left) ||
                                   (view_right_black && x >= centre_end)));
    uint8_t* p = row + x * 3;
    if (black) {
      p[0] = p[1] = p[2] = 0;
      if (renderer) renderer->mark_blank(x);
      continue;
    }
    write_rgb(p, apply_colour_effects(s.top_layer[x], s.second_layer[x], s.window_mask[x], fx));
  }
  if (renderer) renderer->compose_hires_line();
}

}  // namespace gba
