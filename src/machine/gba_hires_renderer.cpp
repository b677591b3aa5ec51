/*
 * Draws affine backgrounds at several samples per guest pixel and merges them with the other
 * layers. After resize(), begin_line decodes the line's affine registers and clears the column
 * spans, the normal composition fills those spans, and compose_hires_line writes the finished
 * sub-rows. Rows that need no extra detail go through copy_row instead. Both paths mark their row
 * as done, and end_frame presents the picture only when every row was marked.
 */
#include "machine/gba_hires_renderer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gba {

using namespace line_layers;

namespace {

constexpr uint32_t kCharBlockBytes = 16384;
// Adds one half to each of three colour lanes that start at bits 0, 21 and 42 and carry 16
// fraction bits. A lane peaks at 31 * 65536 + 32768, which is below 2^21, so nothing carries into
// its neighbour.
constexpr uint64_t kWideRounding = 32768ull | 32768ull << 21 | 32768ull << 42;

// A 28-bit difference or sum of reference points, sign-extended.
int64_t sign28(int64_t v) { return affine_reference_value(static_cast<uint32_t>(v)); }

void reset_state(AffineLineState& s) { s = AffineLineState{}; }

}  // namespace

const char* hd_sampler_backend_name() { return "HLE (cached indexed affine surface)"; }

GbaHiresRenderer::GbaHiresRenderer(uint32_t f) {
  // The upper limit matters to compose_hires_line, whose per-plane offset arrays hold 16 entries.
  if (f < 2 || f > 16) throw std::invalid_argument("internal resolution must be from 1 through 16");
  factor = f;
}

void GbaHiresRenderer::resize(uint32_t w, uint32_t h) {
  if (w == width && h == height) return;
  if (w < 240 || w > 1280 || h < 160 || h > 864)
    throw std::invalid_argument("invalid high-resolution presentation dimensions");
  // Three bytes per output pixel: factor 4 at 240 x 160 needs 16 * 38400 * 3 = 1843200 bytes.
  const size_t big = size_t{factor} * factor * w * h * 3;
  // Everything a line may need is reserved here, so composing never allocates.
  for (AffineSurfaceCache& c : surface_cache) {
    c.map_copy.reserve(size_t{kMaxSurfaceSide / 8} * (kMaxSurfaceSide / 8));
    c.surface.reserve(size_t{kMaxSurfaceSide} * kMaxSurfaceSide);
  }
  top_span.resize(w, kEmptySample);
  second_span.resize(w, kEmptySample);
  column_window.resize(w);
  column_blank.resize(w);
  row_done.resize(h);
  work_surface.resize(big);
  presented_surface.resize(big);
  lowres_surface.resize(size_t{w} * h * 3);
  // The size is recorded only after the allocations have succeeded, so the early return above
  // cannot mistake a failed attempt for a finished one.
  width = w;
  height = h;
  invalidate();
}

// Also drops the cached surfaces and the presented picture, which begin_frame keeps.
void GbaHiresRenderer::invalidate() {
  presented_valid = 0;
  for (AffineSurfaceCache& c : surface_cache) c.key = -1;
  for (AffineLineState& s : previous_line) reset_state(s);
  std::fill(row_done.begin(), row_done.end(), 0);
  rows_done = 0;
}

void GbaHiresRenderer::begin_frame() {
  // Line history must not cross frames, or the first line could take its slope from the previous
  // picture.
  for (AffineLineState& s : previous_line) reset_state(s);
  std::fill(row_done.begin(), row_done.end(), 0);
  rows_done = 0;
}

