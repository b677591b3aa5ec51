#include "machine/scanline_renderer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "machine/line_layers.h"
#include "machine/view_hooks.h"
#include "machine/wide_line_composer.h"

namespace gba {

using namespace line_layers;

static_assert(std::endian::native == std::endian::little, "tile rows are read as little-endian words");

namespace {

constexpr uint32_t kMaxWidth = 240;

// One candidate layer of a pixel in 31 bits, ordered so that the smaller value
// is in front: key (10 bits) | layer (3) | first target | second target |
// colour (16). Keys of the line stay below 0x3FE; the backdrop and the empty
// second place sit behind every layer, and kNone (no sample) behind those.
using Packed = int32_t;
constexpr uint32_t kKeyShift = 21;
constexpr uint32_t kLayerShift = 18;
constexpr int32_t kFirstBit = 1 << 17;
constexpr int32_t kSecondBit = 1 << 16;
constexpr uint32_t kBackdropPackedKey = 0x3FE;
constexpr uint32_t kEmptyPackedKey = 0x3FF;
constexpr Packed kEmptyPacked = static_cast<Packed>(kEmptyPackedKey << kKeyShift | uint32_t{kLayerBackdrop} << kLayerShift);
constexpr Packed kNone = 0x7FFFFFFF;

constexpr Packed pack(uint32_t key, uint32_t layer, uint32_t first, uint32_t second, uint32_t colour) {
  return static_cast<Packed>(key << kKeyShift | layer << kLayerShift | (first ? kFirstBit : 0) |
                             (second ? kSecondBit : 0) | colour);
}

using i32x4 = int32_t __attribute__((vector_size(16)));
using i16x8 = int16_t __attribute__((vector_size(16)));
using u8x8 = uint8_t __attribute__((vector_size(8)));
using u64x2 = uint64_t __attribute__((vector_size(16)));
using u16x4 = uint16_t __attribute__((vector_size(8)));

template <class V, class T>
inline V vload(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V, class T>
inline void vstore(T* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V>
inline V vselect(V mask, V a, V b) {
  return (a & mask) | (b & ~mask);
}

inline i16x8 splat16(int v) {
  const auto h = static_cast<int16_t>(v);
  return i16x8{h, h, h, h, h, h, h, h};
}

inline uint16_t pal16(const uint8_t* palette, uint32_t entry) {
  uint16_t v;
  std::memcpy(&v, palette + entry * 2, 2);
  return v;
}

// A 4 bpp tile row with the pixel order reversed.
inline uint32_t reverse_row4(uint32_t bits) {
  return __builtin_bswap32(((bits >> 4) & 0x0F0F0F0Fu) | ((bits & 0x0F0F0F0Fu) << 4));
}

// Runs of columns [begin, end) whose window byte enables one layer.
struct Spans {
  uint8_t count = 0;
  uint8_t begin[kMaxWidth / 2 + 1];
  uint8_t end[kMaxWidth / 2 + 1];
};

// The two front-most places of every column. A background writes its opaque
// pixels into `cand` (kNone elsewhere) and merges them in four columns at a
// time, leaving cand all kNone again; objects offer pixel by pixel. Until the
// first layer draws (prepare), every column holds the backdrop alone and the
// three arrays are not filled.
struct Line {
  alignas(16) Packed top[kMaxWidth];
  alignas(16) Packed second[kMaxWidth];
  alignas(16) Packed cand[kMaxWidth + 8];  // a tile row may spill 7 columns
  alignas(16) uint8_t window[kMaxWidth];  // with windows, or once write_row needs them
  uint8_t obj_window[kMaxWidth];
  uint32_t width;
  bool windows;  // some window is enabled; else every byte is 63
  bool ready = false;  // top, second and cand are filled
  // No colour effect reads the second places: layers from here on keep top
  // alone, and second may be stale.
  bool top_only = false;
  Packed backdrop;
  uint32_t runs;  // with windows: runs of equal window bytes
  uint8_t run_begin[kMaxWidth + 1];
  uint8_t run_value[kMaxWidth];

  // Backdrop in front, the empty second place, no candidate.
  void prepare() {
    if (ready) return;
    ready = true;
    const i32x4 backdrop4 = {backdrop, backdrop, backdrop, backdrop};
    const i32x4 empty4 = {kEmptyPacked, kEmptyPacked, kEmptyPacked, kEmptyPacked};
    const i32x4 none4 = {kNone, kNone, kNone, kNone};
    for (uint32_t x = 0; x < kMaxWidth; x += 4) {
      vstore(top + x, backdrop4);
      vstore(cand + x, none4);
    }
    if (!top_only)
      for (uint32_t x = 0; x < kMaxWidth; x += 4) vstore(second + x, empty4);
    vstore(cand + kMaxWidth, none4);
    vstore(cand + kMaxWidth + 4, none4);
  }

  // offer_sample of one column.
  void offer(uint32_t x, Packed v) {
    const Packed t = top[x];
    top[x] = std::min(v, t);
    second[x] = std::min(std::max(v, t), second[x]);
  }

  // offer_sample for columns [a, b) from cand, four at a time.
  void merge(uint32_t a, uint32_t b) {
    a &= ~3u;
    b = std::min((b + 3) & ~3u, kMaxWidth);
    const i32x4 none = {kNone, kNone, kNone, kNone};
    if (top_only) {
      for (size_t x = a; x < b; x += 4) {
        const i32x4 v = vload<i32x4>(cand + x), t = vload<i32x4>(top + x);
        vstore(top + x, vselect(v < t, v, t));
        vstore(cand + x, none);
      }
      return;
    }
    for (size_t x = a; x < b; x += 4) {
      const i32x4 v = vload<i32x4>(cand + x), t = vload<i32x4>(top + x), s = vload<i32x4>(second + x);
      const i32x4 front = v < t;
      vstore(top + x, vselect(front, v, t));
      const i32x4 behind = vselect(front, t, v);
      vstore(second + x, vselect(behind < s, behind, s));
      vstore(cand + x, none);
    }
  }

  void spans(uint8_t bit, Spans& out) const {
    out.count = 0;
    if (!windows) {
      out.begin[0] = 0;
      out.end[0] = static_cast<uint8_t>(width);
      out.count = width ? 1 : 0;
      return;
    }
    for (uint32_t r = 0; r < runs; ++r) {
      if (!(run_value[r] & bit)) continue;
      if (out.count && out.end[out.count - 1] == run_begin[r]) {
        out.end[out.count - 1] = run_begin[r + 1];
        continue;
      }
      out.begin[out.count] = run_begin[r];
      out.end[out.count] = run_begin[r + 1];
      ++out.count;
    }
  }

  // The window bytes as runs of equal bytes, for spans().
  void find_runs() {
    runs = 0;
    for (uint32_t x = 0; x < width;) {
      const uint8_t v = window[x];
      run_begin[runs] = static_cast<uint8_t>(x);
      run_value[runs] = v;
      ++runs;
      while (++x < width && window[x] == v) {
      }
    }
    run_begin[runs] = static_cast<uint8_t>(width);
  }

  // Whether a sample with `key` may still reach a column of the spans: it
  // needs a second place (with top_only the top) holding something behind it.
  // Columns next to the spans may be looked at too, which only makes the
  // answer yes more often.
  bool open_for(uint32_t key, const Spans& sp) const {
    // Before any layer, every second place is empty, behind every key.
    if (!ready) return sp.count != 0;
    const int32_t limit = static_cast<int32_t>(key << kKeyShift) - 1;
    const i32x4 limit4 = {limit, limit, limit, limit};
    const Packed* second = top_only ? top : this->second;
    for (uint32_t i = 0; i < sp.count; ++i) {
      // Sixteen columns at a time, clamped to the line's end.
      const uint32_t b = std::min((sp.end[i] + 3u) & ~3u, kMaxWidth);
      for (uint32_t x = sp.begin[i] & ~3u; x < b; x += 16) {
        const uint32_t x0 = std::min(x, kMaxWidth - 16);
        const i32x4 any = (vload<i32x4>(second + x0) > limit4) | (vload<i32x4>(second + x0 + 4) > limit4) |
                          (vload<i32x4>(second + x0 + 8) > limit4) | (vload<i32x4>(second + x0 + 12) > limit4);
        const u64x2 q = reinterpret_cast<u64x2>(any);
        if (q[0] | q[1]) return true;
      }
    }
    return false;
  }
};

// The samples of `count` (a multiple of 4) palette colours for one layer,
// index 0 giving kNone.
void fill_samples(Packed* out, uint32_t count, Packed base, const uint8_t* colours) {
  const i32x4 base4 = {base, base, base, base};
  for (uint32_t i = 0; i < count; i += 4)
    vstore(out + i, __builtin_convertvector(vload<u16x4>(colours + i * 2), i32x4) | base4);
  out[0] = kNone;
}

// The two samples of each byte of a 4 bpp tile row for every palette bank,
// without the layer's bits (the caller ORs them on: kNone keeps its value).
// A bank is checked against the palette when a line first uses it.
struct BankPairs {
  ObjectLineBins& cache;
  uint32_t checked = 0;

  const uint64_t* bank(uint32_t b, const uint8_t* palette) {
    if (!((checked >> b) & 1)) {
      checked |= 1u << b;
      const uint8_t* colours = palette + b * 32;
      if (!((cache.pairs_built >> b) & 1) || std::memcmp(cache.bank_colours[b], colours, 32) != 0) build(b, colours);
    }
    return cache.pairs[b];
  }

  void build(uint32_t b, const uint8_t* colours) {
    std::memcpy(cache.bank_colours[b], colours, 32);
    cache.pairs_built = static_cast<uint16_t>(cache.pairs_built | 1u << b);
    uint64_t one[16];
    one[0] = static_cast<uint32_t>(kNone);
    for (uint32_t i = 1; i < 16; ++i) one[i] = pal16(colours, i);
    uint64_t* out = cache.pairs[b];
    for (uint32_t hi = 0; hi < 16; ++hi) {
      const uint64_t h = one[hi] << 32;
      for (uint32_t lo = 0; lo < 16; ++lo) out[hi * 16 + lo] = one[lo] | h;
    }
  }
};

// The samples of one text background: the 4 bpp pairs of its banks, and for
// 8 bpp all 256 colours, filled when the first tile row is drawn.
struct TextSamples {
  TextSamples(Packed layer_base, ObjectLineBins& cache)
      : base(layer_base), base2(static_cast<uint32_t>(layer_base) * 0x100000001ull), pairs{cache} {}
  Packed base;
  uint64_t base2;  // base in both halves, for the pairs
  BankPairs pairs;
  bool filled = false;
  Packed all[256];
};

// Draws columns [x_begin, x_end) into cand and returns the first column
// written, x_end when every tile row is transparent.
template <bool kBpp8>
uint32_t text_runs(Line& s, TextSamples& ts, const TextLine& t, const uint8_t* vram, const uint8_t* palette,
                   uint32_t x_begin, uint32_t x_end) {
  const uint32_t map_mask = t.map_w - 1, y = t.y, char_base = t.char_base, row_base = t.row_base;
  const uint32_t hofs = t.hofs;
  constexpr uint32_t kTileBytes = kBpp8 ? 64 : 32;
  constexpr uint32_t kRowBytes = kBpp8 ? 8 : 4;
  auto entry_address = [&](uint32_t tx) { return row_base + (tx / 32) * 0x800 + (tx % 32) * 2; };
  auto row_address = [&](uint16_t entry) {
    const uint32_t row = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
    return char_base + (entry & 0x3FFu) * kTileBytes + row * kRowBytes;
  };

  // Map entries stay inside VRAM: screen base at most 0xF800, three more
  // blocks of a 512 x 512 map, 32 rows of 32 entries; four read at once too.
  static_assert(0xF800 + 3 * 0x800 + 0x800 <= kVramBytes);

  // Transparent tile rows first, without writing. A map entry equal to the
  // last transparent one is transparent too; four such entries are skipped at
  // once.
  const uint32_t tx_mask = map_mask / 8;
  uint32_t tx = ((x_begin + hofs) & map_mask) / 8;
  uint32_t sx = x_begin;
  uint32_t next = x_begin + 8 - ((x_begin + hofs) & 7);  // where the next tile starts
  uint32_t clear_entry = 0x10000;  // none yet
  uint64_t clear4 = 0;
  uint16_t entry;
  uint32_t row_addr;
  for (;;) {
    std::memcpy(&entry, vram + entry_address(tx), 2);
    if (entry != clear_entry) {
      row_addr = row_address(entry);
      if (row_addr + kRowBytes > kVramBytes) break;
      uint64_t bits = 0;
      std::memcpy(&bits, vram + row_addr, kRowBytes);
      if (bits) break;
      clear_entry = entry;
      clear4 = entry * 0x0001000100010001ull;
    }
    for (;;) {
      if (next >= x_end) return x_end;
      sx = next;
      next += 8;
      tx = (tx + 1) & tx_mask;
      if (tx & 3) break;
      uint64_t four;
      std::memcpy(&four, vram + entry_address(tx), 8);
      if (four != clear4) break;
      next = sx + 32;
      tx = (tx + 3) & tx_mask;
    }
  }
  const uint32_t lo = sx;
  s.prepare();
  if constexpr (kBpp8) {
    if (!ts.filled) {
      ts.filled = true;
      fill_samples(ts.all, 256, ts.base, palette);
    }
  }
  const Packed* samples = ts.all;
  Packed* cand = s.cand;
  // From the tile row found above.
  uint32_t c0 = (sx + hofs) & 7;
  for (;;) {
    const uint32_t run = std::min(8 - c0, x_end - sx);
    if (row_addr + kRowBytes <= kVramBytes) {
      // Transparent tile rows cost one load; a flipped row is reversed once,
      // without a branch.
      if constexpr (kBpp8) {
        uint64_t bits;
        std::memcpy(&bits, vram + row_addr, 8);
        if (bits) {
          const uint64_t flip = uint64_t{0} - ((entry >> 10) & 1u);
          bits = (__builtin_bswap64(bits) & flip) | (bits & ~flip);
          bits >>= 8 * c0;
#pragma GCC unroll 8
          for (uint32_t i = 0; i < 8; ++i, bits >>= 8) cand[sx + i] = samples[bits & 0xFF];
        }
      } else {
        uint32_t bits;
        std::memcpy(&bits, vram + row_addr, 4);
        if (bits) {
          const uint32_t flip = 0u - ((entry >> 10) & 1u);
          bits = (reverse_row4(bits) & flip) | (bits & ~flip);
          bits >>= 4 * c0;
          const uint64_t* pairs = ts.pairs.bank(entry >> 12, palette);
#pragma GCC unroll 4
          for (uint32_t i = 0; i < 4; ++i, bits >>= 8) {
            const uint64_t two = pairs[bits & 0xFF] | ts.base2;
            std::memcpy(cand + sx + 2 * i, &two, 8);
          }
        }
      }
    } else {
      uint32_t idx[8];
      fetch_tile_row<kBpp8>(vram, row_addr, (entry >> 12) * 16u, idx);
      const uint32_t flip = (entry & 0x400) ? 7 : 0;
      for (uint32_t i = 0; i < run; ++i) {
        const uint32_t index = idx[(c0 + i) ^ flip];
        if (index) cand[sx + i] = ts.base | palette_colour(palette, index);
      }
    }
    sx += run;
    if (sx >= x_end) break;
    const uint32_t mx = (sx + hofs) & map_mask;
    c0 = mx & 7;
    std::memcpy(&entry, vram + entry_address(mx / 8), 2);
    row_addr = row_address(entry);
  }
  // Runs write whole tile rows; what spilled past the span goes back to kNone.
  for (uint32_t x = x_end; x < x_end + 8; ++x) cand[x] = kNone;
  return lo;
}

// Whether every map entry of the row the line reads is one and the same, and
// its tile row transparent: the background then draws nothing on the line,
// wherever it is enabled.
__attribute__((always_inline)) inline bool text_row_clear(const TextLine& t, const uint8_t* vram) {
  const bool bpp8 = t.cnt & 0x80;
  uint16_t entry;
  std::memcpy(&entry, vram + t.row_base, 2);
  const uint32_t row = (entry & 0x800) ? 7 - (t.y & 7) : (t.y & 7);
  const uint32_t row_addr = t.char_base + (entry & 0x3FFu) * (bpp8 ? 64 : 32) + row * (bpp8 ? 8 : 4);
  if (row_addr + 8 > kVramBytes) return false;
  uint64_t bits;
  std::memcpy(&bits, vram + row_addr, 8);
  if (!bpp8) bits &= 0xFFFFFFFFu;
  if (bits) return false;
  // 32 entries a screen block, two blocks side by side for a 512-column map.
  const i16x8 e = splat16(static_cast<int16_t>(entry));
  i16x8 same = splat16(-1);
  for (uint32_t b = 0; b < t.map_w / 256; ++b) {
    const uint8_t* p = vram + t.row_base + b * 0x800;
    same &= (vload<i16x8>(p) == e) & (vload<i16x8>(p + 16) == e) & (vload<i16x8>(p + 32) == e) &
            (vload<i16x8>(p + 48) == e);
  }
  const u64x2 q = reinterpret_cast<u64x2>(same);
  return (q[0] & q[1]) == ~uint64_t{0};
}

// Whether no background of the mode draws on `line`: every one enabled is a
// text background whose map row is clear.
bool backgrounds_clear(int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram) {
  // Per mode: the text backgrounds, then the others (bits of DISPCNT >> 8).
  constexpr uint8_t kText[8] = {0xF, 0x3, 0, 0, 0, 0, 0, 0};
  constexpr uint8_t kOther[8] = {0, 0x4, 0xC, 0x4, 0x4, 0x4, 0, 0};
  const uint32_t mode = dispcnt & 7, on = (dispcnt >> 8) & 0xF;
  if (on & kOther[mode]) return false;
  for (uint32_t m = on & kText[mode]; m; m &= m - 1)
    if (!text_row_clear(text_line(std::countr_zero(m), line, io), vram)) return false;
  return true;
}

void text_bg(Line& s, int n, int line, const uint8_t* io, const uint8_t* vram, const uint8_t* palette,
             const Spans& sp, ObjectLineBins& cache) {
  const TextLine t = text_line(n, line, io);
  if (text_row_clear(t, vram)) return;
  TextSamples ts(pack(static_cast<uint32_t>(t.key), static_cast<uint32_t>(n), t.first, t.second, 0), cache);
  for (uint32_t i = 0; i < sp.count; ++i) {
    const uint32_t end = sp.end[i];
    const uint32_t lo = (t.cnt & 0x80) ? text_runs<true>(s, ts, t, vram, palette, sp.begin[i], end)
                                       : text_runs<false>(s, ts, t, vram, palette, sp.begin[i], end);
    // Columns before lo hold kNone, so the merge can start there.
    if (lo < end) s.merge(lo, end);
  }
}

// a / b rounded towards minus infinity, b > 0.
inline int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Narrows [lo, hi) to the steps i with 0 <= v + p * i < limit.
inline void clip_axis(int64_t v, int64_t p, int64_t limit, int64_t& lo, int64_t& hi) {
  if (p == 0) {
    if (v < 0 || v >= limit) hi = lo;
    return;
  }
  if (p > 0) {
    lo = std::max(lo, floor_div(-v + p - 1, p));
    hi = std::min(hi, floor_div(limit - 1 - v, p) + 1);
  } else {
    lo = std::max(lo, floor_div(v - limit, -p) + 1);
    hi = std::min(hi, floor_div(v, -p) + 1);
  }
  hi = std::max(hi, lo);
}

// The steps [lo, hi) of a run of n where the point (x, y) + i * (pa, pc), in
// 1/256 pixel, lies inside a w x h pixel area. False when a coordinate of the
// run leaves 32 bits (it wraps there), so that each step must be tested.
inline bool inside_steps(int32_t x, int32_t y, int32_t pa, int32_t pc, uint32_t n, int32_t w, int32_t h,
                         uint32_t& lo, uint32_t& hi) {
  auto fits = [n](int64_t v, int64_t p) {
    const int64_t last = v + p * (static_cast<int64_t>(n) - 1);
    return last >= INT32_MIN && last <= INT32_MAX;
  };
  if (n == 0) {
    lo = hi = 0;
    return true;
  }
  if (!fits(x, pa) || !fits(y, pc)) return false;
  int64_t l = 0, r = n;
  clip_axis(x, pa, int64_t{w} * 256, l, r);
  clip_axis(y, pc, int64_t{h} * 256, l, r);
  lo = static_cast<uint32_t>(l);
  hi = static_cast<uint32_t>(r);
  return true;
}

template <bool kWrap>
void affine_runs(Line& s, const Packed* samples, int32_t x, int32_t y, int32_t pa, int32_t pc, int32_t size,
                 uint32_t screen_base, uint32_t char_base, const uint8_t* vram, uint32_t x_begin,
                 uint32_t x_end) {
  const uint32_t usize = static_cast<uint32_t>(size);
  const uint32_t row_shift = static_cast<uint32_t>(std::countr_zero(usize / 8));  // tiles per map row
  // Both addresses stay below 0x14000: screen base at most 0xF800 plus a
  // 128 x 128-tile map, character base at most 0xC000 plus 256 tiles.
  static_assert(0xF800 + 128 * 128 <= kVramBytes && 0xC000 + 256 * 64 <= kVramBytes);
  auto sample_at = [&](uint32_t px, uint32_t py) {
    const uint32_t map_addr = screen_base + ((py >> 3) << row_shift) + (px >> 3);
    const uint32_t a = char_base + vram[map_addr] * 64u + (py & 7) * 8 + (px & 7);
    return samples[vram[a]];
  };
  if constexpr (!kWrap) {
    // Only the columns whose point lies on the map.
    uint32_t lo, hi;
    if (inside_steps(x, y, pa, pc, x_end - x_begin, size, size, lo, hi)) {
      x = wrap_add(x, static_cast<int32_t>(static_cast<uint32_t>(pa) * lo));
      y = wrap_add(y, static_cast<int32_t>(static_cast<uint32_t>(pc) * lo));
      for (uint32_t sx = x_begin + lo; sx < x_begin + hi; ++sx, x = wrap_add(x, pa), y = wrap_add(y, pc))
        s.cand[sx] = sample_at(static_cast<uint32_t>(x >> 8), static_cast<uint32_t>(y >> 8));
      return;
    }
  }
  for (uint32_t sx = x_begin; sx < x_end; ++sx, x = wrap_add(x, pa), y = wrap_add(y, pc)) {
    // A negative 1/256 value becomes a huge unsigned pixel coordinate.
    uint32_t px = static_cast<uint32_t>(x >> 8), py = static_cast<uint32_t>(y >> 8);
    if constexpr (kWrap) {
      px &= usize - 1;
      py &= usize - 1;
    } else {
      if (px >= usize || py >= usize) continue;
    }
    s.cand[sx] = sample_at(px, py);
  }
}

void affine_bg(Line& s, int n, int line, const uint8_t* io, const uint8_t* vram, const uint8_t* palette,
               const Spans& sp) {
  const uint16_t cnt = rd16(io, 0x08 + 2 * n);
  const uint16_t bldcnt = rd16(io, 0x50);
  const uint32_t param = n == 2 ? 0x20 : 0x30;
  const int32_t pa = rd_i16(io, param), pb = rd_i16(io, param + 2);
  const int32_t pc = rd_i16(io, param + 4), pd = rd_i16(io, param + 6);
  const int32_t x0 = affine_start(rd32(io, param + 8), line, pb);
  const int32_t y0 = affine_start(rd32(io, param + 12), line, pd);
  const int32_t size = 128 << (cnt >> 14);
  const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800;
  const uint32_t char_base = ((cnt >> 2) & 3) * 0x4000;
  const Packed base = pack((cnt & 3) * 256u + 128 + static_cast<uint32_t>(n), static_cast<uint32_t>(n),
                           (bldcnt >> n) & 1, (bldcnt >> (8 + n)) & 1, 0);
  Packed samples[256];
  fill_samples(samples, 256, base, palette);
  s.prepare();
  for (uint32_t i = 0; i < sp.count; ++i) {
    const uint32_t b = sp.begin[i];
    const int32_t x = wrap_add(x0, static_cast<int32_t>(static_cast<uint32_t>(pa) * b));
    const int32_t y = wrap_add(y0, static_cast<int32_t>(static_cast<uint32_t>(pc) * b));
    if (cnt & 0x2000)
      affine_runs<true>(s, samples, x, y, pa, pc, size, screen_base, char_base, vram, b, sp.end[i]);
    else
      affine_runs<false>(s, samples, x, y, pa, pc, size, screen_base, char_base, vram, b, sp.end[i]);
    s.merge(b, sp.end[i]);
  }
}

// The bitmap of mode 3, 4 or 5 at (x, y) + i * (pa, pc) for the columns
// [x_begin, x_end) whose point lies inside it; returns the columns written.
// Every address stays inside VRAM: a 240 x 160 bitmap of 16-bit colours, or a
// page at 0xA000 of 240 x 160 indices or 160 x 128 colours.
template <int kMode>
void bitmap_runs(Line& s, const Packed* samples, Packed sample, uint32_t base, int32_t x, int32_t y, int32_t pa,
                 int32_t pc, const uint8_t* vram, uint32_t x_begin, uint32_t x_end, uint32_t& lo, uint32_t& hi) {
  constexpr int32_t kW = kMode == 5 ? 160 : 240, kH = kMode == 5 ? 128 : 160;
  static_assert(240 * 160 * 2 <= kVramBytes && 0xA000 + 240 * 160 <= kVramBytes &&
                0xA000 + 160 * 128 * 2 <= kVramBytes);
  auto put = [&](uint32_t sx, int32_t px, int32_t py) {
    if constexpr (kMode == 4) {
      s.cand[sx] = samples[vram[base + static_cast<uint32_t>(py * 240 + px)]];
    } else {
      s.cand[sx] = sample | rd16(vram, base + static_cast<uint32_t>(py * kW + px) * 2);
    }
  };
  if (!inside_steps(x, y, pa, pc, x_end - x_begin, kW, kH, lo, hi)) {
    lo = 0;
    hi = x_end - x_begin;
    for (uint32_t sx = x_begin; sx < x_end; ++sx, x = wrap_add(x, pa), y = wrap_add(y, pc)) {
      if ((x | y) < 0) continue;
      const int32_t px = x >> 8, py = y >> 8;
      if (px < kW && py < kH) put(sx, px, py);
    }
    return;
  }
  x = wrap_add(x, static_cast<int32_t>(static_cast<uint32_t>(pa) * lo));
  y = wrap_add(y, static_cast<int32_t>(static_cast<uint32_t>(pc) * lo));
  const uint32_t first = x_begin + lo, last = x_begin + hi;
  if (pa == 256 && pc == 0) {
    // Unrotated and unscaled: one row of the bitmap, left to right.
    const uint32_t at = static_cast<uint32_t>((y >> 8) * kW + (x >> 8));
    if constexpr (kMode == 4) {
      for (uint32_t sx = first; sx < last; ++sx) s.cand[sx] = samples[vram[base + at + (sx - first)]];
    } else {
      const uint8_t* src = vram + base + at * 2;
      const i32x4 sample4 = {sample, sample, sample, sample};
      uint32_t sx = first;
      for (; sx + 4 <= last; sx += 4, src += 8)
        vstore(s.cand + sx, __builtin_convertvector(vload<u16x4>(src), i32x4) | sample4);
      for (; sx < last; ++sx, src += 2) s.cand[sx] = sample | rd16(src, 0);
    }
    return;
  }
  for (uint32_t sx = first; sx < last; ++sx, x = wrap_add(x, pa), y = wrap_add(y, pc)) put(sx, x >> 8, y >> 8);
}

void bitmap_bg(Line& s, int mode, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
               const uint8_t* palette, const Spans& sp) {
  const uint16_t cnt = rd16(io, 0x0C);
  const uint16_t bldcnt = rd16(io, 0x50);
  const int32_t pa = rd_i16(io, 0x20), pb = rd_i16(io, 0x22);
  const int32_t pc = rd_i16(io, 0x24), pd = rd_i16(io, 0x26);
  const int32_t x0 = affine_start(rd32(io, 0x28), line, pb);
  const int32_t y0 = affine_start(rd32(io, 0x2C), line, pd);
  const uint32_t base = (mode != 3 && (dispcnt & 0x10)) ? 0xA000 : 0;
  const Packed sample = pack((cnt & 3) * 256u + 130, 2, (bldcnt >> 2) & 1, (bldcnt >> 10) & 1, 0);
  Packed samples[256];
  if (mode == 4) fill_samples(samples, 256, sample, palette);
  s.prepare();
  for (uint32_t i = 0; i < sp.count; ++i) {
    const uint32_t b = sp.begin[i];
    const int32_t x = wrap_add(x0, static_cast<int32_t>(static_cast<uint32_t>(pa) * b));
    const int32_t y = wrap_add(y0, static_cast<int32_t>(static_cast<uint32_t>(pc) * b));
    uint32_t lo, hi;
    if (mode == 3)
      bitmap_runs<3>(s, samples, sample, base, x, y, pa, pc, vram, b, sp.end[i], lo, hi);
    else if (mode == 4)
      bitmap_runs<4>(s, samples, sample, base, x, y, pa, pc, vram, b, sp.end[i], lo, hi);
    else
      bitmap_runs<5>(s, samples, sample, base, x, y, pa, pc, vram, b, sp.end[i], lo, hi);
    // Columns outside [lo, hi) were not written.
    if (lo < hi) s.merge(b + lo, b + hi);
  }
}

// Calls fn(sx, index) for the pixels of one 8-pixel object tile row at screen
// columns left..left+7 that lie in [lo, hi) and are not transparent.
template <bool kBpp8, class Fn>
inline void obj_tile_row(const uint8_t* vram, uint32_t addr, int32_t left, bool hflip, int32_t lo, int32_t hi,
                         Fn&& fn) {
  constexpr uint32_t kRowBytes = kBpp8 ? 8 : 4;
  constexpr uint32_t kShift = kBpp8 ? 8 : 4;
  constexpr uint32_t kMask = kBpp8 ? 0xFF : 15;
  uint64_t bits = 0;
  if (addr + kRowBytes <= kVramBytes) {
    std::memcpy(&bits, vram + addr, kRowBytes);
  } else {
    for (uint32_t b = 0; b < kRowBytes; ++b)
      if (addr + b < kVramBytes) bits |= uint64_t{vram[addr + b]} << (8 * b);
  }
  if (!bits) return;
  // Screen order.
  if (hflip) bits = kBpp8 ? __builtin_bswap64(bits) : reverse_row4(static_cast<uint32_t>(bits));
  if (left >= lo && left + 8 <= hi) {
#pragma GCC unroll 8
    for (int32_t c = 0; c < 8; ++c, bits >>= kShift) {
      const uint32_t index = static_cast<uint32_t>(bits) & kMask;
      if (index) fn(left + c, index);
    }
    return;
  }
  for (int32_t c = 0; c < 8; ++c, bits >>= kShift) {
    const uint32_t index = static_cast<uint32_t>(bits) & kMask;
    if (index && left + c >= lo && left + c < hi) fn(left + c, index);
  }
}

// Calls fn(sx, index) for the opaque pixels of object `o` on `line` inside
// columns 0..width-1 (walk_obj_line and obj_index, a tile row at a time for
// plain objects). The line must lie inside the object.
template <class Fn>
void obj_line_pixels(const ObjAttrs& o, const uint8_t* oam, int line, bool one_dim, int32_t width,
                     const uint8_t* vram, Fn&& fn) {
  const uint32_t tile = o.a2 & 0x3FF;
  const bool bpp8 = o.a0 & 0x2000;
  const uint32_t tiles_per_row = o.w / 8;
  if (o.a0 & 0x100) {
    walk_obj_line(o, oam, line, static_cast<uint32_t>(width), [&](uint32_t sx, uint32_t col, uint32_t row) {
      const uint32_t index = obj_index(vram, kObjTileBase, one_dim, tile, tiles_per_row, bpp8, col, row);
      if (index) fn(static_cast<int32_t>(sx), index);
    });
    return;
  }
  const int32_t w = static_cast<int32_t>(o.w);
  const int32_t lo = std::max(o.x, 0), hi = std::min(o.x + w, width);
  if (lo >= hi) return;
  int32_t row = line - o.y;
  if (o.a1 & 0x2000) row = static_cast<int32_t>(o.h) - 1 - row;
  const bool hflip = o.a1 & 0x1000;
  const uint32_t step = bpp8 ? 2 : 1;
  const uint32_t r8 = static_cast<uint32_t>(row) / 8;
  const uint32_t first_tile = one_dim ? tile + tiles_per_row * r8 * step : tile + r8 * 32;
  const uint32_t row_off = static_cast<uint32_t>(row & 7) * (bpp8 ? 8 : 4);
  for (uint32_t tc = 0; tc < tiles_per_row; ++tc) {
    // Screen x of the tile's leftmost column.
    const int32_t left = hflip ? o.x + w - 8 - static_cast<int32_t>(tc) * 8 : o.x + static_cast<int32_t>(tc) * 8;
    if (left + 8 <= lo || left >= hi) continue;
    const uint32_t addr = kObjTileBase + (first_tile + tc * step) * 32 + row_off;
    if (bpp8)
      obj_tile_row<true>(vram, addr, left, hflip, lo, hi, fn);
    else
      obj_tile_row<false>(vram, addr, left, hflip, lo, hi, fn);
  }
}

// Lines [first, end) covered by OAM entry i and its mode (attribute 0 bits
// 10-11), or -1 when the entry is never drawn (shape 3, disabled, mode 3).
inline int obj_lines(const uint8_t* oam, uint32_t i, int32_t& first, int32_t& end) {
  const uint16_t a0 = rd16(oam, i * 8);
  const uint32_t shape = a0 >> 14;
  const int mode = (a0 >> 10) & 3;
  if (shape == 3 || mode == 3 || (a0 & 0x300) == 0x200) return -1;
  first = a0 & 0xFF;
  if (first >= 160) first -= 256;
  const int32_t h = kObjHeight[shape][oam[i * 8 + 3] >> 6];
  end = first + ((a0 & 0x300) == 0x300 ? 2 * h : h);
  return mode;
}

void build_bins(ObjectLineBins& bins, const uint8_t* oam) {
  std::memcpy(bins.oam, oam, kOamBytes);
  std::memset(bins.on_line, 0, sizeof bins.on_line);
  std::memset(bins.window_on_line, 0, sizeof bins.window_on_line);
  constexpr int32_t kLines = static_cast<int32_t>(ObjectLineBins::kLines);
  for (uint32_t i = 0; i < 128; ++i) {
    int32_t first, end;
    const int mode = obj_lines(oam, i, first, end);
    if (mode < 0) continue;
    auto& lines = mode == 2 ? bins.window_on_line : bins.on_line;
    const uint64_t bit = uint64_t{1} << (i % 64);
    for (int32_t l = std::max(first, 0); l < std::min(end, kLines); ++l) lines[l][i / 64] |= bit;
  }
  bins.valid = 1;
}

// Whether the bins serve `line`.
inline bool bins_cover(const ObjectLineBins* bins, int line) {
  return bins && static_cast<uint32_t>(line) < ObjectLineBins::kLines;
}

// The objects that may be drawn on `line` (modes 0 and 1, or with `window`
// mode 2), through the bins when they cover the line; compose_line has
// brought them up to date with OAM once for the line.
void line_objects(int line, const uint8_t* oam, ObjectLineBins* bins, bool window, uint64_t out[2]) {
  if (bins_cover(bins, line)) {
    const uint64_t* on = window ? bins->window_on_line[line] : bins->on_line[line];
    out[0] = on[0];
    out[1] = on[1];
    return;
  }
  out[0] = out[1] = 0;
  for (uint32_t i = 0; i < 128; ++i) {
    int32_t first, end;
    const int mode = obj_lines(oam, i, first, end);
    if (mode >= 0 && (mode == 2) == window && line >= first && line < end) out[i / 64] |= uint64_t{1} << (i % 64);
  }
}

// Calls fn(i, o) for the objects of `line` that pass obj_usable.
template <class Fn>
void for_line_objects(int line, uint16_t dispcnt, const uint8_t* oam, ObjectLineBins* bins, bool window, Fn&& fn) {
  const uint32_t mode = dispcnt & 7;
  const bool bitmap_mode = mode >= 3 && mode <= 5;
  uint64_t on_line[2];
  line_objects(line, oam, bins, window, on_line);
  for (uint32_t word = 0; word < 2; ++word) {
    for (uint64_t m = on_line[word]; m; m &= m - 1) {
      const uint32_t i = word * 64 + static_cast<uint32_t>(std::countr_zero(m));
      ObjAttrs o;
      if (obj_usable(oam, i, bitmap_mode, o)) fn(i, o);
    }
  }
}

// build_obj_window_mask through the bins.
void obj_window_mask(uint8_t* mask, int line, uint16_t dispcnt, const uint8_t* vram, const uint8_t* oam,
                     uint32_t width, ObjectLineBins* bins) {
  std::memset(mask, 0, width);
  const bool one_dim = dispcnt & 0x40;
  for_line_objects(line, dispcnt, oam, bins, true, [&](uint32_t, const ObjAttrs& o) {
    obj_line_pixels(o, oam, line, one_dim, static_cast<int32_t>(width), vram,
                    [&](int32_t sx, uint32_t) { mask[sx] = 1; });
  });
}

template <bool kWindows>
void objects(Line& s, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
             const uint8_t* palette, ObjectLineBins* bins, bool& semi_seen) {
  const bool one_dim = dispcnt & 0x40;
  const uint32_t second = (rd16(io, 0x50) >> 12) & 1;
  for_line_objects(line, dispcnt, oam, bins, false, [&](uint32_t i, const ObjAttrs& o) {
    const uint32_t semi = ((o.a0 >> 10) & 3) == 1;
    semi_seen |= semi != 0;
    s.prepare();
    const Packed base = pack(((o.a2 >> 10) & 3) * 256u + i, kLayerObj, semi, second, 0);
    const uint8_t* bank = palette + 512 + ((o.a0 & 0x2000) ? 0 : (o.a2 >> 12) * 32u);
    obj_line_pixels(o, oam, line, one_dim, static_cast<int32_t>(s.width), vram, [&](int32_t sx, uint32_t index) {
      if constexpr (kWindows) {
        if (!(s.window[sx] & 0x10)) return;
      }
      s.offer(static_cast<uint32_t>(sx), base | pal16(bank, index));
    });
  });
}

// Colour effects and RGB output of columns 0..width-1, eight at a time in
// 16-bit lanes: the rules of apply_colour_effects and write_rgb.
// kLight: 0 no brighten or darken on the line, 1 brighten, 2 darken.
template <bool kEffects, int kLight>
void write_row(uint8_t* row, const Line& s, const ColourEffects& e) {
  const i16x8 eva = splat16(static_cast<int>(e.eva)), evb = splat16(static_cast<int>(e.evb));
  const i16x8 evy = splat16(static_cast<int>(e.evy));
  const i16x8 alpha_mode = splat16(e.effect == 1 ? -1 : 0);
  const i16x8 zero{};
  const uint32_t width = s.width;
  for (uint32_t x = 0; x < width; x += 8) {
    const i16x8 t0 = vload<i16x8>(s.top + x), t1 = vload<i16x8>(s.top + x + 4);
    const i16x8 tc = __builtin_shufflevector(t0, t1, 0, 2, 4, 6, 8, 10, 12, 14);
    i16x8 colour = tc;
    if constexpr (kEffects) {
      const i16x8 tm = __builtin_shufflevector(t0, t1, 1, 3, 5, 7, 9, 11, 13, 15);
      const i16x8 b0 = vload<i16x8>(s.second + x), b1 = vload<i16x8>(s.second + x + 4);
      const i16x8 bc = __builtin_shufflevector(b0, b1, 0, 2, 4, 6, 8, 10, 12, 14);
      const i16x8 bm = __builtin_shufflevector(b0, b1, 1, 3, 5, 7, 9, 11, 13, 15);
      const i16x8 w = __builtin_convertvector(vload<u8x8>(s.window + x), i16x8);
      // Flags in the high half: key << 5 | layer << 2 | first << 1 | second.
      // First target and window bit 5 together: flag bit 1 moved onto bit 5.
      const i16x8 first = ((tm << 4) & w & 0x20) != zero;
      const u64x2 any_first = reinterpret_cast<u64x2>(first);
      if (any_first[0] | any_first[1]) {
        const i16x8 t_obj = (tm & 0x1C) == 0x10;  // the object layer
        const i16x8 b_obj = (bm & 0x1C) == 0x10;  // the object layer
        // The empty second place is never a second target.
        const i16x8 b_target = (bm & 1) != zero;
        const i16x8 alpha = first & b_target & (alpha_mode | t_obj) & ~(t_obj & b_obj);
        // Green with 6 bits: bit 15 is its low bit.
        const i16x8 tr = tc & 31, tg = ((tc >> 4) & 62) | ((tc >> 15) & 1), tb = (tc >> 10) & 31;
        const i16x8 br = bc & 31, bg = ((bc >> 4) & 62) | ((bc >> 15) & 1), bb = (bc >> 10) & 31;
        auto limit = [](i16x8 v, int top) {
          const i16x8 topv = splat16(top);
          return vselect(v > topv, topv, v);
        };
        const i16x8 ar = limit((tr * eva + br * evb + 8) >> 4, 31);
        const i16x8 ag = limit((tg * eva + bg * evb + 8) >> 4, 63);
        const i16x8 ab = limit((tb * eva + bb * evb + 8) >> 4, 31);
        if constexpr (kLight != 0) {
          i16x8 lr, lg, lb;
          if constexpr (kLight == 1) {
            lr = tr + (((31 - tr) * evy + 8) >> 4);
            lg = tg + (((63 - tg) * evy + 8) >> 4);
            lb = tb + (((31 - tb) * evy + 8) >> 4);
          } else {
            lr = tr - ((tr * evy + 7) >> 4);
            lg = tg - ((tg * evy + 7) >> 4);
            lb = tb - ((tb * evy + 7) >> 4);
          }
          colour = vselect(first, lr | (lg >> 1) << 5 | lb << 10, colour);
        }
        colour = vselect(alpha, ar | (ag >> 1) << 5 | ab << 10, colour);
      }
    }
    const i16x8 r = colour & 31, g = (colour >> 5) & 31, b = (colour >> 10) & 31;
    const i16x8 rg = (r << 3 | r >> 2) | (g << 3 | g >> 2) << 8;
    const i16x8 b8 = b << 3 | b >> 2;
    const u64x2 q0 = reinterpret_cast<u64x2>(__builtin_shufflevector(rg, b8, 0, 8, 1, 9, 2, 10, 3, 11));
    const u64x2 q1 = reinterpret_cast<u64x2>(__builtin_shufflevector(rg, b8, 4, 12, 5, 13, 6, 14, 7, 15));
    uint8_t* p = row + x * 3;
    if (x + 8 < width) {
      // Two pixels of three bytes per 64-bit store; each store runs two bytes
      // into the next pair, which is written after it.
      const u64x2 w0 = (q0 & 0xFFFFFF) | ((q0 >> 8) & 0xFFFFFF000000ull);
      const u64x2 w1 = (q1 & 0xFFFFFF) | ((q1 >> 8) & 0xFFFFFF000000ull);
      const uint64_t pairs[4] = {w0[0], w0[1], w1[0], w1[1]};
      for (uint32_t k = 0; k < 4; ++k) std::memcpy(p + 6 * k, &pairs[k], 8);
      continue;
    }
    uint32_t rgb[8];
    vstore(rgb, q0);
    vstore(rgb + 4, q1);
    // The row's last pixels: four-byte stores overlap the next pixel, the last
    // pixel takes three.
    const uint32_t n = width - x;
    for (uint32_t i = 0; i + 1 < n; ++i) std::memcpy(p + 3 * i, &rgb[i], 4);
    std::memcpy(p + 3 * (n - 1), &rgb[n - 1], 3);
  }
}

// Columns 0..count-1 of a row in one colour, sixteen columns per three
// 16-byte stores.
void fill_row(uint8_t* row, uint32_t count, uint32_t colour) {
  const uint64_t rgb = uint32_t{expand5(colour & 31)} | uint32_t{expand5((colour >> 5) & 31)} << 8 |
                       uint32_t{expand5((colour >> 10) & 31)} << 16;
  // Eight columns (24 bytes) as three words.
  const uint64_t w0 = rgb | rgb << 24 | rgb << 48;
  const uint64_t w1 = rgb >> 16 | rgb << 8 | rgb << 32 | rgb << 56;
  const uint64_t w2 = rgb >> 8 | rgb << 16 | rgb << 40;
  const u64x2 v0 = {w0, w1}, v1 = {w2, w0}, v2 = {w1, w2};
  uint32_t x = 0;
#pragma GCC unroll 4
  for (; x + 16 <= count; x += 16) {
    uint8_t* p = row + 3 * x;
    vstore(p, v0);
    vstore(p + 16, v1);
    vstore(p + 32, v2);
  }
  for (; x < count; ++x) std::memcpy(row + 3 * x, &rgb, 3);
}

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
  compose_line(dest, line, dispcnt, io, vram, oam, palette, width, lines, nullptr);
}

namespace {

// compose_line with the tile-row colours kept in `cache` (bins when given).
__attribute__((always_inline)) inline void compose_plain_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                        const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines,
                        ObjectLineBins* bins, ObjectLineBins* cache, uint16_t* row_colour) {
  if (line < 0 || static_cast<uint32_t>(line) >= lines) return;
  uint8_t* row = dest + static_cast<size_t>(line) * width * 3;
  // The scratch holds one plain line; wider lines belong to the wide composer.
  width = std::min(width, kMaxWidth);
  // What the row holds afterwards, known for full rows only.
  uint16_t scratch_colour = kRowMixed;
  uint16_t& held = row_colour && width == kMaxWidth ? *row_colour : scratch_colour;
  if (row_colour && width != kMaxWidth) *row_colour = kRowMixed;
  // The row in one colour, left as it is when it holds that colour already.
  auto solid = [&](uint32_t colour) {
    colour &= 0x7FFF;
    if (held != colour) fill_row(row, width, colour);
    held = static_cast<uint16_t>(colour);
  };
  if (dispcnt & 0x80) {
    if (held != 0x7FFF) std::memset(row, 0xFF, size_t{width} * 3);
    held = 0x7FFF;
    return;
  }

  // Without objects and windows, a line no background draws on is the backdrop
  // alone, in one colour (its colour effects need no second place).
  if (!(dispcnt & 0xF000) && backgrounds_clear(line, dispcnt, io, vram)) {
    const ColourEffects fx = colour_effects(rd16(io, 0x50), rd16(io, 0x52), rd16(io, 0x54));
    solid(apply_colour_effects(backdrop_sample(io, palette), kEmptySample, 63, fx));
    return;
  }

  Line s;
  s.width = width;
  s.windows = dispcnt & 0xE000;
  // One OAM compare serves both the object window and the objects.
  if ((dispcnt & 0x9000) && bins_cover(bins, line) && (!bins->valid || std::memcmp(bins->oam, oam, kOamBytes) != 0))
    build_bins(*bins, oam);
  if (s.windows) {
    if (dispcnt & 0x8000) obj_window_mask(s.obj_window, line, dispcnt, vram, oam, width, bins);
    build_window_bytes(s.window, s.obj_window, line, dispcnt, io, vram, oam, width, lines, true);
    std::memset(s.window + width, 0, kMaxWidth - width);
    s.find_runs();
  }

  const uint16_t bldcnt = rd16(io, 0x50);
  s.backdrop = pack(kBackdropPackedKey, kLayerBackdrop, (bldcnt >> 5) & 1, (bldcnt >> 13) & 1, pal16(palette, 0));

  // Objects first, then the backgrounds front to back, so that a background
  // hidden behind two layers everywhere it is enabled is skipped.
  bool semi_seen = false;
  if (dispcnt & 0x1000) {
    if (s.windows)
      objects<true>(s, line, dispcnt, io, vram, oam, palette, bins, semi_seen);
    else
      objects<false>(s, line, dispcnt, io, vram, oam, palette, bins, semi_seen);
  }

  const int mode = dispcnt & 7;
  int bgs[4];
  int count = 0;
  auto on = [dispcnt](int n) { return (dispcnt >> (8 + n)) & 1; };
  switch (mode) {
    case 0:
      for (int n = 0; n < 4; ++n)
        if (on(n)) bgs[count++] = n;
      break;
    case 1:
      for (int n = 0; n < 3; ++n)
        if (on(n)) bgs[count++] = n;
      break;
    case 2:
      for (int n = 2; n < 4; ++n)
        if (on(n)) bgs[count++] = n;
      break;
    case 3:
    case 4:
    case 5:
      if (on(2)) bgs[count++] = 2;
      break;
    default:
      break;
  }
  const ColourEffects fx = colour_effects(bldcnt, rd16(io, 0x52), rd16(io, 0x54));
  const bool effects = semi_seen || ((bldcnt & 0x3F) != 0 && (fx.effect == 1 || fx.light));
  s.top_only = !effects;
  auto bg_key = [io](int n) { return (rd16(io, 0x08 + 2 * n) & 3) * 256u + 128 + static_cast<uint32_t>(n); };
  for (int k = 1; k < count; ++k)
    for (int j = k; j > 0 && bg_key(bgs[j]) < bg_key(bgs[j - 1]); --j) std::swap(bgs[j], bgs[j - 1]);
  for (int k = 0; k < count; ++k) {
    const int n = bgs[k];
    Spans sp;
    s.spans(static_cast<uint8_t>(1 << n), sp);
    if (!s.open_for(bg_key(n), sp)) continue;
    if (mode >= 3)
      bitmap_bg(s, mode, line, dispcnt, io, vram, palette, sp);
    else if (n >= 2 && mode >= 1)
      affine_bg(s, n, line, io, vram, palette, sp);
    else
      text_bg(s, n, line, io, vram, palette, sp, *cache);
  }

  if (!s.ready) {
    // The backdrop alone: one colour per run of equal window bytes.
    const LayerSample backdrop = backdrop_sample(io, palette);
    if (!effects || !s.windows) {
      solid(effects ? apply_colour_effects(backdrop, kEmptySample, 63, fx) : backdrop.colour);
      return;
    }
    held = kRowMixed;
    for (uint32_t r = 0; r < s.runs; ++r)
      fill_row(row + s.run_begin[r] * 3u, s.run_begin[r + 1] - s.run_begin[r],
               apply_colour_effects(backdrop, kEmptySample, s.run_value[r], fx));
    return;
  }
  held = kRowMixed;
  if (effects && !s.windows) std::memset(s.window, 63, kMaxWidth);
  if (!effects)
    write_row<false, 0>(row, s, fx);
  else if (!fx.light)
    write_row<true, 0>(row, s, fx);
  else if (fx.effect == 2)
    write_row<true, 1>(row, s, fx);
  else
    write_row<true, 2>(row, s, fx);
}

// Without the caller's bins the tile-row colours are built for the line only,
// in a frame of their own, apart from the usual path.
__attribute__((noinline)) void compose_without_bins(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io,
                                                    const uint8_t* vram, const uint8_t* oam,
                                                    const uint8_t* palette, uint32_t width, uint32_t lines,
                                                    uint16_t* row_colour) {
  ObjectLineBins cache;
  compose_plain_line(dest, line, dispcnt, io, vram, oam, palette, width, lines, nullptr, &cache, row_colour);
}

}  // namespace

void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines,
                  ObjectLineBins* bins) {
  compose_line(dest, line, dispcnt, io, vram, oam, palette, width, lines, bins, nullptr);
}

void compose_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t lines,
                  ObjectLineBins* bins, uint16_t* row_colour) {
  if (frame_override || overlay_sprite || obj_relocation) {
    compose_line_with_view_hooks(dest, line, dispcnt, io, vram, oam, palette, width, lines);
    if (row_colour && line >= 0 && static_cast<uint32_t>(line) < lines) *row_colour = kRowMixed;
    return;
  }
  if (bins)
    compose_plain_line(dest, line, dispcnt, io, vram, oam, palette, width, lines, bins, bins, row_colour);
  else
    compose_without_bins(dest, line, dispcnt, io, vram, oam, palette, width, lines, row_colour);
}

}  // namespace gba
