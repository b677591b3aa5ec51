/*
 * Composes one scanline of 3-byte pixels, either with margins around the 240-column picture or as
 * a plain line that may show a frame override. Both composers fill the window bytes, seed each
 * column with the backdrop, draw backgrounds and then objects, put late samples in front, and
 * finally blend the two front-most samples of each column. That order matters: drawing tests the
 * window bytes, and a front sample pushes back whatever is on top at that moment. The hooks are
 * globals read during each line, and the state of a line lives in one WideScratch on the stack.
 */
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
// Samples the hooks put in front of everything.
constexpr int32_t kFrontKey = -1;
// Hook answers for object positions are kept inside this range.
constexpr int kObjPositionLimit = 1 << 16;

// Working storage for one line. The wide composer builds centre_window for the picture and copies
// it into window_mask, whereas the plain composer fills window_mask directly and leaves the
// renderer null.
struct WideScratch {
  LayerSample top_layer[kWideMaxColumns];
  LayerSample second_layer[kWideMaxColumns];
  uint8_t window_mask[kWideMaxColumns];
  uint8_t centre_window[kPictureWidth];
  uint8_t obj_window_mask[kPictureWidth];
  LayerSample captured[kPictureWidth];  // background pixels a relocation keeps over the frame override
  GbaHiresRenderer* renderer = nullptr;
  // While a position remap is active, each sample carries its own window
  // bit 5 in first_target, so a pixel sampled elsewhere can use that
  // position's window byte.
  bool fold_effects = false;

  uint8_t window(uint32_t x) const { return window_mask[x]; }
  // offer_sample_wide
  void offer(uint32_t x, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target,
             uint8_t second_target) {
    // Once folded, the flag already includes the window's effect bit, so the final blend must not
    // test that bit again; compose_wide_line forces it on there.
    if (fold_effects) first_target = first_target && (window_mask[x] & 0x20);
    offer_folded(x, colour, key, layer, first_target, second_target);
  }
  // For callers that have already combined first_target with the right window byte, such as a
  // moved pixel in draw_text_pixels.
  void offer_folded(uint32_t x, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target,
                    uint8_t second_target) {
    offer_into(top_layer[x], second_layer[x], colour, key, layer, first_target, second_target);
    if (renderer) renderer->offer_span_sample(x, colour, key, layer, first_target, second_target);
  }
  // A sample in front of everything; the previous top moves behind it.
  void put_front(uint32_t x, const LayerSample& sample) {
    // This changes the normal row only. A caller that wants the sample in the high-resolution line
    // has to offer it to the renderer itself.
    second_layer[x] = top_layer[x];
    top_layer[x] = sample;
  }
};

// Window byte of guest (x, line) from windows 0 and 1 and WINOUT, without the
// object window; the same clamping as build_window_bytes.
uint8_t window_at_line(int x, int line, uint16_t dispcnt, const uint8_t* io) {
  // With no window enabled, all six bits are set: four backgrounds, objects and effects. If only
  // the object window is on, the code falls through to the outside byte.
  if (!(dispcnt & 0xE000)) return 63;
  // Window 0 is tried first and returns at once, so it wins where the two overlap.
  for (int w = 0; w < 2; ++w) {
    if (!(dispcnt & (0x2000 << w))) continue;
    const uint16_t v = rd16(io, 0x44 + 2 * w);
    const int y1 = v >> 8;
    int y2 = v & 0xFF;
    if (y2 > kPictureLines || y2 < y1) y2 = kPictureLines;
    if (line < y1 || line >= y2) continue;
    const uint16_t h = rd16(io, 0x40 + 2 * w);
    const int x1 = h >> 8;
    int x2 = h & 0xFF;
    if (x2 > kPictureWidth || x2 < x1) x2 = kPictureWidth;
    if (x >= x1 && x < x2) return io[0x48 + w] & 0x3F;
  }
  return io[0x4A] & 0x3F;
}

bool in_picture(int x, int line) {
  return x >= 0 && x < kPictureWidth && line >= 0 && line < kPictureLines;
}

