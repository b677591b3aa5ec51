// compose_line against the plain per-pixel composition of the shared layer
// steps (every layer offered pixel by pixel, colour effects per pixel) on
// random video memory, objects and registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machine/line_layers.h"
#include "machine/scanline_renderer.h"

namespace {

using namespace gba::line_layers;

constexpr uint32_t kLines = 160;

struct ReferenceScratch {
  gba::LayerSample top_layer[240];
  gba::LayerSample second_layer[240];
  uint8_t window_mask[240];
  uint8_t obj_window_mask[240];

  uint8_t window(uint32_t x) const { return window_mask[x]; }
  void offer(uint32_t x, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target, uint8_t second_target) {
    offer_into(top_layer[x], second_layer[x], colour, key, layer, first_target, second_target);
  }
};

void reference_line(uint8_t* dest, int line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* oam, const uint8_t* palette, uint32_t width) {
  uint8_t* row = dest + static_cast<size_t>(line) * width * 3;
  if (dispcnt & 0x80) {
    std::memset(row, 0xFF, size_t{width} * 3);
    return;
  }
  ReferenceScratch s;
  build_window_bytes(s.window_mask, s.obj_window_mask, line, dispcnt, io, vram, oam, width, kLines);
  const gba::LayerSample backdrop = backdrop_sample(io, palette);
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

struct Rng {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

struct State {
  std::vector<uint8_t> io = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes);
  std::vector<uint8_t> pal = std::vector<uint8_t>(gba::kPaletteBytes);
  uint32_t width = 240;

  void io16(uint32_t off, uint32_t v) {
    io[off] = static_cast<uint8_t>(v);
    io[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  uint16_t dispcnt() const { return static_cast<uint16_t>(io[0] | io[1] << 8); }
};

// Near-identity, zoom, rotation or anything at all, as affine parameters go.
uint16_t affine_param(Rng& r, bool diagonal) {
  switch (r.below(4)) {
    case 0: return diagonal ? 0x100 : 0;
    case 1: return static_cast<uint16_t>((diagonal ? 0x100 : 0) + static_cast<int>(r.below(0x100)) - 0x80);
    case 2: return static_cast<uint16_t>(static_cast<int>(r.below(0x400)) - 0x200);
    default: return static_cast<uint16_t>(r.next());
  }
}

State random_state(uint64_t seed) {
  Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  State s;
  // Tiles: empty, full, sparse, or one colour, 32 bytes at a time; often
  // opaque throughout, so that layers hide the ones behind.
  const bool opaque = r.chance(30);
  for (uint32_t t = 0; t < gba::kVramBytes / 32; ++t) {
    const uint32_t kind = opaque ? 4 : r.below(5);
    const uint8_t one = static_cast<uint8_t>(r.next());
    for (uint32_t i = 0; i < 32; ++i) {
      uint8_t b = 0;
      if (kind == 1) b = static_cast<uint8_t>(r.next());
      if (kind == 2) b = static_cast<uint8_t>(r.next() & r.next() & r.next());
      if (kind == 3) b = one;
      if (kind == 4) b = static_cast<uint8_t>(r.next() | 0x11);
      s.vram[t * 32 + i] = b;
    }
  }
  for (auto& b : s.pal) b = static_cast<uint8_t>(r.next());
  for (auto& b : s.oam) b = static_cast<uint8_t>(r.next());
  // Many objects on screen with small sizes; a few at random places.
  for (uint32_t i = 0; i < 128; ++i) {
    if (r.chance(20)) continue;
    uint16_t a0 = static_cast<uint16_t>(r.below(180) & 0xFF);
    if (r.chance(25)) a0 |= 0x0100;
    if (r.chance(15)) a0 |= 0x0200;
    a0 |= static_cast<uint16_t>((r.chance(70) ? 0 : r.below(4)) << 10);
    if (r.chance(10)) a0 |= 0x1000;
    if (r.chance(30)) a0 |= 0x2000;
    a0 |= static_cast<uint16_t>(r.below(r.chance(95) ? 3 : 4) << 14);
    uint16_t a1 = static_cast<uint16_t>((r.below(300) - 30) & 0x1FF);
    a1 |= static_cast<uint16_t>(r.next() & 0xFE00);
    const uint16_t a2 = static_cast<uint16_t>(r.next());
    std::memcpy(&s.oam[i * 8], &a0, 2);
    std::memcpy(&s.oam[i * 8 + 2], &a1, 2);
    std::memcpy(&s.oam[i * 8 + 4], &a2, 2);
  }
  for (uint32_t g = 0; g < 32; ++g)
    for (uint32_t k = 0; k < 4; ++k) {
      const uint16_t v = affine_param(r, k == 0 || k == 3);
      std::memcpy(&s.oam[32 * g + 6 + 8 * k], &v, 2);
    }

  const uint32_t modes[] = {0, 0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 7};
  uint16_t dispcnt = static_cast<uint16_t>(modes[r.below(12)]);
  dispcnt |= static_cast<uint16_t>(r.next() & 0xFF50);  // frame, mapping, layers, windows
  if (r.chance(40)) dispcnt &= 0x1FFF;                  // often no window at all
  if (r.chance(3)) dispcnt |= 0x80;
  s.io16(0x00, dispcnt);
  for (uint32_t n = 0; n < 4; ++n) {
    s.io16(0x08 + 2 * n, r.next());
    s.io16(0x10 + 4 * n, r.next());
    s.io16(0x12 + 4 * n, r.next());
  }
  for (uint32_t base : {0x20u, 0x30u}) {
    for (uint32_t k = 0; k < 4; ++k) s.io16(base + 2 * k, affine_param(r, k == 0 || k == 3));
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t v = r.chance(50) ? r.below(0x10000) : r.next() << 4 | r.below(16);
      s.io16(base + 8 + 4 * k, v);
      s.io16(base + 10 + 4 * k, v >> 16);
    }
  }
  for (uint32_t off = 0x40; off < 0x48; off += 2) s.io16(off, r.next());
  s.io16(0x48, r.next());
  s.io16(0x4A, r.next());
  const uint16_t effects[] = {0x0000, 0x0040, 0x0080, 0x00C0};
  s.io16(0x50, (r.next() & 0x3F3F) | effects[r.below(4)]);
  s.io16(0x52, r.chance(50) ? r.next() : r.below(17) | r.below(17) << 8);
  s.io16(0x54, r.chance(50) ? r.next() : r.below(17));
  if (r.chance(10)) s.width = 1 + r.below(240);
  return s;
}

// A nearly empty picture: most tile data and map entries zero, so that whole
// lines or runs of tiles are transparent (often through equal map entries),
// with few objects or none; the registers as random_state drew them.
State sparse_state(uint64_t seed) {
  State s = random_state(seed);
  Rng r{seed ^ 0x5BD1E995u};
  const uint32_t keep = r.below(4);  // percent of 32-byte blocks kept
  for (uint32_t t = 0; t < gba::kVramBytes / 32; ++t)
    if (!r.chance(keep)) std::memset(&s.vram[t * 32], 0, 32);
  // Each text map sprinkled with one entry (flips and bank included) whose
  // tile is partly opaque, among entries of transparent tiles.
  if (r.chance(60)) {
    for (uint32_t n = 0; n < 4; ++n) {
      const uint32_t cnt = s.io[0x08 + 2 * n] | s.io[0x09 + 2 * n] << 8;
      const uint32_t entry = r.next() & 0xFFFF;
      const uint32_t tile_bytes = (cnt & 0x80) ? 64 : 32;
      const uint32_t tile_addr = ((cnt >> 2) & 3) * 0x4000 + (entry & 0x3FF) * tile_bytes;
      for (uint32_t i = 0; i < tile_bytes && tile_addr + i < gba::kVramBytes; ++i)
        s.vram[tile_addr + i] = r.chance(50) ? static_cast<uint8_t>(r.next()) : 0;
      const uint32_t density = 1 + r.below(20);
      const uint32_t map = ((cnt >> 8) & 31) * 0x800;
      for (uint32_t a = map; a < std::min(gba::kVramBytes, map + 0x2000); a += 2) {
        if (!r.chance(density)) continue;
        s.vram[a] = static_cast<uint8_t>(entry);
        s.vram[a + 1] = static_cast<uint8_t>(entry >> 8);
      }
    }
  }
  const uint32_t objects = r.chance(50) ? 0 : 1 + r.below(4);
  for (uint32_t i = 0; i < 128; ++i)
    if (i >= objects) s.oam[i * 8 + 1] = static_cast<uint8_t>((s.oam[i * 8 + 1] & 0xFC) | 0x02);  // disabled
  return s;
}

// With object bins kept across lines and frames, and OAM entries changed
// between lines, as games and HBlank DMA do. Seeds from 200 on draw sparse
// pictures.
TEST(ComposeLineRandom, MatchesThePerPixelComposition) {
  std::vector<uint8_t> want, got;
  gba::ObjectLineBins bins;
  for (uint64_t seed = 0; seed < 300; ++seed) {
    State s = seed < 200 ? random_state(seed) : sparse_state(seed);
    Rng r{seed};
    const bool use_bins = seed % 4 != 3;
    const size_t bytes = size_t{s.width} * kLines * 3;
    want.assign(bytes, 0xAB);
    got.assign(bytes, 0xAB);
    for (int line = 0; line < static_cast<int>(kLines); ++line) {
      if (r.chance(5)) {
        const uint32_t i = r.below(128);
        for (uint32_t b = 0; b < 6; ++b) s.oam[i * 8 + b] = static_cast<uint8_t>(r.next());
        s.oam[i * 8] = static_cast<uint8_t>(line + r.below(8) - 4);
      }
      reference_line(want.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(),
                     s.width);
      gba::compose_line(got.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(),
                        s.width, kLines, use_bins ? &bins : nullptr);
    }
    if (want == got) continue;
    size_t i = 0;
    while (want[i] == got[i]) ++i;
    const size_t pixel = i / 3;
    ADD_FAILURE() << "seed " << seed << " dispcnt 0x" << std::hex << s.dispcnt() << std::dec << " width "
                  << s.width << ": line " << pixel / s.width << " column " << pixel % s.width << " byte " << i % 3
                  << " is " << int(got[i]) << ", want " << int(want[i]);
  }
}

// Lines without objects and windows in every mode and every set of enabled
// backgrounds, over maps whose row is clear, clear but for one entry the line
// does not show, or shows, under colour effects that reach the backdrop or
// not; and with the object or window layers enabled over nothing. One row
// takes every line in turn, with what it holds kept beside it, so a line in
// the colour it holds leaves it; each is the per-pixel composition.
TEST(ComposeLineRandom, LinesOfClearBackgroundsAreTheBackdrop) {
  struct Map {
    const char* name;
    uint16_t entry, odd_entry;  // every map entry, and column 31's (hidden unless scrolled)
    uint16_t hofs;
  };
  const Map maps[] = {{"clear", 1, 1, 0}, {"one hidden entry", 1, 2, 0}, {"one entry shown", 1, 2, 8},
                      {"flipped apart", 1, 0x401, 0}, {"opaque", 2, 2, 0}};
  const uint16_t bldcnts[] = {0x0000, 0x00A0, 0x00E1, 0x2041, 0x003F};
  const uint16_t extra_layers[] = {0x0000, 0x1000, 0x2000, 0x8000};
  constexpr int kLine = 5;
  constexpr size_t kAt = size_t{240} * 3 * kLine;
  std::vector<uint8_t> want(240 * kLines * 3), got(240 * kLines * 3, 0xAB);
  gba::ObjectLineBins bins;
  uint16_t held = gba::kRowMixed;
  for (const Map& map : maps) {
    State s;
    // Tile 1 transparent, tile 2 opaque, in char blocks 0 (4 bpp) and 1 (8 bpp).
    for (uint32_t i = 0; i < 32; ++i) s.vram[2 * 32 + i] = 0x23;
    for (uint32_t i = 0; i < 64; ++i) s.vram[0x4000 + 2 * 64 + i] = 0x23;
    for (uint32_t i = 0; i < 512; ++i) s.pal[i] = static_cast<uint8_t>(i * 37 + 5);
    for (uint32_t n = 0; n < 4; ++n) {
      // BG n: screen block 28 + n, 8 bpp from char block 1 for BG1 and BG3, priority 3 - n.
      s.io16(0x08 + 2 * n, (28 + n) << 8 | (n & 1) << 2 | ((n & 1) ? 0x80 : 0) | (3 - n));
      s.io16(0x10 + 4 * n, map.hofs);
      for (uint32_t i = 0; i < 1024; ++i) {
        const uint16_t e = i % 32 == 31 ? map.odd_entry : map.entry;
        s.vram[(28 + n) * 0x800 + 2 * i] = static_cast<uint8_t>(e);
        s.vram[(28 + n) * 0x800 + 2 * i + 1] = static_cast<uint8_t>(e >> 8);
      }
    }
    s.io16(0x20, 0x100);
    s.io16(0x26, 0x100);
    s.io16(0x30, 0x100);
    s.io16(0x36, 0x100);
    s.io16(0x52, 0x0808);
    s.io16(0x54, 9);
    s.io16(0x48, 0x3F3F);
    s.io16(0x4A, 0x1F3F);
    for (uint32_t mode = 0; mode < 8; ++mode)
      for (uint32_t on = 0; on < 16; ++on)
        for (uint16_t bldcnt : bldcnts)
          for (uint16_t extra : extra_layers) {
            s.io16(0x00, mode | on << 8 | extra);
            s.io16(0x50, bldcnt);
            reference_line(want.data(), kLine, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(),
                           240);
            gba::compose_line(got.data(), kLine, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(),
                              s.pal.data(), 240, kLines, &bins, &held);
            if (!std::equal(want.begin() + kAt, want.begin() + kAt + 240 * 3, got.begin() + kAt))
              ADD_FAILURE() << map.name << ": dispcnt 0x" << std::hex << s.dispcnt() << " bldcnt 0x" << bldcnt;
          }
  }
}

}  // namespace

// Rotated and bitmap backgrounds whose line starts, ends or steps exactly on
// an edge of the bitmap or map (or one 1/256 pixel either side), moving right,
// left or not at all, in the whole line and inside a window; each line as the
// per-pixel composition draws it.
TEST(ComposeLineRandom, PointsOnTheEdgesOfBitmapsAndMaps) {
  struct Layout {
    uint16_t dispcnt;
    uint16_t bg2cnt;
    int32_t w, h;  // pixels the point must stay inside
  };
  const Layout layouts[] = {
      {0x0403, 0x0000, 240, 160},  // mode 3
      {0x0404, 0x0000, 240, 160},  // mode 4
      {0x0414, 0x0000, 240, 160},  // mode 4, second page
      {0x0405, 0x0000, 160, 128},  // mode 5
      {0x0415, 0x0000, 160, 128},  // mode 5, second page
      {0x0402, 0x0000, 128, 128},  // rotated map, 128 pixels
      {0x0401, 0xC000, 1024, 1024},  // rotated map, 1024 pixels
  };
  const int32_t steps[] = {256, -256, 255, 257, 1, -1, 0, 512, -512, 100, -100, 0x7FFF, -0x8000};
  State s = random_state(7);
  Rng r{77};
  for (uint32_t i = 0; i < gba::kVramBytes; ++i) s.vram[i] = static_cast<uint8_t>(r.chance(10) ? 0 : r.next());
  s.width = 240;
  s.io16(0x50, 0);  // no colour effects
  s.io16(0x22, 0);  // pb, pd 0: every line starts at the reference point
  s.io16(0x26, 0);
  std::vector<uint8_t> want(240 * kLines * 3), got(want.size());
  int failures = 0;
  for (const Layout& l : layouts) {
    const int32_t xs[] = {-l.w * 256, -257, -256, -255, -1, 0, 1, 255, 256, (l.w - 1) * 256 - 1,
                          (l.w - 1) * 256, l.w * 256 - 1, l.w * 256, l.w * 256 + 1, 120 * 256 + 128};
    const int32_t ys[] = {-1, 0, (l.h - 1) * 256 + 255, l.h * 256, 37 * 256 + 5};
    for (bool window : {false, true}) {
      // Window 0 holds BG2 over columns 37..200; outside, nothing.
      s.io16(0x00, static_cast<uint16_t>(l.dispcnt | (window ? 0x2000 : 0)));
      s.io16(0x40, 37 << 8 | 201);
      s.io16(0x44, 0 << 8 | 160);
      s.io16(0x48, 0x04);
      s.io16(0x4A, 0x00);
      s.io16(0x0C, l.bg2cnt);
      for (int32_t pa : steps)
        for (int32_t pc : {0, 1, -1, 256, -256, 64})
          for (int32_t x : xs)
            for (int32_t y : ys) {
              s.io16(0x20, static_cast<uint16_t>(pa));
              s.io16(0x24, static_cast<uint16_t>(pc));
              s.io16(0x28, static_cast<uint32_t>(x) & 0xFFFF);
              s.io16(0x2A, (static_cast<uint32_t>(x) >> 16) & 0x0FFF);
              s.io16(0x2C, static_cast<uint32_t>(y) & 0xFFFF);
              s.io16(0x2E, (static_cast<uint32_t>(y) >> 16) & 0x0FFF);
              reference_line(want.data(), 0, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(),
                             240);
              gba::compose_line(got.data(), 0, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(),
                                240, kLines);
              if (std::equal(want.begin(), want.begin() + 240 * 3, got.begin())) continue;
              size_t i = 0;
              while (want[i] == got[i]) ++i;
              if (++failures <= 10)
                ADD_FAILURE() << "dispcnt 0x" << std::hex << s.dispcnt() << std::dec << " pa " << pa << " pc " << pc
                              << " x " << x << " y " << y << ": column " << i / 3 << " differs";
            }
    }
  }
}