// Returns true when at least one affine background of this line is to be drawn in high resolution.
// Each failed condition also clears the history, so the next line does not interpolate from a
// stale one.
bool GbaHiresRenderer::begin_line(int line, int32_t view_left, int32_t top, uint16_t dispcnt, const uint8_t* io,
                                  const uint8_t* line_vram, const uint8_t* line_palette, const HiresSupport& support,
                                  bool line_filter) {
  hires_layers = 0;
  for (AffineLineState& s : current_line) reset_state(s);
  if (!support || line < 0 || line > 159 || (dispcnt & 0x80) || width == 0) {
    for (AffineLineState& s : previous_line) reset_state(s);
    return false;
  }
  const uint32_t mode = dispcnt & 7;
  for (int n = 2; n <= 3; ++n) {
    AffineLineState& prev = previous_line[n - 2];
    const bool enabled = (dispcnt >> (8 + n)) & 1;
    // Mode 2 has two affine backgrounds, mode 1 only background 2.
    const bool affine_mode = mode == 2 || (mode == 1 && n == 2);
    if (!enabled || !affine_mode || !support(n, line)) {
      reset_state(prev);
      continue;
    }
    const uint32_t param = n == 2 ? 0x20 : 0x30;
    const int64_t pa = rd_i16(io, param), pb = rd_i16(io, param + 2);
    const int64_t pc = rd_i16(io, param + 4), pd = rd_i16(io, param + 6);
    AffineLineState& cur = current_line[n - 2];
    cur.active = 1;
    cur.control = rd16(io, 0x08 + 2 * static_cast<uint32_t>(n));
    cur.index = n - 2;
    cur.line = line;
    cur.x0 = sign28(affine_reference_value(rd32(io, param + 8)) + line * pb);
    cur.y0 = sign28(affine_reference_value(rd32(io, param + 12)) + line * pd);
    cur.pa = pa;
    cur.pc = pc;
    cur.dx_line = pb;
    cur.dy_line = pd;
    // If the line directly above used the same control value, the measured change between both
    // lines replaces pb and pd. Sub-rows then follow games that rewrite the registers on every
    // line; otherwise the register slope stands.
    if (prev.active && prev.line == line - 1 && prev.control == cur.control) {
      cur.dx_line = sign28(cur.x0 - prev.x0);
      cur.dy_line = sign28(cur.y0 - prev.y0);
      cur.dpa = pa - prev.pa;
      cur.dpc = pc - prev.pc;
    }
    // Stored only now, because the differences above need the old values.
    prev = cur;
    hires_layers |= 1u << n;
  }
  if (hires_layers == 0) return false;
  ++hires_lines;
  left = view_left;
  row = line + top;
  vram = line_vram;
  palette = line_palette;
  filter = line_filter ? 1 : 0;
  blend_control = rd16(io, 0x50);
  blend_alpha = rd16(io, 0x52);
  brightness = std::min<uint32_t>(rd16(io, 0x54) & 31, 16);
  const LayerSample backdrop = backdrop_sample(io, palette);
  std::fill(top_span.begin(), top_span.end(), backdrop);
  std::fill(second_span.begin(), second_span.end(), kEmptySample);
  // 63 sets all six window bits, so a column without a note_window call shows every layer with
  // effects allowed.
  std::fill(column_window.begin(), column_window.end(), 63);
  std::fill(column_blank.begin(), column_blank.end(), 0);
  return true;
}

// Keeps a flat image of the background, one palette index per texel, and redraws only tiles whose
// map entry or pixels have changed since the last call.
void GbaHiresRenderer::refresh_affine_surface(AffineSurfaceCache& cache, uint16_t control) {
  const uint32_t size = 128u << (control >> 14);
  const uint32_t n = size / 8;
  const uint8_t* map = vram + ((control >> 8) & 31) * 0x800u;
  const uint8_t* chars = vram + ((control >> 2) & 3) * kCharBlockBytes;
  // The mask keeps the size, map base and tile base bits. Priority and wrap do not alter the
  // image, so changing them causes no redraw.
  const int32_t key = control & 0xDF0C;
  const size_t map_bytes = size_t{n} * n;
  const bool same_key = cache.key == key;
  // The key is tested first because map_copy has the right length only when the size is unchanged.
  if (same_key && std::memcmp(cache.char_copy, chars, kCharBlockBytes) == 0 &&
      std::memcmp(cache.map_copy.data(), map, map_bytes) == 0)
    return;
  uint8_t changed[256];
  for (uint32_t t = 0; t < 256; ++t)
    changed[t] = !same_key || std::memcmp(cache.char_copy + t * 64, chars + t * 64, 64) != 0;
  // Within the capacity reserved by resize().
  cache.map_copy.resize(map_bytes);
  cache.surface.resize(size_t{size} * size);
  cache.size = static_cast<int32_t>(size);
  for (size_t i = 0; i < map_bytes; ++i) {
    const uint8_t t = map[i];
    if (same_key && cache.map_copy[i] == t && !changed[t]) continue;
    // For a 256-texel side n is 32, so map entry 33 is row 1, column 1 and starts at byte 8 * 256
    // + 8 = 2056.
    uint8_t* dst = cache.surface.data() + (i / n) * 8 * size + (i % n) * 8;
    const uint8_t* src = chars + t * 64u;
    for (uint32_t r = 0; r < 8; ++r) std::memcpy(dst + r * size, src + r * 8, 8);
  }
  // The copies are renewed after the redraw, which still compares against the old ones.
  std::memcpy(cache.char_copy, chars, kCharBlockBytes);
  std::memcpy(cache.map_copy.data(), map, map_bytes);
  cache.key = key;
}

