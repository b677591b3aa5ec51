// Layer drawing shared by the plain and the wide line composers. A Sink
// supplies window(x), the window byte of column x, and offer(x, colour, key,
// layer, first_target, second_target); `left` shifts the guest picture right
// by that many columns so that column x shows guest x - left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/byte_codec.h"
#include "machine/scanline_renderer.h"

namespace gba::line_layers {

constexpr uint32_t kObjTileBase = 0x10000;
constexpr int32_t kBackdropKey = 0x70000000;
constexpr int32_t kEmptyKey = 0x7FFFFFFF;
constexpr uint8_t kLayerObj = 4;
constexpr uint8_t kLayerBackdrop = 5;

// Object width and height by shape (rows) and size (columns).
constexpr uint8_t kObjWidth[3][4] = {{8, 16, 32, 64}, {16, 32, 32, 64}, {8, 8, 16, 32}};
constexpr uint8_t kObjHeight[3][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}};

inline uint16_t rd16(const uint8_t* p, uint32_t off) { return base::load_le16(p + off); }

inline int32_t rd_i16(const uint8_t* p, uint32_t off) {
  return static_cast<int16_t>(rd16(p, off));
}

inline uint32_t rd32(const uint8_t* p, uint32_t off) { return base::load_le32(p + off); }

// Start point of a line in 1/256 pixel. For lines of the picture the value
// stays far inside i32, also after 240 steps of a 16-bit increment; the
// unsigned sum keeps other callers' line numbers from overflowing.
inline int32_t affine_start(uint32_t reg, int line, int32_t step) {
  return static_cast<int32_t>(static_cast<uint32_t>(affine_reference_value(reg)) +
                              static_cast<uint32_t>(line) * static_cast<uint32_t>(step));
}

inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline uint16_t palette_colour(const uint8_t* palette, uint32_t entry) {
  return rd16(palette, (entry & 0x1FF) * 2);
}

inline uint8_t expand5(uint32_t c) {
  return static_cast<uint8_t>(c << 3 | c >> 2);
}

// Colour indices of one 8-pixel tile row (bank added for 4 bpp); bytes at or
// past the end of VRAM are transparent.
template <bool kBpp8>
inline void fetch_tile_row(const uint8_t* vram, uint32_t row_addr, uint32_t bank, uint32_t out[8]) {
  constexpr uint32_t kBytes = kBpp8 ? 8 : 4;
  if (row_addr + kBytes <= kVramBytes) {
    for (uint32_t c = 0; c < 8; ++c) {
      if constexpr (kBpp8) {
        out[c] = vram[row_addr + c];
      } else {
        const uint32_t v = (c & 1) ? vram[row_addr + c / 2] >> 4 : vram[row_addr + c / 2] & 15;
        out[c] = v ? v + bank : 0;
      }
    }
    return;
  }
  for (uint32_t c = 0; c < 8; ++c) {
    const uint32_t a = row_addr + (kBpp8 ? c : c / 2);
    uint32_t v = 0;
    if (a < kVramBytes) v = kBpp8 ? vram[a] : ((c & 1) ? vram[a] >> 4 : vram[a] & 15);
    out[c] = (!kBpp8 && v) ? v + bank : v;
  }
}

// Colour index (0 = transparent) of pixel (col, row) of an object.
inline uint32_t obj_index(const uint8_t* vram, uint32_t tile_base, bool one_dim, uint32_t tile,
                          uint32_t tiles_per_row, bool bpp8, uint32_t col, uint32_t row) {
  const uint32_t step = bpp8 ? 2 : 1;
  const uint32_t t = one_dim ? tile + (col / 8 + tiles_per_row * (row / 8)) * step
                             : tile + (row / 8) * 32 + (col / 8) * step;
  if (bpp8) {
    const uint32_t a = tile_base + t * 32 + (row & 7) * 8 + (col & 7);
    return a < kVramBytes ? vram[a] : 0;
  }
  const uint32_t a = tile_base + t * 32 + (row & 7) * 4 + (col & 7) / 2;
  if (a >= kVramBytes) return 0;
  return (col & 1) ? vram[a] >> 4 : vram[a] & 15;
}

struct ObjAttrs {
  uint16_t a0, a1, a2;
  int32_t x, y;
  uint32_t w, h;
};