// Text background pixels of columns x_begin..x_end-1 one at a time: the tile
// provider may replace map entries outside the picture, world fill ignores the
// window byte there, and the remap hooks move where the map is sampled.
void draw_text_pixels(WideScratch& s, int n, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                      const uint8_t* palette, uint32_t x_begin, uint32_t x_end, uint32_t left) {
  // The layout for the drawn line is computed once and reused unless a remap samples another line.
  const TextLine base = text_line(n, line, io);
  const ViewTileProvider provider = view_tile_provider;
  const bool world_fill = view_world_fill != 0;
  const BgPositionRemap position_remap = (bg_position_remap_mask >> n) & 1 ? bg_position_remap : nullptr;
  const BgColumnRemap column_remap = (bg_column_remap_mask >> n) & 1 ? bg_column_remap : nullptr;
  const bool bpp8 = base.cnt & 0x80;

  for (uint32_t c = x_begin; c < x_end; ++c) {
    const int gx = static_cast<int>(c) - static_cast<int>(left);
    int sx = gx, sl = line;
    bool moved = false;
    // Stays -1 while the drawn column's own window byte, or none at all, decides visibility.
    int remap_window = -1;  // window byte of the sampled position, when it decides
    if (position_remap) {
      int ox = gx, ol = line;
      const int answer = position_remap(n, gx, line, &ox, &ol);
      if (answer < 0) continue;
      if (answer > 0) {
        moved = true;
        sx = ox;
        sl = ol;
        // A source left of the picture gets the outside byte. One at column 240 or beyond leaves
        // this at -1, and since the pixel counts as moved, its window test is skipped altogether.
        if (ox < kPictureWidth) remap_window = window_at_line(ox, ol, dispcnt, io);
      }
    }
    // The column remap is consulted only if the position remap left the pixel alone. It receives
    // the view column, not the guest x: with left at 40, guest x -40 is column 0.
    if (!moved && column_remap) {
      int ox = gx;
      const int answer = column_remap(n, static_cast<int>(c), line, &ox);
      if (answer < 0) continue;
      if (answer > 0) {
        sx = ox;
        // A margin column that reads from inside the picture obeys the window at its source; a
        // column inside the picture keeps its own window byte.
        const bool margin_column = gx < 0 || gx >= kPictureWidth;
        if (margin_column && ox >= 0 && ox < kPictureWidth) remap_window = window_at_line(ox, line, dispcnt, io);
      }
    }
    // The order of these tests matters: a borrowed window byte overrides world fill, and world
    // fill looks at the drawn position, not the sampled one.
    if (remap_window >= 0) {
      if (!(remap_window & base.bit)) continue;
    } else if (!moved && !(!in_picture(gx, line) && world_fill) && !(s.window(c) & base.bit)) {
      continue;
    }

    const TextLine t = sl == line ? base : text_line(n, sl, io);
    // The mask wraps the coordinate, also for negative x, and relies on map_w being a power of
    // two: x -1 with no scroll on a 256-pixel map gives 255.
    const uint32_t mx = (static_cast<uint32_t>(sx) + t.hofs) & (t.map_w - 1);
    const uint32_t tx = mx / 8;
    // Each block of 32 tile columns takes 0x800 bytes with 2 bytes per entry, so tile column 33
    // lies 0x802 bytes past row_base.
    const uint32_t entry_addr = t.row_base + (tx / 32) * 0x800 + (tx % 32) * 2;
    const bool in_vram = entry_addr + 1 < kVramBytes;
    uint16_t entry = in_vram ? rd16(vram, entry_addr) : 0;
    // The provider is asked about the sampled position, so a margin pixel remapped into the
    // picture reads the map in VRAM instead.
    if (provider && !in_picture(sx, sl)) {
      uint16_t given = entry;
      const int answer = provider(n, sx, sl, &given);
      // Answer 1 works even when the map address is beyond VRAM, because the entry is supplied.
      // Answer 2 needs a readable VRAM entry, and anything else leaves the column transparent.
      if (answer == 1)
        entry = given;
      else if (answer != 2 || !in_vram)
        continue;
    } else if (!in_vram) {
      continue;
    }
    const uint32_t tile = entry & 0x3FF;
    const uint32_t row = (entry & 0x800) ? 7 - (t.y & 7) : (t.y & 7);
    const uint32_t col = (entry & 0x400) ? 7 - (mx & 7) : (mx & 7);
    uint32_t index;
    if (bpp8) {
      const uint32_t a = t.char_base + tile * 64 + row * 8 + col;
      index = a < kVramBytes ? vram[a] : 0;
    } else {
      // Two pixels share a byte, the left one in the low half. The palette bank is added only to a
      // non-zero index, or index 0 of bank 3 would become 48 and stop being transparent.
      const uint32_t a = t.char_base + tile * 32 + row * 4 + col / 2;
      index = a < kVramBytes ? ((col & 1) ? vram[a] >> 4 : vram[a] & 15) : 0;
      if (index) index += (entry >> 12) * 16u;
    }
    if (!index) continue;
    const uint16_t colour = palette_colour(palette, index);
    // A moved pixel takes its effect bit from the sampled position, so it bypasses the folding in
    // offer, which would apply the drawn column's bit as well.
    if (moved && remap_window >= 0)
      s.offer_folded(c, colour, t.key, static_cast<uint8_t>(n), t.first && (remap_window & 0x20), t.second);
    else
      s.offer(c, colour, t.key, static_cast<uint8_t>(n), t.first, t.second);
  }
}