void GbaHiresRenderer::mark_row(uint32_t r) {
  // A row counts once however often it is written, so rows_done equals height only when no row is
  // left out.
  if (r < height && !row_done[r]) {
    row_done[r] = 1;
    ++rows_done;
  }
}

void GbaHiresRenderer::compose_hires_line() {
  if (row < 0 || static_cast<uint32_t>(row) >= height) return;
  for (const AffineLineState& s : current_line)
    if (s.active) refresh_affine_surface(surface_cache[s.index], s.control);
  for (uint32_t i = 0; i < 256; ++i) {
    const uint16_t c = rd16(palette, i * 2);
    palette_copy[i] = c;
    // Spreads the three 5-bit channels 21 bits apart so that one multiplication weights them all.
    palette_wide[i] = uint64_t{c & 31u} | uint64_t{(c >> 5) & 31u} << 21 | uint64_t{(c >> 10) & 31u} << 42;
  }
  const ColourEffects fx = colour_effects(blend_control, blend_alpha, static_cast<uint16_t>(brightness));
  const int64_t f = factor;
  const size_t out_stride = size_t{factor} * width * 3;

  struct Plane {
    bool active;
    uint8_t bit;
    int64_t pa, pc, x, y;
    int64_t sx[16], sy[16];
    const uint8_t* surface;
    int64_t size;
    bool wrap;
    int32_t key;
    uint8_t first, second;
  } planes[2] = {};  // an inactive plane still advances along the row

  for (int64_t k = 0; k < f; ++k) {
    for (int b = 0; b < 2; ++b) {
      const AffineLineState& s = current_line[b];
      Plane& p = planes[b];
      p.active = s.active;
      if (!p.active) continue;
      const int n = b + 2;
      p.bit = static_cast<uint8_t>(1 << n);
      p.pa = s.pa + k * s.dpa / f;
      p.pc = s.pc + k * s.dpc / f;
      // Moves the start back by the view's left margin, so that column left falls on guest column
      // 0. With a margin of 40 and pa of 256 that is 10240 units.
      p.x = k * s.dx_line / f + s.x0 - left * p.pa;
      p.y = k * s.dy_line / f + s.y0 - left * p.pc;
      for (int64_t j = 0; j < f; ++j) {
        // Offsets inside one guest pixel: factor 4 and pa 256 give 0, 64, 128 and 192. The base
        // position advances by the full pa, so rounding does not build up along the row.
        p.sx[j] = j * p.pa / f;
        p.sy[j] = j * p.pc / f;
      }
      const AffineSurfaceCache& cache = surface_cache[b];
      p.surface = cache.surface.data();
      p.size = cache.size;
      p.wrap = s.control & 0x2000;
      // Priority dominates the key and the background number separates equal priorities.
      p.key = (s.control & 3) * 256 + 128 + n;
      p.first = (blend_control >> n) & 1;
      p.second = (blend_control >> (8 + n)) & 1;
    }
    uint8_t* out = work_surface.data() + (size_t{factor} * static_cast<uint32_t>(row) + static_cast<size_t>(k)) *
                                             out_stride;
    for (uint32_t c = 0; c < width; ++c) {
      const uint8_t window = column_window[c];
      for (int64_t j = 0; j < f; ++j, out += 3) {
        if (column_blank[c]) {
          out[0] = out[1] = out[2] = 0;
          continue;
        }
        LayerSample top = top_span[c];
        LayerSample second = second_span[c];
        for (int b = 0; b < 2; ++b) {
          const Plane& p = planes[b];
          if (!p.active || !(window & p.bit)) continue;
          ++samples;
          const int64_t x = p.x + p.sx[j], y = p.y + p.sy[j];
          int64_t tx = x >> 8, ty = y >> 8;
          const int64_t mask = p.size - 1;
          if (p.wrap) {
            // The side is a power of two, so the mask wraps negative coordinates correctly too.
            tx &= mask;
            ty &= mask;
          } else if (x < 0 || y < 0 || tx >= p.size || ty >= p.size) {
            continue;
          }
          const uint8_t* texel = p.surface + ty * p.size + tx;
          const uint32_t index = *texel;
          // Index 0 is transparent and leaves the layers below visible.
          if (!index) continue;
          uint16_t colour = palette_copy[index];
          if (filter) {
            const bool edge = !p.wrap && (tx + 1 >= p.size || ty + 1 >= p.size);
            if (!edge) {
              const int64_t tx1 = (tx + 1) & mask, ty1 = (ty + 1) & mask;
              const uint32_t i10 = p.surface[ty * p.size + tx1];
              const uint32_t i01 = p.surface[ty1 * p.size + tx];
              const uint32_t i11 = p.surface[ty1 * p.size + tx1];
              // Blending needs four opaque texels. Beside a transparent one, or at the edge of a
              // background that does not wrap, the nearest colour is kept so that colour 0 cannot
              // bleed in.
              if (i10 && i01 && i11) {
                const uint64_t fx8 = static_cast<uint64_t>(x & 0xFF), fy8 = static_cast<uint64_t>(y & 0xFF);
                // The four weights add up to 65536. Halfway between channel values 10 and 21 the
                // lane holds 15.5 plus the rounding half, which gives 16.
                const uint64_t sum = (256 - fx8) * (256 - fy8) * palette_wide[index] +
                                     fx8 * (256 - fy8) * palette_wide[i10] + (256 - fx8) * fy8 * palette_wide[i01] +
                                     fx8 * fy8 * palette_wide[i11] + kWideRounding;
                colour = static_cast<uint16_t>(((sum >> 16) & 31) | ((sum >> 37) & 31) << 5 |
                                               ((sum >> 58) & 31) << 10);
              }
            }
          }
          offer_into(top, second, colour, p.key, static_cast<uint8_t>(b + 2),
                     static_cast<uint8_t>((window >> 5) & p.first), p.second);
        }
        write_rgb(out, apply_colour_effects(top, second, window, fx));
      }
      // The planes advance for blank columns as well, which keeps the columns after them aligned.
      for (Plane& p : planes) {
        p.x += p.pa;
        p.y += p.pc;
      }
    }
  }
  mark_row(static_cast<uint32_t>(row));
}

// Widens each pixel factor times into the first sub-row, then copies that sub-row to the others.
void GbaHiresRenderer::copy_row(uint32_t r, const uint8_t* rgb) {
  if (r >= height) return;
  const size_t out_stride = size_t{factor} * width * 3;
  uint8_t* first = work_surface.data() + size_t{factor} * r * out_stride;
  uint8_t* out = first;
  for (uint32_t x = 0; x < width; ++x, rgb += 3)
    for (uint32_t j = 0; j < factor; ++j, out += 3) {
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
    }
  for (uint32_t k = 1; k < factor; ++k) std::memcpy(first + k * out_stride, first, out_stride);
  mark_row(r);
}

void GbaHiresRenderer::end_frame() {
  if (height != 0 && rows_done == height) {
    // The finished frame becomes the presented one; every row of the next is
    // written again before it is published.
    work_surface.swap(presented_surface);
    ++presented_frames;
    presented_valid = 1;
  } else {
    // An incomplete frame is not published, and no older picture stays valid in its place.
    presented_valid = 0;
  }
}

}  // namespace gba