// Decodes OAM entry i; false when the attribute tests skip it (disabled, shape
// 3, or a tile below 512 in the bitmap modes). The object's mode is not tested.
inline bool obj_usable(const uint8_t* oam, uint32_t i, bool bitmap_mode, ObjAttrs& o) {
  o.a0 = rd16(oam, i * 8);
  o.a1 = rd16(oam, i * 8 + 2);
  o.a2 = rd16(oam, i * 8 + 4);
  const uint32_t shape = o.a0 >> 14;
  if (shape == 3) return false;
  if (!(o.a0 & 0x100) && (o.a0 & 0x200)) return false;
  if (bitmap_mode && (o.a2 & 0x3FF) < 512) return false;
  o.y = o.a0 & 0xFF;
  if (o.y >= 160) o.y -= 256;
  o.x = o.a1 & 0x1FF;
  if (o.x >= 256) o.x -= 512;
  o.w = kObjWidth[shape][o.a1 >> 14];
  o.h = kObjHeight[shape][o.a1 >> 14];
  return true;
}

// Calls fn(screen_x, col, row) for each pixel of the object on `line` that lies
// inside the line and inside the object (flips and affine transform applied).
template <typename Fn>
inline void walk_obj_line(const ObjAttrs& o, const uint8_t* oam, int line, uint32_t width, Fn&& fn) {
  const int32_t w = static_cast<int32_t>(o.w), h = static_cast<int32_t>(o.h);
  if (!(o.a0 & 0x100)) {
    if (line < o.y || line >= o.y + h) return;
    int32_t row = line - o.y;
    if (o.a1 & 0x2000) row = h - 1 - row;
    const int32_t x0 = std::max(o.x, 0);
    const int32_t x1 = std::min(o.x + w, static_cast<int32_t>(width));
    for (int32_t sx = x0; sx < x1; ++sx) {
      int32_t col = sx - o.x;
      if (o.a1 & 0x1000) col = w - 1 - col;
      fn(static_cast<uint32_t>(sx), static_cast<uint32_t>(col), static_cast<uint32_t>(row));
    }
    return;
  }
  const bool dbl = o.a0 & 0x200;
  const int32_t bw = dbl ? w * 2 : w, bh = dbl ? h * 2 : h;
  if (line < o.y || line >= o.y + bh) return;
  const uint32_t g = (o.a1 >> 9) & 31;
  const int32_t pa = rd_i16(oam, 32 * g + 6), pb = rd_i16(oam, 32 * g + 14);
  const int32_t pc = rd_i16(oam, 32 * g + 22), pd = rd_i16(oam, 32 * g + 30);
  const int32_t dy = line - o.y - bh / 2;
  const int32_t i0 = std::max(0, -o.x);
  const int32_t i1 = std::min(bw, static_cast<int32_t>(width) - o.x);
  for (int32_t i = i0; i < i1; ++i) {
    const int32_t dx = i - bw / 2;
    const int32_t col = w / 2 + ((dy * pb + dx * pa) >> 8);
    const int32_t row = h / 2 + ((dy * pd + dx * pc) >> 8);
    if (col < 0 || col >= w || row < 0 || row >= h) continue;
    fn(static_cast<uint32_t>(o.x + i), static_cast<uint32_t>(col), static_cast<uint32_t>(row));
  }
}


inline void offer_into(LayerSample& t, LayerSample& s, uint16_t colour, int32_t key, uint8_t layer,
                       uint8_t first_target, uint8_t second_target) {
  if (key < t.key) {
    s = t;
    t = LayerSample{colour, key, layer, first_target, second_target, 1};
  } else if (key < s.key) {
    s = LayerSample{colour, key, layer, first_target, second_target, 1};
  }
}

inline LayerSample backdrop_sample(const uint8_t* io, const uint8_t* palette) {
  const uint16_t bldcnt = rd16(io, 0x50);
  return LayerSample{palette_colour(palette, 0), kBackdropKey, kLayerBackdrop,
                     static_cast<uint8_t>((bldcnt >> 5) & 1), static_cast<uint8_t>((bldcnt >> 13) & 1), 1};
}

constexpr LayerSample kEmptySample{0, kEmptyKey, kLayerBackdrop, 0, 0, 0};

// Where text background n reads line `line`.
struct TextLine {
  uint16_t cnt;
  uint32_t map_w;
  uint32_t y;     // map row in pixels
  uint32_t hofs;  // 0..511
  uint32_t char_base;
  uint32_t row_base;  // map entries of row y
  int32_t key;
  uint8_t bit, first, second;
};