bool text_remapped(int n) {
  return (bg_position_remap && ((bg_position_remap_mask >> n) & 1)) ||
         (bg_column_remap && ((bg_column_remap_mask >> n) & 1));
}

// Picks the cheapest path that honours the active hooks. Remaps can affect any column, so they
// force the per-pixel path across the whole line; without a provider, world fill or remap, one
// span call is enough.
void draw_text_wide(WideScratch& s, int n, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* palette, uint32_t width, uint32_t left) {
  if (text_remapped(n)) {
    draw_text_pixels(s, n, line, dispcnt, io, vram, palette, 0, width, left);
    return;
  }
  if (!view_tile_provider && !view_world_fill) {
    draw_text_bg(s, n, line, io, vram, palette, 0, width, left);
    return;
  }
  if (line < 0 || line >= kPictureLines) {
    draw_text_pixels(s, n, line, dispcnt, io, vram, palette, 0, width, left);
    return;
  }
  // Inside the picture neither the provider nor world fill has any effect, so the centre can use
  // the span routine and only the margins go pixel by pixel.
  const uint32_t centre_end = left + kPictureWidth;
  draw_text_pixels(s, n, line, dispcnt, io, vram, palette, 0, left, left);
  draw_text_bg(s, n, line, io, vram, palette, left, centre_end, left);
  draw_text_pixels(s, n, line, dispcnt, io, vram, palette, centre_end, width, left);
}

// Affine backgrounds of this line that affine_filter_decider wants filtered,
// as DISPCNT background bits.
uint16_t filtered_affine_bits(int line, uint16_t dispcnt) {
  if (!affine_filter_enabled || !affine_filter_decider) return 0;
  const int mode = dispcnt & 7;
  uint16_t bits = 0;
  for (int n = 2; n <= 3; ++n) {
    // Mode 2 has affine backgrounds 2 and 3, mode 1 only background 2. The decider is not asked
    // about a background that is switched off.
    const bool affine = mode == 2 || (mode == 1 && n == 2);
    if (affine && ((dispcnt >> (8 + n)) & 1) && affine_filter_decider(n, line)) bits |= 0x100 << n;
  }
  return bits;
}

