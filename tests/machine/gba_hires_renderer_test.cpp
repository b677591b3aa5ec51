// The internal-resolution renderer through GbaPpu: replication, sub-pixel
// sampling of affine backgrounds, the surface cache, line-to-line measurement,
// publishing and the memory fall-back.
#include "machine/gba_hires_renderer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "machine/gba_ppu.h"
#include "machine/state_registry.h"
#include "machine/view_hooks.h"

namespace {

using gba::GbaHiresRenderer;
using gba::GbaPpu;

uint8_t x5(uint32_t c) { return static_cast<uint8_t>(c << 3 | c >> 2); }
std::vector<int> rgb15(uint16_t c) { return {x5(c & 31), x5((c >> 5) & 31), x5((c >> 10) & 31)}; }

uint16_t texel_colour(uint32_t k) { return static_cast<uint16_t>((k * 0x0C63 + 0x0400) & 0x7FFF); }
constexpr uint16_t kBg0Colour = 0x001F;

struct Machine {
  std::vector<uint8_t> io = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes);
  std::vector<uint8_t> pal = std::vector<uint8_t>(gba::kPaletteBytes);
  GbaPpu ppu;

  Machine() {
    tessel::state_reset();
    for (uint32_t i = 0; i < 128; ++i) put16(oam, i * 8, 0x0200);
    put16(pal, 0, 0x0421);
  }
  static void put16(std::vector<uint8_t>& m, uint32_t off, uint16_t v) {
    m.at(off) = static_cast<uint8_t>(v);
    m.at(off + 1) = static_cast<uint8_t>(v >> 8);
  }
  void io16(uint32_t off, uint16_t v) { put16(io, off, v); }
  // BG2 (mode 1): 128 x 128, char base 1, screen base 30; tile t (1..16) has
  // texel column c coloured with palette entry 1 + 8 * ((t - 1) & 1) + c... kept
  // simple: map column tx shows tile tx + 1 whose 8 columns use entries
  // 8 * (tx % 2) + 1 .. + 8.
  void affine_bg2(uint16_t pa, bool wrap = true) {
    io16(0x0C, static_cast<uint16_t>(30 << 8 | 1 << 2 | (wrap ? 0x2000 : 0) | 1));
    for (uint32_t t = 0; t < 16; ++t)
      for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 8; ++c) vram.at(0x4000 + (t + 1) * 64 + r * 8 + c) = static_cast<uint8_t>(8 * (t % 2) + c + 1);
    for (uint32_t k = 1; k <= 16; ++k) put16(pal, k * 2, texel_colour(k));
    for (uint32_t ty = 0; ty < 16; ++ty)
      for (uint32_t tx = 0; tx < 16; ++tx) vram.at(30 * 0x800 + ty * 16 + tx) = static_cast<uint8_t>(tx + 1);
    io16(0x20, pa);
    io16(0x26, 0x100);
  }
  // BG0 text: tile 1 (index 17, red) on even map columns, priority 0.
  void text_bg0() {
    io16(0x08, 31 << 8 | 0x80);
    for (uint32_t i = 0; i < 64; ++i) vram.at(64 + i) = 17;
    put16(pal, 17 * 2, kBg0Colour);
    for (uint32_t i = 0; i < 1024; ++i) put16(vram, 31 * 0x800 + i * 2, (i & 1) ? 0 : 1);
  }
  void line(uint32_t l) {
    const uint16_t dispcnt = static_cast<uint16_t>(io[0] | io[1] << 8);
    ppu.render_scanline(l, dispcnt, io.data(), vram.data(), oam.data(), pal.data());
  }
  void frame() {
    for (uint32_t l = 0; l < 160; ++l) line(l);
    ppu.frame_end();
  }
  // Pixel (x, y) of the published high-resolution frame.
  std::vector<int> at(uint32_t x, uint32_t y) const {
    const GbaHiresRenderer& r = *ppu.hires();
    const size_t i = (size_t{y} * r.factor * r.width + x) * 3;
    return {r.presented_surface.at(i), r.presented_surface.at(i + 1), r.presented_surface.at(i + 2)};
  }
  std::vector<int> guest(uint32_t x, uint32_t y) const {
    const size_t i = (size_t{y} * ppu.view_width() + x) * 3;
    return {ppu.front_surface()[i], ppu.front_surface()[i + 1], ppu.front_surface()[i + 2]};
  }
};