inline TextLine text_line(int n, int line, const uint8_t* io) {
  TextLine t;
  t.cnt = rd16(io, 0x08 + 2 * n);
  const uint16_t bldcnt = rd16(io, 0x50);
  t.map_w = (t.cnt & 0x4000) ? 512 : 256;
  t.hofs = rd16(io, 0x10 + 4 * n) & 0x1FF;
  t.y = (static_cast<uint32_t>(line) + rd16(io, 0x12 + 4 * n)) & ((t.cnt & 0x8000) ? 511 : 255);
  t.char_base = ((t.cnt >> 2) & 3) * 0x4000;
  const uint32_t ty = t.y / 8;
  t.row_base = ((t.cnt >> 8) & 31) * 0x800 + (ty / 32) * (t.map_w / 256) * 0x800 + (ty % 32) * 64;
  t.key = (t.cnt & 3) * 256 + 128 + n;
  t.bit = static_cast<uint8_t>(1 << n);
  t.first = (bldcnt >> n) & 1;
  t.second = (bldcnt >> (8 + n)) & 1;
  return t;
}

// Text background columns x_begin..x_end-1, map x = (x + hofs) & (map width - 1);
// one map fetch per tile run.
template <bool kBpp8, class Sink>
void draw_text_runs(Sink& s, int n, const TextLine& t, uint32_t hofs, const uint8_t* vram, const uint8_t* palette,
                    uint32_t x_begin, uint32_t x_end) {
  const uint32_t map_w = t.map_w, y = t.y, char_base = t.char_base, row_base = t.row_base;
  const int32_t key = t.key;
  const uint8_t bit = t.bit, first = t.first, second = t.second;

  uint32_t sx = x_begin;
  while (sx < x_end) {
    const uint32_t mx = (sx + hofs) & (map_w - 1);
    const uint32_t run = std::min(8 - (mx & 7), x_end - sx);
    const uint32_t tx = mx / 8;
    const uint32_t entry_addr = row_base + (tx / 32) * 0x800 + (tx % 32) * 2;
    if (entry_addr + 1 >= kVramBytes) {
      sx += run;
      continue;
    }
    const uint16_t entry = rd16(vram, entry_addr);
    const uint32_t tile = entry & 0x3FF;
    const uint32_t row = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
    uint32_t idx[8];
    fetch_tile_row<kBpp8>(vram, char_base + tile * (kBpp8 ? 64 : 32) + row * (kBpp8 ? 8 : 4),
                          (entry >> 12) * 16u, idx);
    const uint32_t flip = (entry & 0x400) ? 7 : 0;
    for (uint32_t i = 0, c = mx & 7; i < run; ++i, ++sx, ++c) {
      const uint32_t index = idx[c ^ flip];
      if (!index || !(s.window(sx) & bit)) continue;
      s.offer(sx, palette_colour(palette, index), key, static_cast<uint8_t>(n), first, second);
    }
  }
}

// Text background n over columns x_begin..x_end-1 of a line whose column 0 is guest x -left.
template <class Sink>
void draw_text_bg(Sink& s, int n, int line, const uint8_t* io, const uint8_t* vram, const uint8_t* palette,
                  uint32_t x_begin, uint32_t x_end, uint32_t left) {
  const TextLine t = text_line(n, line, io);
  if (t.cnt & 0x80)
    draw_text_runs<true>(s, n, t, t.hofs - left, vram, palette, x_begin, x_end);
  else
    draw_text_runs<false>(s, n, t, t.hofs - left, vram, palette, x_begin, x_end);
}

// Red, green and blue of a colour at bits 0, 21 and 42, for blending all three
// in one 64-bit sum.
inline uint64_t spread_channels(uint16_t c) {
  return uint64_t{c & 31u} | uint64_t{(c >> 5) & 31u} << 21 | uint64_t{(c >> 10) & 31u} << 42;
}

// Bilinear mix of four colours with fractions fx, fy in 1/256.
inline uint16_t bilinear_colour(uint16_t c00, uint16_t c10, uint16_t c01, uint16_t c11, uint64_t fx, uint64_t fy) {
  constexpr uint64_t kRounding = 32768ull | 32768ull << 21 | 32768ull << 42;
  const uint64_t sum = (256 - fx) * (256 - fy) * spread_channels(c00) + fx * (256 - fy) * spread_channels(c10) +
                       (256 - fx) * fy * spread_channels(c01) + fx * fy * spread_channels(c11) + kRounding;
  return static_cast<uint16_t>(((sum >> 16) & 31) | ((sum >> 37) & 31) << 5 | ((sum >> 58) & 31) << 10);
}