// A plain object drawn at 1/256 scale m: drawn column i shows source column
// width * (2i + 1) / (2 * drawn width), and likewise for rows.
template <typename Fn>
void walk_scaled_obj_line(const ObjAttrs& o, int scale, int line, uint32_t width, Fn&& fn) {
  const int32_t w = static_cast<int32_t>(o.w), h = static_cast<int32_t>(o.h);
  // Sizes round to nearest and never reach 0. An object 8 wide at scale 128 is drawn 4 wide and
  // shows source columns 1, 3, 5 and 7.
  const int32_t dw = std::max(1, (scale * w + 128) / 256), dh = std::max(1, (scale * h + 128) / 256);
  if (line < o.y || line >= o.y + dh) return;
  const int32_t r = line - o.y;
  int32_t row = h * (2 * r + 1) / (2 * dh);
  // Flipping is applied to the source row after scaling, so the drawn area stays the same.
  if (o.a1 & 0x2000) row = h - 1 - row;
  // o.x already includes the left margin here, so clipping is against view columns.
  const int32_t x0 = std::max(o.x, 0);
  const int32_t x1 = std::min(o.x + dw, static_cast<int32_t>(width));
  for (int32_t sx = x0; sx < x1; ++sx) {
    int32_t col = w * (2 * (sx - o.x) + 1) / (2 * dw);
    if (o.a1 & 0x1000) col = w - 1 - col;
    fn(static_cast<uint32_t>(sx), static_cast<uint32_t>(col), static_cast<uint32_t>(row));
  }
}

// Hooks may answer with any int; bounding the value keeps later sums with the margin and the
// object size from overflowing.
int clamp_position(int v) {
  return std::clamp(v, -kObjPositionLimit, kObjPositionLimit);
}

// Objects of `line` as draw_objects, with the position hooks (wide composer
// only) and a valid obj_relocation applied to each object first. On a margin
// line only objects whose y obj_y_hook supplied are drawn.
template <class Sink>
void draw_objects_hooked(Sink& s, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                         const uint8_t* oam, const uint8_t* palette, uint32_t x_lo, uint32_t x_hi, uint32_t left,
                         bool position_hooks, bool margin_line, bool relocate) {
  const uint32_t mode = dispcnt & 7;
  const bool bitmap_mode = mode >= 3 && mode <= 5;
  const bool one_dim = dispcnt & 0x40;
  const uint8_t second = (rd16(io, 0x50) >> 12) & 1;
  const ObjYHook y_hook = position_hooks ? obj_y_hook : nullptr;
  const ObjXHook x_hook = position_hooks ? obj_x_hook : nullptr;
  const ObjXFallback x_fallback = position_hooks ? obj_x_fallback : nullptr;
  for (int i = 127; i >= 0; --i) {
    ObjAttrs o;
    if (!obj_usable(oam, static_cast<uint32_t>(i), bitmap_mode, o)) continue;
    const uint32_t obj_mode = (o.a0 >> 10) & 3;
    // Mode 2 objects shape the object window instead of showing pixels, and mode 3 is not a
    // drawable mode.
    if (obj_mode >= 2) continue;
    const uint32_t tile = o.a2 & 0x3FF;
    bool y_given = false;
    int v = o.y;
    if (y_hook && y_hook(i, o.a0, o.a1, o.a2, &v)) {
      o.y = clamp_position(v);
      y_given = true;
    }
    if (margin_line && !y_given) continue;
    v = o.x;
    // The fallback is asked only when the x hook is absent or declines, and it is given the
    // object's own x.
    if ((x_hook && x_hook(i, o.a0, o.a1, o.a2, &v)) || (x_fallback && x_fallback(o.x, &v))) o.x = clamp_position(v);
    int scale = 256;
    if (relocate) {
      // Relocation works in guest coordinates on the positions the hooks produced, so it has to
      // come after them and before the left margin is added.
      const ObjPlacement p = obj_relocate(o.x, o.y, static_cast<int>(o.w), static_cast<int>(o.h), tile,
                                          !(o.a0 & 0x100), i);
      if (p.hidden) continue;
      o.x = clamp_position(p.x);
      o.y = clamp_position(p.y);
      scale = p.scale;
    }
    o.x += static_cast<int32_t>(left);
    const bool bpp8 = o.a0 & 0x2000;
    const uint32_t bank = (o.a2 >> 12) * 16;
    // Priority counts first, then the OAM index, and a smaller key is nearer the front: priority 0
    // index 127 gives 127, priority 1 index 5 gives 261.
    const int32_t key = ((o.a2 >> 10) & 3) * 256 + i;
    const uint8_t semi = obj_mode == 1;
    const uint32_t tiles_per_row = o.w / 8;
    auto pixel = [&](uint32_t sx, uint32_t col, uint32_t row) {
      // The line walkers clip at the right limit only, so the left limit is tested here, together
      // with the window's object bit.
      if (sx < x_lo || !(s.window(sx) & 0x10)) return;
      uint32_t index = obj_index(vram, kObjTileBase, one_dim, tile, tiles_per_row, bpp8, col, row);
      // Transparency is tested before the bank is added, as index 0 is transparent in every bank.
      // Object colours start at palette entry 256.
      if (!index) return;
      if (!bpp8) index += bank;
      s.offer(sx, palette_colour(palette, 256 + index), key, kLayerObj, semi, second);
    };
    // obj_relocate gives affine objects a scale of 256, so the scaled walker, which ignores
    // rotation, meets plain objects only.
    if (scale == 256)
      walk_obj_line(o, oam, line, x_hi, pixel);
    else
      walk_scaled_obj_line(o, scale, line, x_hi, pixel);
  }
}