bool every_line(int, int) { return true; }

TEST(HiresRenderer, FactorSetterAndConstructorRanges) {
  Machine m;
  for (uint32_t f : {0u, 17u}) EXPECT_THROW(m.ppu.set_internal_resolution(f, every_line), std::invalid_argument);
  EXPECT_EQ(m.ppu.hires(), nullptr);
  ASSERT_TRUE(m.ppu.set_internal_resolution(3, every_line));
  GbaHiresRenderer* r = m.ppu.hires();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width, 240u);
  EXPECT_EQ(r->height, 160u);
  EXPECT_EQ(r->work_surface.size(), size_t{9} * 240 * 160 * 3);
  // The same factor keeps the renderer; a bad one keeps it too.
  EXPECT_TRUE(m.ppu.set_internal_resolution(3, nullptr));
  EXPECT_EQ(m.ppu.hires(), r);
  EXPECT_THROW(m.ppu.set_internal_resolution(17, every_line), std::invalid_argument);
  EXPECT_EQ(m.ppu.hires(), r);
  EXPECT_TRUE(m.ppu.set_internal_resolution(1, every_line));
  EXPECT_EQ(m.ppu.hires(), nullptr);
  for (uint32_t f : {0u, 1u, 17u}) EXPECT_THROW(GbaHiresRenderer{f}, std::invalid_argument);
  GbaHiresRenderer direct(2);
  EXPECT_THROW(direct.resize(239, 160), std::invalid_argument);
  EXPECT_THROW(direct.resize(240, 865), std::invalid_argument);
  EXPECT_STREQ(gba::hd_sampler_backend_name(), "HLE (cached indexed affine surface)");
}

TEST(HiresRenderer, Mode0RowsAreReplicatedAndEveryFrameIsPublished) {
  Machine m;
  m.text_bg0();
  m.io16(0, 0x0100);
  ASSERT_TRUE(m.ppu.set_internal_resolution(2, every_line));
  m.frame();
  const GbaHiresRenderer& r = *m.ppu.hires();
  EXPECT_EQ(r.hires_lines, 0u);
  EXPECT_EQ(r.presented_frames, 1u);
  EXPECT_TRUE(r.presented_valid);
  for (uint32_t y : {0u, 37u, 159u})
    for (uint32_t x : {0u, 8u, 239u})
      for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(m.at(2 * x + k % 2, 2 * y + k / 2), m.guest(x, y)) << x << "," << y;
  m.frame();
  EXPECT_EQ(r.presented_frames, 2u);
}

// PA = 0x80: two guest pixels per texel, so at factor 2 every texel covers
// four output columns; BG0 in front is the same in every sub-pixel.
TEST(HiresRenderer, AffineSubPixelsAtFactor2AndTextLayersPerGuestPixel) {
  Machine m;
  m.affine_bg2(0x80);
  m.io16(0, 0x0401);
  ASSERT_TRUE(m.ppu.set_internal_resolution(2, every_line));
  m.frame();
  const GbaHiresRenderer& r = *m.ppu.hires();
  EXPECT_EQ(r.hires_lines, 160u);
  EXPECT_EQ(r.samples, uint64_t{160} * 240 * 4);
  for (uint32_t texel = 0; texel < 16; ++texel)
    for (uint32_t j = 0; j < 4; ++j)
      EXPECT_EQ(m.at(4 * texel + j, 1), rgb15(texel_colour(8 * ((texel / 8) % 2) + texel % 8 + 1))) << texel << "," << j;

  Machine t;
  t.affine_bg2(0x40);
  t.text_bg0();
  t.io16(0, 0x0501);
  ASSERT_TRUE(t.ppu.set_internal_resolution(4, every_line));
  t.frame();
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(t.at(4 * 3 + k % 4, 4 * 9 + k / 4), rgb15(kBg0Colour)) << k;
  // Column 8 (BG0 transparent): BG2 at PA 0x40 changes texel every 4 sub-columns (one guest pixel).
  EXPECT_EQ(t.at(32, 0), rgb15(texel_colour(3)));
  EXPECT_EQ(t.at(35, 0), rgb15(texel_colour(3)));
  EXPECT_EQ(t.at(36, 0), rgb15(texel_colour(3)));
  EXPECT_EQ(t.at(44, 0), rgb15(texel_colour(3)));
  EXPECT_EQ(t.at(48, 0), rgb15(texel_colour(4)));
}