// Affine background n on `line`, with column 0 at guest x -left. With
// kFilter, the four texels around the sample point (read through the map)
// blend bilinearly when all are opaque and, without wraparound, inside the
// plane; otherwise the nearest texel is used.
template <bool kFilter = false, class Sink>
void draw_affine_bg(Sink& s, int n, int line, const uint8_t* io, const uint8_t* vram, const uint8_t* palette,
                    uint32_t width, uint32_t left) {
  const uint16_t cnt = rd16(io, 0x08 + 2 * n);
  const uint16_t bldcnt = rd16(io, 0x50);
  const uint32_t param = n == 2 ? 0x20 : 0x30;
  const int32_t pa = rd_i16(io, param), pb = rd_i16(io, param + 2);
  const int32_t pc = rd_i16(io, param + 4), pd = rd_i16(io, param + 6);
  int32_t x = wrap_add(affine_start(rd32(io, param + 8), line, pb), -static_cast<int32_t>(left) * pa);
  int32_t y = wrap_add(affine_start(rd32(io, param + 12), line, pd), -static_cast<int32_t>(left) * pc);
  const int32_t size = 128 << (cnt >> 14);
  const bool wrap = cnt & 0x2000;
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800;
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000;
  const int32_t key = (cnt & 3) * 256 + 128 + n;
  const uint8_t bit = static_cast<uint8_t>(1 << n);
  const uint8_t first = (bldcnt >> n) & 1;
  const uint8_t second = (bldcnt >> (8 + n)) & 1;
  const uint32_t tiles_per_row = static_cast<uint32_t>(size) / 8;
  // Colour index of texel (px, py) inside the plane; 0 past the end of VRAM.
  auto texel = [&](int32_t px, int32_t py) -> uint32_t {
    const uint32_t map_addr = screen_base + static_cast<uint32_t>(py / 8) * tiles_per_row + px / 8;
    if (map_addr >= kVramBytes) return 0;
    const uint32_t a = char_base + vram[map_addr] * 64u + (py & 7) * 8 + (px & 7);
    return a < kVramBytes ? vram[a] : 0;
  };

  for (uint32_t sx = 0; sx < width; ++sx, x = wrap_add(x, pa), y = wrap_add(y, pc)) {
    if (!(s.window(sx) & bit)) continue;
    int32_t px = x >> 8, py = y >> 8;
    if (wrap) {
      px &= size - 1;
      py &= size - 1;
    } else if (x < 0 || y < 0 || px >= size || py >= size) {
      continue;
    }
    const uint32_t index = texel(px, py);
    if (!index) continue;
    uint16_t colour = palette_colour(palette, index);
    if constexpr (kFilter) {
      if (wrap || (px + 1 < size && py + 1 < size)) {
        const int32_t px1 = (px + 1) & (size - 1), py1 = (py + 1) & (size - 1);
        const uint32_t i10 = texel(px1, py), i01 = texel(px, py1), i11 = texel(px1, py1);
        if (i10 && i01 && i11)
          colour = bilinear_colour(colour, palette_colour(palette, i10), palette_colour(palette, i01),
                                   palette_colour(palette, i11), static_cast<uint32_t>(x) & 0xFF,
                                   static_cast<uint32_t>(y) & 0xFF);
      }
    }
    s.offer(sx, colour, key, static_cast<uint8_t>(n), first, second);
  }
}

template <class Sink>
void draw_bitmap_bg(Sink& s, int mode, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* palette, uint32_t width, uint32_t left) {
  const uint16_t cnt = rd16(io, 0x0C);
  const uint16_t bldcnt = rd16(io, 0x50);
  const int32_t pa = rd_i16(io, 0x20), pb = rd_i16(io, 0x22);
  const int32_t pc = rd_i16(io, 0x24), pd = rd_i16(io, 0x26);
  int32_t x = wrap_add(affine_start(rd32(io, 0x28), line, pb), -static_cast<int32_t>(left) * pa);
  int32_t y = wrap_add(affine_start(rd32(io, 0x2C), line, pd), -static_cast<int32_t>(left) * pc);
  const uint32_t base = (mode != 3 && (dispcnt & 0x10)) ? 0xA000 : 0;
  const int32_t bw = mode == 5 ? 160 : 240;
  const int32_t bh = mode == 5 ? 128 : 160;
  const int32_t key = (cnt & 3) * 256 + 130;
  const uint8_t first = (bldcnt >> 2) & 1;
  const uint8_t second = (bldcnt >> 10) & 1;

  for (uint32_t sx = 0; sx < width; ++sx, x = wrap_add(x, pa), y = wrap_add(y, pc)) {
    if (!(s.window(sx) & 0x04)) continue;
    if (x < 0 || y < 0) continue;
    const int32_t px = x >> 8, py = y >> 8;
    if (px >= bw || py >= bh) continue;
    uint16_t colour;
    if (mode == 4) {
      const uint32_t a = base + static_cast<uint32_t>(py * 240 + px);
      if (a >= kVramBytes) continue;
      const uint32_t index = vram[a];
      if (!index) continue;
      colour = palette_colour(palette, index);
    } else {
      const uint32_t a = base + static_cast<uint32_t>(py * bw + px) * 2;
      if (a + 1 >= kVramBytes) continue;
      colour = rd16(vram, a);
    }
    s.offer(sx, colour, key, 2, first, second);
  }
}