// Treats a null and an invalid descriptor alike. draw_line_objects tests this before relocating,
// which meets the precondition of obj_relocate.
const ObjRelocation* valid_relocation() {
  const ObjRelocation* r = obj_relocation;
  return r && obj_relocation_valid(*r) ? r : nullptr;
}

// Objects of a line of either composer.
template <class Sink>
void draw_line_objects(Sink& s, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, uint32_t x_lo, uint32_t x_hi, uint32_t left,
                       bool position_hooks, bool margin_line) {
  const bool relocate = valid_relocation() != nullptr;
  if (position_hooks || relocate)
    draw_objects_hooked(s, line, dispcnt, io, vram, oam, palette, x_lo, x_hi, left, position_hooks, margin_line,
                        relocate);
  else
    draw_objects(s, line, dispcnt, io, vram, oam, palette, x_lo, x_hi, left);
}

// 5-bit red, 6-bit green (bit 15 its low bit) and 5-bit blue of a colour.
struct Channels {
  uint32_t r, g, b;
};
Channels channels(uint16_t c) {
  // Green is widened to 6 bits, with bit 15 as the lowest: a 5-bit green of 31 with bit 15 set
  // gives 63.
  return {c & 31u, ((c >> 5) & 31u) * 2 + (c >> 15), (c >> 10) & 31u};
}

// Blends overlay_sprite's row for `line` over the front-most samples; column
// x + j of the sprite is view column left + x + j.
void apply_overlay_sprite(WideScratch& s, int line, uint32_t width, uint32_t left, uint16_t bldcnt) {
  const OverlaySprite* o = overlay_sprite;
  if (!o || frame_override || !overlay_sprite_valid(*o)) return;
  const int i = line - o->y;
  if (i < 0 || i >= o->h) return;
  for (int j = 0; j < o->w; ++j) {
    const int c = static_cast<int>(left) + o->x + j;
    if (c < 0 || c >= static_cast<int>(width)) continue;
    const uint8_t window = s.window_mask[c];
    // The sprite stands in for background 2: it obeys that layer's window bit here and uses its
    // two blend-target bits below.
    if (!(window & 0x04)) continue;
    const size_t at = static_cast<size_t>(i) * o->stride + static_cast<size_t>(j);
    const uint32_t a = o->alpha[at];
    // Level 0 leaves the column untouched and 16 replaces the colour completely; larger levels are
    // skipped.
    if (a == 0 || a > 16) continue;
    const Channels src = channels(o->colours[at]);
    const Channels dst = channels(s.top_layer[c].colour);
    // A weighted mean of two in-range channels stays in range.
    const uint32_t r = (src.r * a + dst.r * (16 - a) + 8) >> 4;
    // Adding 8 before the shift rounds to nearest: for a 5-bit channel, 31 over 0 at level 8 gives
    // (248 + 8) >> 4 = 16.
    const uint32_t g = (src.g * a + dst.g * (16 - a) + 8) >> 4;
    const uint32_t b = (src.b * a + dst.b * (16 - a) + 8) >> 4;
    const uint16_t colour = static_cast<uint16_t>(r | (g >> 1) << 5 | b << 10 | (g & 1) << 15);
    s.put_front(static_cast<uint32_t>(c),
                LayerSample{colour, kFrontKey, 2, static_cast<uint8_t>((window >> 5) & (bldcnt >> 2) & 1),
                            static_cast<uint8_t>((bldcnt >> 10) & 1), 1});
  }
}