// The bilinear filter that --affine-filter switches on, at factor 2 and PA = 0x80 (four
// output columns a texel, a quarter texel apart): a sub-pixel between two texels mixes
// their colours by its distance; a transparent neighbour leaves the nearest texel, and
// so does the last column of a background without wraparound, whose last column mixes
// with the first one when it wraps.
TEST(HiresRenderer, AffineFilterBlendsNeighboursUnlessTransparentOrPastTheEdge) {
  // Texel column x of the scene: tile (x / 8) % 2 and column x % 8 give the palette entry.
  auto texel = [](uint32_t x) { return texel_colour(8 * ((x / 8) % 2) + x % 8 + 1); };
  auto mix = [](uint16_t a, uint16_t b, uint32_t fx) {
    uint16_t c = 0;
    for (uint32_t shift : {0u, 5u, 10u})
      c |= static_cast<uint16_t>(((((a >> shift) & 31u) * (256 - fx) + ((b >> shift) & 31u) * fx + 128) >> 8) << shift);
    return c;
  };
  struct Case {
    const char* name;
    bool wrap;
    uint16_t bg2x;          // reference X: the texel at output column 0
    bool clear_neighbour;   // texel column 3 (row 0) transparent
    uint32_t column;        // output column looked at, on row 0
    uint16_t want;
  };
  const Case cases[] = {
      {"on a texel", true, 0, false, 8, texel(2)},
      {"a quarter on", true, 0, false, 9, mix(texel(2), texel(3), 64)},
      {"half way", true, 0, false, 10, mix(texel(2), texel(3), 128)},
      {"three quarters on", false, 0, false, 11, mix(texel(2), texel(3), 192)},
      {"transparent neighbour", true, 0, true, 10, texel(2)},
      {"last column without wraparound", false, 0x7F00, false, 2, texel(127)},
      {"last column with wraparound", true, 0x7F00, false, 2, mix(texel(127), texel(0), 128)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.affine_bg2(0x80, c.wrap);
    if (c.clear_neighbour) m.vram.at(0x4000 + 64 + 3) = 0;
    m.io16(0x28, c.bg2x);
    m.io16(0, 0x0401);
    gba::affine_filter_enabled = 1;
    ASSERT_TRUE(m.ppu.set_internal_resolution(2, every_line));
    m.frame();
    EXPECT_EQ(m.at(c.column, 0), rgb15(c.want));
    // Off, the same sub-pixel shows its own texel.
    gba::affine_filter_enabled = 0;
    m.frame();
    EXPECT_EQ(m.at(c.column, 0), rgb15(texel(c.bg2x / 256 + c.column / 4 % 128)));
  }
  tessel::state_reset();
}

TEST(HiresRenderer, UnsupportedLineIsReplicatedAndBreaksTheMeasurement) {
  Machine m;
  m.affine_bg2(0x100);
  m.io16(0, 0x0401);
  m.io16(0x22, 0x10);  // PB
  ASSERT_TRUE(m.ppu.set_internal_resolution(2, [](int, int line) { return line != 80; }));
  for (uint32_t l = 0; l < 80; ++l) m.line(l);
  GbaHiresRenderer& r = *m.ppu.hires();
  const uint64_t samples = r.samples;
  m.line(80);
  EXPECT_EQ(r.samples, samples);
  EXPECT_FALSE(r.previous_line[0].active);
  m.line(81);
  EXPECT_EQ(r.current_line[0].dx_line, 0x10);
  EXPECT_EQ(r.current_line[0].dpa, 0);
  m.io16(0x20, 0x120);  // PA changes between lines 81 and 82
  m.line(82);
  EXPECT_EQ(r.current_line[0].dpa, 0x20);
  EXPECT_EQ(r.current_line[0].dx_line, 0x10);
}

TEST(HiresRenderer, ChangedTileRedrawsOnlyItsPositions) {
  Machine m;
  m.affine_bg2(0x100);
  m.io16(0, 0x0401);
  ASSERT_TRUE(m.ppu.set_internal_resolution(2, every_line));
  m.line(0);
  GbaHiresRenderer& r = *m.ppu.hires();
  gba::AffineSurfaceCache& c = r.surface_cache[0];
  ASSERT_EQ(c.size, 128);
  // Marks in the cached image at tile 2's position (map column 1) and tile 3's (column 2).
  c.surface[8] = 0xEE;
  c.surface[16] = 0xEE;
  for (uint32_t i = 0; i < 64; ++i) m.vram.at(0x4000 + 2 * 64 + i) = 5;  // tile 2 changes
  m.line(1);
  for (uint32_t ty = 0; ty < 16; ++ty) EXPECT_EQ(c.surface[(ty * 8) * 128 + 8], 5) << ty;
  EXPECT_EQ(c.surface[16], 0xEE);
  // A changed map entry redraws that position only.
  c.surface[16 + 128 * 8] = 0xEE;
  m.vram.at(30 * 0x800 + 2) = 1;
  m.line(2);
  EXPECT_EQ(c.surface[16], 1);
  EXPECT_EQ(c.surface[16 + 128 * 8], 0xEE);
}

TEST(HiresRenderer, InterruptedFrameIsNotPublished) {
  Machine m;
  m.affine_bg2(0x100);
  m.io16(0, 0x0401);
  ASSERT_TRUE(m.ppu.set_internal_resolution(2, every_line));
  m.frame();
  GbaHiresRenderer& r = *m.ppu.hires();
  ASSERT_TRUE(r.presented_valid);
  for (uint32_t l = 0; l < 80; ++l) m.line(l);
  m.ppu.set_expanded_view(8, 8, 0, 0);
  EXPECT_EQ(r.width, 256u);
  for (uint32_t l = 80; l < 160; ++l) m.line(l);
  m.ppu.frame_end();
  EXPECT_FALSE(r.presented_valid);
  EXPECT_EQ(r.presented_frames, 1u);
  m.frame();
  EXPECT_TRUE(r.presented_valid);
  EXPECT_EQ(r.presented_frames, 2u);
}

// Surfaces beyond the memory at hand: the renderer is dropped, never a throw.
TEST(HiresRenderer, AllocationFailureFallsBackToFactor1) {
  Machine m;
  m.ppu.set_hires_surface_limit(size_t{2} * 4 * 240 * 160 * 3);
  EXPECT_FALSE(m.ppu.set_internal_resolution(3, every_line));
  EXPECT_EQ(m.ppu.hires(), nullptr);
  EXPECT_TRUE(m.ppu.take_hires_fallback());
  EXPECT_FALSE(m.ppu.take_hires_fallback());
  ASSERT_TRUE(m.ppu.set_internal_resolution(2, every_line));
  m.ppu.set_expanded_view(40, 40, 0, 0);  // 320 x 160 needs more than the limit
  EXPECT_EQ(m.ppu.hires(), nullptr);
  EXPECT_TRUE(m.ppu.take_hires_fallback());
  m.io16(0, 0x0401);
  m.frame();  // composes at factor 1
  EXPECT_TRUE(m.ppu.frame_ready());
}

}  // namespace