// The backgrounds of the video mode in DISPCNT, back to front; text(n) draws text background n.
template <class Sink, class TextFn>
void draw_backgrounds(Sink& s, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                      const uint8_t* palette, uint32_t width, uint32_t left, TextFn&& text) {
  const int mode = dispcnt & 7;
  auto on = [dispcnt](int n) { return (dispcnt >> (8 + n)) & 1; };
  switch (mode) {
    case 0:
      for (int n = 3; n >= 0; --n)
        if (on(n)) text(n);
      break;
    case 1:
      if (on(2)) draw_affine_bg(s, 2, line, io, vram, palette, width, left);
      for (int n = 1; n >= 0; --n)
        if (on(n)) text(n);
      break;
    case 2:
      if (on(3)) draw_affine_bg(s, 3, line, io, vram, palette, width, left);
      if (on(2)) draw_affine_bg(s, 2, line, io, vram, palette, width, left);
      break;
    case 3:
    case 4:
    case 5:
      if (on(2)) draw_bitmap_bg(s, mode, line, dispcnt, io, vram, palette, width, left);
      break;
    default:
      break;
  }
}

// Objects of `line` over columns x_lo..x_hi-1 (x_hi at most `width`), each
// object's guest x shifted right by `left`.
template <class Sink>
void draw_objects(Sink& s, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t x_lo, uint32_t x_hi, uint32_t left) {
  const uint32_t mode = dispcnt & 7;
  const bool bitmap_mode = mode >= 3 && mode <= 5;
  const bool one_dim = dispcnt & 0x40;
  const uint8_t second = (rd16(io, 0x50) >> 12) & 1;
  for (int i = 127; i >= 0; --i) {
    ObjAttrs o;
    if (!obj_usable(oam, static_cast<uint32_t>(i), bitmap_mode, o)) continue;
    const uint32_t obj_mode = (o.a0 >> 10) & 3;
    if (obj_mode >= 2) continue;
    o.x += static_cast<int32_t>(left);
    const uint32_t tile = o.a2 & 0x3FF;
    const bool bpp8 = o.a0 & 0x2000;
    const uint32_t bank = (o.a2 >> 12) * 16;
    const int32_t key = ((o.a2 >> 10) & 3) * 256 + i;
    const uint8_t semi = obj_mode == 1;
    const uint32_t tiles_per_row = o.w / 8;
    walk_obj_line(o, oam, line, x_hi, [&](uint32_t sx, uint32_t col, uint32_t row) {
      // draw_obj_pixel
      if (sx < x_lo || !(s.window(sx) & 0x10)) return;
      uint32_t index = obj_index(vram, kObjTileBase, one_dim, tile, tiles_per_row, bpp8, col, row);
      if (!index) return;
      if (!bpp8) index += bank;
      s.offer(sx, palette_colour(palette, 256 + index), key, kLayerObj, semi, second);
    });
  }
}