// extra_pixel_source's records for `line`, drawn as object pixels outside the
// picture.
void draw_extra_pixels(WideScratch& s, int line, uint32_t width, uint32_t left, uint16_t bldcnt) {
  int x0 = 0, count = 0;
  const ExtraPixel* records = extra_pixel_source(line, &x0, &count);
  // An answer outside these limits is dropped whole, before a record is read.
  if (!records || count < 1 || count > static_cast<int>(kWideMaxColumns) || x0 < -1280 || x0 > 1280) return;
  const bool margin_line = line < 0 || line >= kPictureLines;
  const bool world_fill = view_world_fill != 0;
  const uint8_t second = (bldcnt >> 12) & 1;
  for (int i = 0; i < count; ++i) {
    const int gx = x0 + i;
    // On a picture line the records fill the margins only; on a margin line they may cover the
    // full width.
    if (!margin_line && gx >= 0 && gx < kPictureWidth) continue;
    const int c = gx + static_cast<int>(left);
    if (c < 0 || c >= static_cast<int>(width)) continue;
    const ExtraPixel& p = records[i];
    if (p.colour < 0 || p.priority > 3) continue;
    const uint8_t window = s.window_mask[c];
    if (!world_fill && !(window & 0x10)) continue;
    // The key has the same form as an object's, with order in place of the OAM index, so these
    // pixels sort among real objects. Semi-transparency is lost where the window turns effects
    // off.
    s.offer(static_cast<uint32_t>(c), static_cast<uint16_t>(p.colour), p.priority * 256 + (p.order & 0x7F),
            kLayerObj, static_cast<uint8_t>(p.semi_transparent && (window & 0x20)), second);
  }
}

void init_layers(WideScratch& s, const uint8_t* io, const uint8_t* palette, uint32_t width) {
  const LayerSample backdrop = backdrop_sample(io, palette);
  for (uint32_t x = 0; x < width; ++x) {
    s.top_layer[x] = backdrop;
    s.second_layer[x] = kEmptySample;
  }
  // The backdrop is stored directly and does not pass through offer, so its flag is folded here.
  // The window bytes and fold_effects must be set beforehand.
  if (s.fold_effects)
    for (uint32_t x = 0; x < width; ++x) s.top_layer[x].first_target &= (s.window_mask[x] >> 5) & 1;
}

bool position_remap_on_line(uint16_t dispcnt) {
  if (!bg_position_remap) return false;
  const int mode = dispcnt & 7;
  // Mode 0 has four text backgrounds, mode 1 has backgrounds 0 and 1, and the others have none.
  // Shifting DISPCNT by 8 lines its enable bits up with the mask.
  const uint32_t text = mode == 0 ? 0xF : mode == 1 ? 0x3 : 0;
  return (bg_position_remap_mask & text & (dispcnt >> 8)) != 0;
}

// Pixels of the text backgrounds in the relocation's capture mask whose map
// tile lies in the tile box, on the columns of the screen box; the front-most
// of them per column.
struct CaptureSink {
  const uint8_t* window_mask;
  LayerSample* captured;
  TextLine t;
  uint32_t tile_x0, tile_x1;

  uint8_t window(uint32_t x) const { return window_mask[x]; }
  void offer(uint32_t x, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target, uint8_t second_target) {
    // Recovers the map tile column from the screen column, wrapping as the drawing code does: x 10
    // with scroll 250 on a 256-pixel map is pixel 4, tile 0.
    const uint32_t tx = ((x + t.hofs) & (t.map_w - 1)) / 8;
    if (tx < tile_x0 || tx >= tile_x1 || key >= captured[x].key) return;
    captured[x] = LayerSample{colour, key, layer, first_target, second_target, 1};
  }
};

void capture_backgrounds(const ObjRelocation& r, LayerSample* captured, const uint8_t* window_mask, int line,
                         uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* palette,
                         uint32_t width) {
  // Clearing comes before the early return because the caller then reads the valid flag of each
  // column, even on lines outside the box.
  for (uint32_t x = 0; x < width; ++x) captured[x] = kEmptySample;
  if (!r.capture_enabled || line < r.capture_y || line >= r.capture_y + r.capture_h) return;
  const int mode = dispcnt & 7;
  const uint32_t text = mode == 0 ? 0xF : mode == 1 ? 0x3 : 0;
  const uint32_t x_begin = std::min<uint32_t>(r.capture_x, width);
  const uint32_t x_end = std::min<uint32_t>(r.capture_x + r.capture_w, width);
  for (int n = 0; n < 4; ++n) {
    if (!((r.capture_bgs & text & (dispcnt >> 8)) >> n & 1)) continue;
    CaptureSink sink{window_mask, captured, text_line(n, line, io), r.capture_tile_x,
                     uint32_t{r.capture_tile_x} + r.capture_tiles_w};
    // One screen line meets a single map tile row per background, so the whole background can be
    // skipped here.
    const uint32_t ty = sink.t.y / 8;
    if (ty < r.capture_tile_y || ty >= uint32_t{r.capture_tile_y} + r.capture_tiles_h) continue;
    draw_text_bg(sink, n, line, io, vram, palette, x_begin, x_end, 0);
  }
}

}  // namespace

void compose_wide_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top,
                       GbaHiresRenderer* renderer) {
  width = std::min(width, kWideMaxColumns);
  // Nothing is written when the full picture does not fit between the margins.
  if (left + kPictureWidth > width) return;
  const int view_row = line + static_cast<int>(top);
  if (view_row < 0) return;
  uint8_t* row = dest + static_cast<size_t>(view_row) * width * 3;
  const bool margin_line = line < 0 || line >= kPictureLines;
  // Lines above or below the picture are composed only with world fill and a tile provider, and
  // without pillarboxing; otherwise they are black.
  if (margin_line && !(view_world_fill && view_tile_provider && !view_pillarbox)) {
    std::memset(row, 0, size_t{width} * 3);
    return;
  }
  // Bit 7 of DISPCNT is forced blank, which shows white.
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
  // Without world fill the margins borrow the picture's window byte, which works only if all 240
  // columns agree. If they differ, no single byte fits and the margins are painted black at the
  // end.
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

  // Has to follow the window bytes and precede init_layers, which uses both.
  s.fold_effects = position_remap_on_line(dispcnt);
  init_layers(s, io, palette, width);

  const uint16_t filtered = filtered_affine_bits(line, dispcnt);
  // Filtered backgrounds are masked out of DISPCNT here so that they are not drawn twice; the loop
  // below draws them with filtering.
  draw_backgrounds(s, line, static_cast<uint16_t>(dispcnt & ~filtered), io, vram, palette, width, left,
                   [&](int n) { draw_text_wide(s, n, line, dispcnt, io, vram, palette, width, left); });
  for (int n = 2; n <= 3; ++n)
    if (filtered & (0x100 << n)) draw_affine_bg<true>(s, n, line, io, vram, palette, width, left);

  const bool position_hooks = obj_y_hook || obj_x_hook || obj_x_fallback;
  // On a margin line only obj_y_hook can place an object, so without it there is nothing to draw.
  if ((dispcnt & 0x1000) && (!margin_line || obj_y_hook)) {
    const uint32_t lo = view_obj_clip ? left : 0;
    const uint32_t hi = view_obj_clip ? left + kPictureWidth : width;
    draw_line_objects(s, line, dispcnt, io, vram, oam, palette, lo, hi, left, position_hooks, margin_line);
  }

  const uint16_t bldcnt = rd16(io, 0x50);
  apply_overlay_sprite(s, line, width, left, bldcnt);
  if (extra_pixel_source && (dispcnt & 0x1000) && !view_pillarbox) draw_extra_pixels(s, line, width, left, bldcnt);

  // Runs after the other layers so that its colour ends up in front. The sample is no blend
  // target, and put_front does not reach the renderer, hence the separate offer.
  if (const ColumnColourHook hook = column_colour_hook) {
    for (uint32_t x = 0; x < width; ++x) {
      uint16_t colour = 0;
      if (!hook(static_cast<int>(x) - static_cast<int>(left), line, &colour)) continue;
      colour &= 0x7FFF;
      s.put_front(x, LayerSample{colour, kFrontKey, 0, 0, 0, 1});
      if (renderer) renderer->offer_span_sample(x, colour, kFrontKey, 0, 0, 0);
    }
  }

  const ColourEffects fx = colour_effects(bldcnt, rd16(io, 0x52), rd16(io, 0x54));
  const bool any_bg = dispcnt & 0x0F00;
  const uint32_t centre_end = left + kPictureWidth;
  const uint8_t effects_window = s.fold_effects ? 0x20 : 0;
  for (uint32_t x = 0; x < width; ++x) {
    const bool margin = x < left || x >= centre_end;
    // Margins with no usable window byte go black even when no background is on; the pillarbox and
    // side switches need at least one enabled background.
    const bool black = (non_uniform && margin) ||
                       (any_bg && ((view_pillarbox && margin) || (view_left_black && x < left) ||
                                   (view_right_black && x >= centre_end)));
    uint8_t* p = row + x * 3;
    if (black) {
      p[0] = p[1] = p[2] = 0;
      if (renderer) renderer->mark_blank(x);
      continue;
    }
    write_rgb(p, apply_colour_effects(s.top_layer[x], s.second_layer[x], s.window_mask[x] | effects_window, fx));
  }
  // Comes last, once the renderer has received the window bytes, samples and blank columns of this
  // line.
  if (renderer) renderer->compose_hires_line();
}