// Window bytes of `width` (at most 240) guest columns of `line`; obj_window_mask
// is scratch of `width` bytes, or, with obj_window_ready, already holds the
// object-window mask of the line.
inline void build_window_bytes(uint8_t* window_mask, uint8_t* obj_window_mask, int line, uint16_t dispcnt,
                               const uint8_t* io, const uint8_t* vram, const uint8_t* oam, uint32_t width,
                               uint32_t lines, bool obj_window_ready = false) {
  if (!(dispcnt & 0xE000)) {
    std::memset(window_mask, 63, width);
    return;
  }
  const uint8_t in0 = io[0x48] & 0x3F, in1 = io[0x49] & 0x3F;
  const uint8_t out = io[0x4A] & 0x3F, objw = io[0x4B] & 0x3F;
  if (dispcnt & 0x8000) {
    if (!obj_window_ready) build_obj_window_mask(obj_window_mask, line, dispcnt, vram, oam, width, lines);
    for (uint32_t x = 0; x < width; ++x) window_mask[x] = obj_window_mask[x] ? objw : out;
  } else {
    std::memset(window_mask, out, width);
  }
  // Window 1 first so that window 0 takes precedence where both cover.
  for (int w = 1; w >= 0; --w) {
    if (!(dispcnt & (0x2000 << w))) continue;
    const uint16_t v = rd16(io, 0x44 + 2 * w);
    const uint32_t y1 = v >> 8;
    uint32_t y2 = v & 0xFF;
    if (y2 > lines || y2 < y1) y2 = lines;
    if (line < 0 || static_cast<uint32_t>(line) < y1 || static_cast<uint32_t>(line) >= y2) continue;
    const uint16_t h = rd16(io, 0x40 + 2 * w);
    const uint32_t x1 = h >> 8;
    uint32_t x2 = h & 0xFF;
    // Edges never wrap: X2 below X1 runs to the right edge.
    if (x2 > width || x2 < x1) x2 = width;
    const uint8_t value = w == 0 ? in0 : in1;
    for (uint32_t x = x1; x < x2; ++x) window_mask[x] = value;
  }
}

// BLDCNT/BLDALPHA/BLDY of one line, ready for apply_colour_effects.
struct ColourEffects {
  uint32_t effect;
  uint32_t eva, evb, evy;
  bool light;
};

inline ColourEffects colour_effects(uint16_t bldcnt, uint16_t bldalpha, uint16_t bldy) {
  ColourEffects e;
  e.effect = (bldcnt >> 6) & 3;
  e.eva = std::min<uint32_t>(bldalpha & 31, 16);
  e.evb = std::min<uint32_t>((bldalpha >> 8) & 31, 16);
  e.evy = std::min<uint32_t>(bldy & 31, 16);
  e.light = (e.effect == 2 || e.effect == 3) && e.evy != 0;
  return e;
}

// The 15-bit colour of a pixel whose two front-most samples are t and b.
inline uint32_t apply_colour_effects(const LayerSample& t, const LayerSample& b, uint8_t window,
                                     const ColourEffects& e) {
  uint32_t colour = t.colour;
  if (t.first_target && (window & 0x20)) {
    const bool t_obj = t.layer == kLayerObj;
    if (b.valid && b.second_target && (e.effect == 1 || t_obj) && !(t_obj && b.layer == kLayerObj)) {
      // Green is blended with 6 bits: bit 15 is its low bit.
      const uint32_t tr = t.colour & 31, tg = ((t.colour >> 5) & 31) * 2 + (t.colour >> 15),
                     tb = (t.colour >> 10) & 31;
      const uint32_t br = b.colour & 31, bg = ((b.colour >> 5) & 31) * 2 + (b.colour >> 15),
                     bb = (b.colour >> 10) & 31;
      const uint32_t r = std::min<uint32_t>((tr * e.eva + br * e.evb + 8) >> 4, 31);
      const uint32_t g = std::min<uint32_t>((tg * e.eva + bg * e.evb + 8) >> 4, 63);
      const uint32_t bl = std::min<uint32_t>((tb * e.eva + bb * e.evb + 8) >> 4, 31);
      colour = r | (g >> 1) << 5 | bl << 10;
    } else if (e.light) {
      uint32_t r = t.colour & 31, g = ((t.colour >> 5) & 31) * 2 + (t.colour >> 15), bl = (t.colour >> 10) & 31;
      if (e.effect == 2) {
        r += ((31 - r) * e.evy + 8) >> 4;
        g += ((63 - g) * e.evy + 8) >> 4;
        bl += ((31 - bl) * e.evy + 8) >> 4;
      } else {
        r -= (r * e.evy + 7) >> 4;
        g -= (g * e.evy + 7) >> 4;
        bl -= (bl * e.evy + 7) >> 4;
      }
      colour = r | (g >> 1) << 5 | bl << 10;
    }
  }
  return colour;
}

inline void write_rgb(uint8_t* p, uint32_t colour) {
  p[0] = expand5(colour & 31);
  p[1] = expand5((colour >> 5) & 31);
  p[2] = expand5((colour >> 10) & 31);
}

}  // namespace gba::line_layers