void compose_line_with_view_hooks(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines) {
  if (line < 0 || static_cast<uint32_t>(line) >= lines) return;
  // Computed before width is clamped, because rows in dest are spaced by the caller's full width.
  uint8_t* row = dest + static_cast<size_t>(line) * width * 3;
  width = std::min<uint32_t>(width, kPictureWidth);
  if (dispcnt & 0x80) {
    std::memset(row, 0xFF, size_t{width} * 3);
    return;
  }

  WideScratch s;
  build_window_bytes(s.window_mask, s.obj_window_mask, line, dispcnt, io, vram, oam, width, lines);
  init_layers(s, io, palette, width);
  draw_backgrounds(s, line, dispcnt, io, vram, palette, width, 0,
                   [&](int n) { draw_text_bg(s, n, line, io, vram, palette, 0, width, 0); });
  // The position hooks are off here, but a valid obj_relocation still applies.
  if (dispcnt & 0x1000) draw_line_objects(s, line, dispcnt, io, vram, oam, palette, 0, width, 0, false, false);

  const uint16_t bldcnt = rd16(io, 0x50);
  const uint16_t* override_colours = frame_override;
  if (override_colours && line < kPictureLines) {
    const ObjRelocation* relocation = valid_relocation();
    LayerSample* captured = s.captured;
    if (relocation)
      capture_backgrounds(*relocation, captured, s.window_mask, line, dispcnt, io, vram, palette, width);
    const uint8_t second = (bldcnt >> 10) & 1;
    // The override replaces everything drawn so far, objects included, except in columns where a
    // captured background pixel is kept. Clearing the second layer stops the replaced layers from
    // blending in.
    for (uint32_t x = 0; x < width; ++x) {
      if (relocation && captured[x].valid) {
        s.top_layer[x] = captured[x];
      } else {
        // The override borrows the blend-target bits of background 2, and counts as a first target
        // only where the window allows effects.
        const uint8_t first = (s.window_mask[x] >> 5) & (bldcnt >> 2) & 1;
        s.top_layer[x] = LayerSample{override_colours[line * kPictureWidth + x], kFrontKey, 2, first, second, 1};
      }
      s.second_layer[x] = kEmptySample;
    }
  } else {
    apply_overlay_sprite(s, line, width, 0, bldcnt);
  }

  const ColourEffects fx = colour_effects(bldcnt, rd16(io, 0x52), rd16(io, 0x54));
  for (uint32_t x = 0; x < width; ++x)
    write_rgb(row + x * 3, apply_colour_effects(s.top_layer[x], s.second_layer[x], s.window_mask[x], fx));
}

}  // namespace gba
