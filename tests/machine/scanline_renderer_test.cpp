/*
 * Checks the pixels that compose_line and GbaPpu produce against colours worked out from register,
 * palette, VRAM and OAM contents. Scene helpers write those contents in guest byte order, row()
 * composes one line into a marked buffer and frame() renders a whole picture, while at() and
 * rgb15() bring both sides to 8-bit RGB. Order matters in a scene: later writes replace earlier
 * ones, and some tests keep changing one Scene from step to step. Two tests carry bins from call
 * to call, one of them also a held colour, to show that kept state does not alter a line. Full
 * pictures are compared by checksum.
 */
#include "machine/scanline_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/gba_ppu.h"

namespace {

using gba::compose_line;

constexpr uint32_t kW = 240;
constexpr uint32_t kH = 160;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// The channels are cast to int because a uint8_t would be streamed as a character, which would
// make a failed comparison unreadable.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// Widens five bits to eight by repeating the top three bits at the bottom, so 0 stays 0 and 31
// becomes 255. For example 16 gives 128 | 4 = 132. The argument must be below 32.
uint8_t x5(uint32_t c) { return static_cast<uint8_t>(c << 3 | c >> 2); }

// Bit 15 is dropped, so 0x8000 | kRed and kRed give the same Rgb. Expected values can therefore be
// written as palette words whatever that bit holds.
Rgb rgb15(uint16_t c) { return {x5(c & 31), x5((c >> 5) & 31), x5((c >> 10) & 31)}; }

// Colour words hold red in bits 0 to 4, green in bits 5 to 9 and blue in bits 10 to 14.
constexpr uint16_t kRed = 0x001F, kGreen = 0x03E0, kBlue = 0x7C00, kWhite = 0x7FFF;

// Guest video memory and registers, each exactly the size of the real one so
// that the sanitizer catches any read past it.
struct Scene {
  // The explicit constructor call makes a zeroed vector of that length; braces around the number
  // would be taken as a list holding one element.
  std::vector<uint8_t> io = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes);
  std::vector<uint8_t> pal = std::vector<uint8_t>(gba::kPaletteBytes);

  // Stores the low byte first, as the guest does. Because at() checks the index, a wrong offset in
  // a test throws instead of silently writing outside the guest memory.
  static void put16(std::vector<uint8_t>& m, uint32_t off, uint16_t v) {
    m.at(off) = static_cast<uint8_t>(v);
    m.at(off + 1) = static_cast<uint8_t>(v >> 8);
  }
  void io16(uint32_t off, uint16_t v) { put16(io, off, v); }
  // The low half goes to the lower address, matching a little-endian 32-bit register such as the
  // background reference points at 0x28 and 0x2C.
  void io32(uint32_t off, uint32_t v) {
    io16(off, static_cast<uint16_t>(v));
    io16(off + 2, static_cast<uint16_t>(v >> 16));
  }
  // Entries 0 to 255 serve backgrounds and entries from 256 on serve objects, which is why object
  // colours are set as 256 + index in the tests. Entry 0 is also the backdrop.
  void colour(uint32_t entry, uint16_t c) { put16(pal, entry * 2, c); }
  void vram16(uint32_t addr, uint16_t v) { put16(vram, addr, v); }
  // Writes three of the four halfwords of an OAM entry. The fourth belongs to the affine
  // parameters interleaved with the entries, so obj() and obj_params() can be called in either
  // order without disturbing each other.
  void obj(uint32_t i, uint16_t a0, uint16_t a1, uint16_t a2) {
    put16(oam, i * 8, a0);
    put16(oam, i * 8 + 2, a1);
    put16(oam, i * 8 + 4, a2);
  }
  // Group g is spread over the last halfword of four consecutive OAM entries. Group 1, for
  // example, lies at bytes 38, 46, 54 and 62, inside entries 4 to 7. Values are signed 8.8 fixed
  // point, so 0x100 is 1.0.
  void obj_params(uint32_t g, int16_t pa, int16_t pb, int16_t pc, int16_t pd) {
    put16(oam, 32 * g + 6, static_cast<uint16_t>(pa));
    put16(oam, 32 * g + 14, static_cast<uint16_t>(pb));
    put16(oam, 32 * g + 22, static_cast<uint16_t>(pc));
    put16(oam, 32 * g + 30, static_cast<uint16_t>(pd));
  }
  // 4 bpp tile filled with one index.
  void tile4(uint32_t addr, uint8_t index) {
    // Each byte holds two pixels, so the index is copied to both nibbles: 3 becomes 0x33. The
    // index must be below 16, or its high bits would mix into the second pixel.
    for (uint32_t i = 0; i < 32; ++i) vram.at(addr + i) = static_cast<uint8_t>(index | index << 4);
  }
  void tile8(uint32_t addr, uint8_t index) {
    for (uint32_t i = 0; i < 64; ++i) vram.at(addr + i) = index;
  }
  // Every entry of a 32x32 text map block.
  void map_fill(uint32_t screen_base, uint16_t entry) {
    for (uint32_t i = 0; i < 1024; ++i) vram16(screen_base + 2 * i, entry);
  }
  // Sets PA and PD to 1.0 and PB and PC to 0, where param is the offset of PA. Affine and bitmap
  // backgrounds need this: with the zeroed registers of a new Scene every column would sample the
  // same texel. The reference point is left alone and is zero unless a test sets it.
  void identity(uint32_t param) {
    io16(param, 0x100);
    io16(param + 2, 0);
    io16(param + 4, 0);
    io16(param + 6, 0x100);
  }
  uint16_t dispcnt() const { return static_cast<uint16_t>(io[0] | io[1] << 8); }

  // Composes a single line with no kept state and returns only its bytes; line must lie inside the
  // frame for the slice to be valid. The filler 0xAB can't come from widening a five-bit channel,
  // whose low three bits repeat its top three, so a byte that was never written does not pass for
  // a colour.
  std::vector<uint8_t> row(int line, uint32_t width = kW) const {
    std::vector<uint8_t> frame(size_t{width} * kH * 3, 0xAB);
    compose_line(frame.data(), line, dispcnt(), io.data(), vram.data(), oam.data(), pal.data(), width, kH);
    return std::vector<uint8_t>(frame.begin() + static_cast<long>(size_t{width} * 3 * line),
                                frame.begin() + static_cast<long>(size_t{width} * 3 * (line + 1)));
  }
  // A new GbaPpu is used for each call, so nothing is carried from one scene to the next. The size
  // is fixed at 240x160.
  std::vector<uint8_t> frame() const {
    std::vector<uint8_t> out(size_t{kW} * kH * 3);
    gba::GbaPpu ppu;
    ppu.render_frame(out.data(), dispcnt(), io.data(), vram.data(), oam.data(), pal.data());
    return out;
  }
};

// There is no bounds check here: x must be below the width the row was composed with.
Rgb at(const std::vector<uint8_t>& row, uint32_t x) { return {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}; }

// BG0: 4 bpp, char base 0, screen base 31, tile 1 all index `index`, bank 0.
void solid_bg0(Scene& s, uint8_t index, uint16_t colour, uint16_t priority = 0) {
  // Screen base 31 puts the map at 0xF800, far from the tile at byte 32. DISPCNT is not touched,
  // so the caller still has to enable BG0. Index 0 makes a fully transparent layer, and then the
  // colour lands in the backdrop entry.
  s.io16(0x08, static_cast<uint16_t>(31 << 8 | priority));
  s.tile4(32, index);
  s.map_fill(31 * 0x800, 1);
  s.colour(index, colour);
}

// BG n (0..3) solid with palette entry 16 + n, 8 bpp tile, its own screen base.
void solid_bg(Scene& s, int n, uint16_t colour, uint16_t priority) {
  // Map, tile and palette entry all depend on n, so several layers can live in one scene without
  // overwriting each other. BG2 gets its map at 26 * 0x800 = 0xD000, tile 4 at byte 256 and
  // palette entry 18.
  const uint32_t screen = 24 + static_cast<uint32_t>(n);
  s.io16(0x08 + 2 * static_cast<uint32_t>(n), static_cast<uint16_t>(screen << 8 | 0x80 | priority));
  const uint8_t index = static_cast<uint8_t>(16 + n);
  s.tile8(64 * (2 + static_cast<uint32_t>(n)), index);
  s.map_fill(screen * 0x800, static_cast<uint16_t>(2 + n));
  s.colour(index, colour);
}

// Object tile data at VRAM 0x10000 + 32 * tile, 4 bpp.
void obj_tiles4(Scene& s, uint32_t tile, uint32_t count, uint8_t index) {
  // Fills consecutive tile numbers. That matches the rows of a larger object in 1D mapping; in 2D
  // mapping the next tile row starts 32 tiles further on.
  for (uint32_t t = 0; t < count; ++t) s.tile4(0x10000 + 32 * (tile + t), index);
}

TEST(ComposeLine, ForcedBlankIsWhiteWhateverElse) {
  Scene s;
  solid_bg0(s, 1, kRed);
  s.io16(0x00, 0x0080 | 0x0100 | 0x1000);
  // Darken at full strength with every layer as first target would turn the line black if colour
  // effects were applied during forced blank.
  s.io16(0x50, 0x00FF);
  s.io16(0x54, 16);
  auto row = s.row(10);
  for (uint32_t x = 0; x < kW; ++x) ASSERT_EQ(at(row, x), (Rgb{255, 255, 255})) << x;
}

TEST(ComposeLine, LinesOutsideTheFrameWriteNothing) {
  Scene s;
  std::vector<uint8_t> frame(size_t{kW} * kH * 3, 0xAB);
  for (int line : {-1, 160, 1000})
    compose_line(frame.data(), line, 0x0080, s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), kW, kH);
  for (uint8_t b : frame) ASSERT_EQ(b, 0xAB);
}

TEST(ComposeLine, TransparentTilePixelShowsBackdrop) {
  Scene s;
  solid_bg0(s, 0, kRed);  // tile made of index 0
  // This must follow solid_bg0, which has just written red into entry 0 because its index is 0.
  // The expected colour shows that the backdrop is read from that entry.
  s.colour(0, 0x1234);
  s.io16(0x00, 0x0100);
  auto row = s.row(5);
  EXPECT_EQ(at(row, 0), rgb15(0x1234));
  EXPECT_EQ(at(row, 239), rgb15(0x1234));
}

// Priority keys: lower background number in front at equal priority, objects
// in front of backgrounds, lower OAM index in front.
TEST(ComposeLine, PriorityOrder) {
  // prio1 and prio2 are the priorities of BG1 and BG2. The object fields count only when
  // with_objects is set, and lower numbers lie further in front.
  struct Case {
    const char* name;
    uint16_t prio1, prio2;
    bool with_objects;
    uint16_t obj3_prio, obj7_prio;
    uint16_t expect;
  };
  const Case cases[] = {
      {"bg1 before bg2 at equal priority", 1, 1, false, 0, 0, kGreen},
      {"bg2 before bg1 at lower priority value", 1, 0, false, 0, 0, kBlue},
      {"object before equal-priority backgrounds", 1, 1, true, 1, 1, kWhite},
      {"object 3 before object 7", 0, 0, true, 0, 0, kWhite},
      {"object 7 when 3 has lower priority", 0, 0, true, 2, 0, 0x2222},
      {"background before lower-priority object", 0, 0, true, 3, 3, kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    solid_bg(s, 1, kGreen, c.prio1);
    solid_bg(s, 2, kBlue, c.prio2);
    s.io16(0x00, 0x0600 | (c.with_objects ? 0x1000 : 0));
    if (c.with_objects) {
      obj_tiles4(s, 1, 1, 1);
      obj_tiles4(s, 2, 1, 2);
      s.colour(256 + 1, kWhite);
      s.colour(256 + 2, 0x2222);
      // A zeroed OAM entry is not absent: it is an enabled 8x8 object at the origin using tile 0.
      // Bit 9 without bit 8 switches an entry off, so all 128 are disabled before the wanted ones
      // are written.
      for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);  // disabled
      s.obj(3, 0, 0, static_cast<uint16_t>(c.obj3_prio << 10 | 1));
      s.obj(7, 0, 0, static_cast<uint16_t>(c.obj7_prio << 10 | 2));
    }
    EXPECT_EQ(at(s.row(3), 4), rgb15(c.expect));
  }
}

TEST(ComposeLine, AlphaBlendOfRedOverBlue) {
  Scene s;
  solid_bg(s, 0, kRed, 0);
  solid_bg(s, 2, kBlue, 1);
  s.io16(0x00, 0x0500);
  // BG0 is the first target and BG2 the second, with both weights 8 out of 16. Red comes to 31 * 8
  // / 16 = 15.5 and is expected as 16, which widens to 132, so the blend has to round rather than
  // cut off. Truncation would give 15, or 123.
  s.io16(0x50, 0x0441);
  s.io16(0x52, 0x0808);
  EXPECT_EQ(at(s.row(0), 100), (Rgb{132, 0, 132}));
}

// Brighten/darken and the 6-bit green with bit 15.
TEST(ComposeLine, ColourEffects) {
  struct Case {
    const char* name;
    uint16_t top, under, bldcnt, bldalpha, bldy;
    Rgb expect;
  };
  // Green is computed in six bits with bit 15 as the lowest. Darkening white by 8 takes 62 to 31,
  // which is 15 in five bits, while red and blue go from 31 to 16. With 0x8000 in both layers at
  // full weight, the low bits add up to 2, which is 1 in five bits and gives 0x0020.
  const Case cases[] = {
      {"brighten 16 makes white", 0x1234, 0, 0x0081, 0, 16, {255, 255, 255}},
      {"brighten 20 acts as 16", 0x0421, 0, 0x0081, 0, 20, {255, 255, 255}},
      {"darken 16 makes black", 0x7FFF, 0, 0x00C1, 0, 16, {0, 0, 0}},
      {"darken 8, green in 6 bits", 0x7FFF, 0, 0x00C1, 0, 8, rgb15(16 | 15 << 5 | 16 << 10)},
      {"evy 0 leaves colour", 0x1234, 0, 0x00C1, 0, 0, rgb15(0x1234)},
      {"not a first target", 0x1234, 0, 0x0082, 0, 16, rgb15(0x1234)},
      {"bit 15 counts in alpha", 0x8000, 0x8000, 0x0441, 0x1010, 0, rgb15(0x0020)},
      {"zero stays zero", 0x0000, 0x0000, 0x0441, 0x1010, 0, rgb15(0x0000)},
      {"alpha clamps at 31", 0x7FFF, 0x7FFF, 0x0441, 0x1010, 0, {255, 255, 255}},
      {"alpha weights above 16 act as 16", 0x001F, 0x0000, 0x0441, 0x1F1F, 0, rgb15(0x001F)},
      {"alpha needs a second target", 0x001F, 0x7C00, 0x0041, 0x0808, 0, rgb15(0x001F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    // The top colour sits in BG0 at priority 0 and the other in BG2 at priority 1, so a BLDCNT of
    // 0x0441 blends the first over the second, and 0x0082 names BG1, which is not shown.
    solid_bg(s, 0, c.top, 0);
    solid_bg(s, 2, c.under, 1);
    s.io16(0x00, 0x0500);
    s.io16(0x50, c.bldcnt);
    s.io16(0x52, c.bldalpha);
    s.io16(0x54, c.bldy);
    EXPECT_EQ(at(s.row(0), 10), c.expect);
  }
}

// Objects take part in colour effects only when semi-transparent, and two
// objects never blend with each other.
TEST(ComposeLine, ObjectBlending) {
  struct Case {
    const char* name;
    uint16_t obj0_mode;  // attribute 0 bits 10-11
    bool second_object;
    uint16_t bldcnt;
    Rgb expect;
  };
  // Equal weights of 8 turn full red and full blue into 16 each, by the same rounding as for two
  // backgrounds.
  const Rgb half = rgb15(16 | 16 << 10);
  // The first case names objects as first target in BLDCNT and still expects plain red. The last
  // has both objects and BG2 as second targets; plain red there means that the object behind stops
  // the blend and that BG2 is not used in its place.
  const Case cases[] = {
      {"plain object is not blended", 0, false, 0x0450 | 0x0400, rgb15(kRed)},
      {"semi-transparent object blends with mode 0", 1, false, 0x0400, half},
      {"semi-transparent object blends with mode 1", 1, false, 0x0450, half},
      {"front object does not blend with object behind", 1, true, 0x1400, rgb15(kRed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    solid_bg(s, 2, kBlue, 1);
    s.io16(0x00, 0x1400);
    s.io16(0x50, c.bldcnt);
    s.io16(0x52, 0x0808);
    obj_tiles4(s, 1, 1, 1);
    obj_tiles4(s, 2, 1, 2);
    s.colour(257, kRed);
    s.colour(258, kGreen);
    for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
    s.obj(0, static_cast<uint16_t>(c.obj0_mode << 10), 0, 1);
    if (c.second_object) s.obj(1, 0x0400, 0, 2);
    EXPECT_EQ(at(s.row(2), 3), c.expect);
  }
}

TEST(ComposeLine, WindowEdges) {
  struct Case {
    const char* name;
    uint16_t win0h, win0v;
    int line;
    int first, last;  // covered columns, first > last for none
  };
  // Both registers hold the start in the high byte and the exclusive end in the low byte, so 10 <<
  // 8 | 20 covers columns 10 to 19. An end below the start reaches the right edge without wrapping
  // to the left. In the rows that cover nothing, first is 1 and last is 0, which makes the inside
  // test false for every column.
  const Case cases[] = {
      {"x2 below x1 runs to the right edge only", 200 << 8 | 100, 0x00A0, 0, 200, 239},
      {"equal edges cover nothing", 50 << 8 | 50, 0x00A0, 0, 1, 0},
      {"plain span", 10 << 8 | 20, 0x00A0, 0, 10, 19},
      {"x2 beyond width clamps", 230 << 8 | 255, 0x00A0, 0, 230, 239},
      {"y2 0xff covers to the last line", 0 << 8 | 240, 100 << 8 | 0xFF, 159, 0, 239},
      {"above y1 is outside", 0 << 8 | 240, 100 << 8 | 0xFF, 99, 1, 0},
      {"y2 is exclusive", 0 << 8 | 240, 10 << 8 | 20, 20, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    solid_bg0(s, 1, kRed);
    s.colour(0, kBlue);
    s.io16(0x00, 0x2100);
    s.io16(0x40, c.win0h);
    s.io16(0x44, c.win0v);
    s.io16(0x48, 0x0001);  // inside: BG0
    s.io16(0x4A, 0x0000);  // outside: nothing
    auto row = s.row(c.line);
    for (int x = 0; x < static_cast<int>(kW); ++x) {
      const bool inside = x >= c.first && x <= c.last;
      ASSERT_EQ(at(row, static_cast<uint32_t>(x)), rgb15(inside ? kRed : kBlue)) << x;
    }
  }
}

// Window 0 over window 1 over the object window over the outside.
TEST(ComposeLine, WindowPrecedenceAndObjectWindow) {
  Scene s;
  solid_bg(s, 0, kRed, 0);
  solid_bg(s, 1, kGreen, 1);
  solid_bg(s, 2, kBlue, 2);
  s.colour(0, 0x0000);
  s.io16(0x00, 0x0700 | 0x2000 | 0x4000 | 0x8000);
  // Window 0 takes columns 0 to 19 and window 1 columns 10 to 39, so they overlap on 10 to 19. The
  // object window spans 30 to 45 and overlaps window 1 on 30 to 39. Each overlap must show the
  // layer of the stronger window, which gives the four spans checked below.
  s.io16(0x40, 0 << 8 | 20);
  s.io16(0x44, 0x00A0);
  s.io16(0x42, 10 << 8 | 40);
  s.io16(0x46, 0x00A0);
  s.io16(0x48, 0x0201);  // win0 BG0, win1 BG1
  s.io16(0x4A, 0x0400);  // outside none, object window BG2
  obj_tiles4(s, 600, 8, 3);
  for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
  s.obj(5, 0x0800 | 0x0000, 1 << 14 | 30, 600);  // 16x16 object-window object at x 30
  auto row = s.row(4);
  struct Span {
    int from, to;
    uint16_t colour;
  };
  const Span spans[] = {{0, 19, kRed}, {20, 39, kGreen}, {40, 45, kBlue}, {46, 239, 0}};
  for (const Span& sp : spans)
    for (int x = sp.from; x <= sp.to; ++x) ASSERT_EQ(at(row, static_cast<uint32_t>(x)), rgb15(sp.colour)) << x;
  // The object-window object is never drawn itself, even with objects on.
  s.io16(0x00, 0x1700 | 0x8000);
  s.io16(0x4A, 0x1400);
  // With windows 0 and 1 off, column 32 is governed by the object window alone, which now admits
  // objects as well as BG2. A drawn object would show its own palette entry 259, which is still
  // black, instead of blue.
  EXPECT_EQ(at(s.row(4), 32), rgb15(kBlue));
}

TEST(ComposeLine, ObjectAtNegativeXShowsItsRightColumns) {
  Scene s;
  s.io16(0x00, 0x1000 | 0x0040);  // objects, 1D mapping
  // 16x16 object, tiles 0 and 1 per tile row; colour index = column.
  for (uint32_t col = 0; col < 16; ++col)
    for (uint32_t row = 0; row < 16; ++row) {
      // In 1D mapping the four tiles of the object follow each other, so the lower pair is tiles 2
      // and 3. Each row of a tile takes four bytes, and an even column is the low nibble of its
      // byte.
      const uint32_t tile = (col / 8) + 2 * (row / 8);
      const uint32_t a = 0x10000 + tile * 32 + (row & 7) * 4 + (col & 7) / 2;
      // The index runs from 1 to 15 and then back to 1 for column 15. It is never 0, so no column
      // of the object is transparent.
      const uint8_t idx = static_cast<uint8_t>(col % 15 + 1);
      s.vram[a] = static_cast<uint8_t>((col & 1) ? (s.vram[a] & 0x0F) | idx << 4 : (s.vram[a] & 0xF0) | idx);
    }
  for (uint32_t i = 1; i < 16; ++i) s.colour(256 + i, static_cast<uint16_t>(i));
  s.colour(0, 0x7000);
  for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
  // X is a nine-bit field, so 500 stands for 500 - 512 = -12. Columns 12 to 15 of the object land
  // on screen columns 0 to 3 with indices 13, 14, 15 and 1, and column 4 is already backdrop.
  s.obj(0, 0, 1 << 14 | 500, 0);
  auto row = s.row(0);
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(at(row, x), rgb15(static_cast<uint16_t>((12 + x) % 15 + 1))) << x;
  EXPECT_EQ(at(row, 4), rgb15(0x7000));
}

TEST(ComposeLine, ObjectFlipsAndAffine) {
  // 8x8 object whose left half is index 1 and right half index 2.
  Scene s;
  s.io16(0x00, 0x1000);
  for (uint32_t row = 0; row < 8; ++row) {
    s.vram[0x10000 + 32 + row * 4 + 0] = 0x11;
    s.vram[0x10000 + 32 + row * 4 + 1] = 0x11;
    s.vram[0x10000 + 32 + row * 4 + 2] = 0x22;
    s.vram[0x10000 + 32 + row * 4 + 3] = 0x22;
  }
  s.colour(257, kRed);
  s.colour(258, kBlue);
  for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
  struct Case {
    const char* name;
    uint16_t a0, a1;
    int16_t pa, pc;
    uint32_t left_x, right_x;
    uint16_t left, right;
  };
  // Affine objects are sampled around their centre. With PA at -1.0, screen column x reads texel 4
  // - (x - 4): column 0 gives 8, which is outside, so the mirrored object is checked from column
  // 1, which gives 7. Double size widens the box to 16, whose centre is 8, so the 8 texels appear
  // at columns 4 to 11.
  const Case cases[] = {
      {"plain", 0, 0, 0, 0, 0, 7, kRed, kBlue},
      {"horizontal flip", 0, 0x1000, 0, 0, 0, 7, kBlue, kRed},
      {"affine identity", 0x0100, 0, 0x100, 0, 0, 7, kRed, kBlue},
      {"affine mirror", 0x0100, 0, -0x100, 0, 1, 7, kBlue, kRed},
      {"affine double size centres the object", 0x0300, 0, 0x100, 0, 4, 11, kRed, kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.obj_params(0, c.pa, 0, c.pc, 0x100);
    s.obj(0, c.a0, c.a1, 1);
    const int line = (c.a0 & 0x200) ? 4 : 0;
    auto row = s.row(line);
    EXPECT_EQ(at(row, c.left_x), rgb15(c.left));
    EXPECT_EQ(at(row, c.right_x), rgb15(c.right));
  }
}

// Which tile holds the lower-right 8x8 block of a 16x16 object at tile 10.
TEST(ComposeLine, ObjectTileMapping) {
  struct Case {
    bool bpp8, one_dim;
    uint32_t tile;
  };
  // In 1D mapping each tile row of the object adds 2 tiles: 10 + 2 + 1 = 13. In 2D it adds 32: 10
  // + 32 + 1 = 43. Tile numbers count 32-byte units, so an 8 bpp tile takes two of them, giving 10
  // + 3 * 2 = 16 and 10 + 32 + 2 = 44.
  const Case cases[] = {{false, true, 13}, {false, false, 43}, {true, true, 16}, {true, false, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bpp8 " << c.bpp8 << " 1d " << c.one_dim);
    Scene s;
    s.io16(0x00, static_cast<uint16_t>(0x1000 | (c.one_dim ? 0x40 : 0)));
    s.colour(0, kBlue);
    // An 8 bpp object uses the whole byte 0x57 as its index, while the 4 bpp one uses nibble 7 in
    // bank 3. The bank is set in both kinds, so this also shows that 8 bpp ignores it.
    s.colour(256 + 0x57, kRed);
    s.colour(256 + 3 * 16 + 7, kRed);
    for (uint32_t i = 0; i < (c.bpp8 ? 64u : 32u); ++i)
      s.vram.at(0x10000 + 32 * c.tile + i) = c.bpp8 ? 0x57 : 0x77;
    for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
    s.obj(0, static_cast<uint16_t>(c.bpp8 ? 0x2000 : 0), 1 << 14, 3 << 12 | 10);
    auto row = s.row(8);
    EXPECT_EQ(at(row, 8), rgb15(kRed));
    EXPECT_EQ(at(row, 15), rgb15(kRed));
    // Only the one tile holds data, so the pixels just left of and just above the block must be
    // backdrop. A wrong tile choice would move the red block or lose it.
    EXPECT_EQ(at(row, 7), rgb15(kBlue));
    EXPECT_EQ(at(s.row(7), 8), rgb15(kBlue));
  }
}

TEST(ComposeLine, BitmapModes) {
  Scene s;
  s.identity(0x20);
  s.colour(0, kBlue);
  // Mode 3: colour 0 is opaque black.
  s.io16(0x00, 0x0403);
  // Backdrop is blue here, so a black pixel can only come from the bitmap itself.
  s.vram16(0, 0x0000);
  s.vram16(2, kRed);
  auto row = s.row(0);
  EXPECT_EQ(at(row, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(row, 1), rgb15(kRed));
  // Mode 4: index 0 is transparent; DISPCNT bit 4 selects the frame at 0xA000.
  s.io16(0x00, 0x0404);
  s.vram[0] = 0;
  s.vram[1] = 5;
  // The two frames differ at the first pixel: index 0 in the first and index 6 in the second, so
  // blue or red tells which one was read.
  s.vram[0xA000] = 6;
  s.colour(5, kGreen);
  s.colour(6, kRed);
  row = s.row(0);
  EXPECT_EQ(at(row, 0), rgb15(kBlue));
  EXPECT_EQ(at(row, 1), rgb15(kGreen));
  s.io16(0x00, 0x0414);
  EXPECT_EQ(at(s.row(0), 0), rgb15(kRed));
  // Mode 5: 160 wide; columns beyond it show the backdrop.
  s.io16(0x00, 0x0405);
  s.vram16(159 * 2, kGreen);
  row = s.row(0);
  EXPECT_EQ(at(row, 159), rgb15(kGreen));
  EXPECT_EQ(at(row, 160), rgb15(kBlue));
  EXPECT_EQ(at(s.row(128), 0), rgb15(kBlue));
  // Mode 3 ignores the frame select bit.
  s.io16(0x00, 0x0413);
  // The red pixel at byte 2 is still in place from the first mode 3 check, as the writes in
  // between did not touch bytes 2 and 3.
  EXPECT_EQ(at(s.row(0), 1), rgb15(kRed));
}

TEST(ComposeLine, ObjectTilesBelow512AreHiddenInBitmapModes) {
  for (uint16_t tile : {uint16_t{100}, uint16_t{600}}) {
    SCOPED_TRACE(tile);
    Scene s;
    // Mode 3 with only objects enabled: BG2 stays off, so a hidden object leaves backdrop and not
    // a bitmap pixel.
    s.io16(0x00, 0x1003);
    s.colour(0, kBlue);
    s.colour(257, kRed);
    obj_tiles4(s, tile, 1, 1);
    for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
    s.obj(0, 0, 0, tile);
    EXPECT_EQ(at(s.row(0), 0), rgb15(tile >= 512 ? kRed : kBlue));
  }
}

TEST(ComposeLine, AffineBackgroundWraparound) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap);
    Scene s;
    s.io16(0x00, 0x0401);  // mode 1, BG2
    // Screen base 8 gives 0x4000, past the tile data, and size 0 gives a map of 128x128 pixels.
    // Bit 13 selects wrapping, so from column 128 on the line either repeats or falls back to the
    // backdrop.
    s.io16(0x0C, static_cast<uint16_t>(8 << 8 | (wrap ? 0x2000 : 0)));
    s.identity(0x20);
    s.colour(0, kBlue);
    // 16x16 map of one-byte entries at 0x4000; tile t has index t + 1.
    for (uint32_t t = 0; t < 16; ++t) {
      s.tile8(64 * t, static_cast<uint8_t>(t + 1));
      s.colour(t + 1, static_cast<uint16_t>(0x100 + t));
    }
    for (uint32_t ty = 0; ty < 16; ++ty)
      for (uint32_t tx = 0; tx < 16; ++tx) s.vram.at(0x4000 + ty * 16 + tx) = static_cast<uint8_t>(tx);
    auto row = s.row(0);
    EXPECT_EQ(at(row, 0), rgb15(0x100));
    EXPECT_EQ(at(row, 127), rgb15(0x10F));
    for (uint32_t x = 128; x < 240; ++x)
      ASSERT_EQ(at(row, x), wrap ? at(row, x - 128) : rgb15(kBlue)) << x;
  }
}

TEST(ComposeLine, TextBackgroundScrollAndLargeMaps) {
  Scene s;
  // 512x512 map at screen base 8: four blocks, tile 1..4 per block.
  s.io16(0x00, 0x0100);
  s.io16(0x08, 0xC000 | 8 << 8);
  for (uint16_t b = 0; b < 4; ++b) {
    s.tile4(32 * (1 + b), static_cast<uint8_t>(1 + b));
    s.colour(1 + b, static_cast<uint16_t>(0x1000 + b));
    s.map_fill(8 * 0x800 + b * 0x800, static_cast<uint16_t>(1 + b));
  }
  struct Case {
    uint16_t hofs, vofs;
    int line;
    uint32_t x;
    uint16_t block;
  };
  // The block is the scrolled column / 256 plus twice the scrolled line / 256, after both wrap at
  // 512. Scroll 20 at column 239 reads 259, in block 1. Scroll 511 reads column 511 at x 0 but
  // wraps to 0 at x 1, and scroll 0x200 acts as 0 because the offset has nine bits.
  const Case cases[] = {
      {0, 0, 0, 0, 0},     {0, 0, 0, 239, 0},   {20, 0, 0, 239, 1},  {256, 0, 0, 0, 1},
      {0, 256, 0, 0, 2},   {300, 300, 0, 0, 3}, {511, 0, 0, 0, 1},   {511, 0, 0, 1, 0},
      {0x200, 0, 0, 0, 0}, {0, 511, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hofs << "," << c.vofs << " x" << c.x);
    s.io16(0x10, c.hofs);
    s.io16(0x12, c.vofs);
    EXPECT_EQ(at(s.row(c.line), c.x), rgb15(static_cast<uint16_t>(0x1000 + c.block)));
  }
}

// Addresses at or past 96 KiB read as transparent (the sanitizer build checks
// that nothing is read beyond the buffer).
TEST(ComposeLine, VideoMemoryIsBoundedAt96KiB) {
  Scene s;
  s.colour(0, kBlue);
  // Text BG0, 8 bpp, char base 3 (0xC000): tile 1023 lies far past VRAM.
  s.io16(0x00, 0x1100 | 0x0040);
  // Tile 1023 starts at 0xC000 + 1023 * 64 = 0x1BFC0, while video memory ends at 0x18000.
  s.io16(0x08, 31 << 8 | 0x80 | 3 << 2);
  s.map_fill(31 * 0x800, 1023);
  for (uint32_t i = 0; i < 256; ++i) s.colour(i + 1, kRed);
  // Filling stops at 0xF800, where the map begins. Everything below it is index 1, which is red,
  // so an address folded back into low memory would show up.
  std::fill(s.vram.begin(), s.vram.begin() + 0xF800, 0x01);
  // Objects with the last tile numbers, 64x64 8 bpp, 1D mapping.
  for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x2000 | 0 << 14, 3 << 14, 1023);
  for (int line : {0, 63, 159}) {
    auto row = s.row(line);
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(at(row, x), rgb15(kBlue)) << x;
  }
  // Mode 5 frame 1 stays inside; mode 4 frame 1 last pixel too.
  s.io16(0x00, 0x0415);
  s.identity(0x20);
  s.io16(0x26, 0x100);
  // The result is not compared; the reads themselves are the check. Frame 1 of mode 5 ends at
  // 0xA000 + 160 * 128 * 2 = 0x14000, and frame 1 of mode 4 ends at 0xA000 + 240 * 160 = 0x13600.
  s.row(127);
  s.io16(0x00, 0x0414);
  s.row(159);
}

// Line numbers far past the picture (a caller's `lines` larger than 160) and
// extreme affine parameters wrap instead of overflowing.
TEST(ComposeLine, ExtremeAffineArithmeticStaysDefined) {
  Scene s;
  s.colour(0, kBlue);
  for (uint16_t mode : {uint16_t{0x0401}, uint16_t{0x0403}}) {
    s.io16(0x00, mode);
    s.io16(0x0C, 0x0000);
    s.io16(0x20, 0x7FFF);
    s.io16(0x22, 0x7FFF);
    s.io16(0x24, 0x8000);
    s.io16(0x26, 0x8000);
    // The reference points are 28-bit signed values: 0x07FFFFFF is the largest and 0x08000000 the
    // most negative.
    s.io32(0x28, 0x07FFFFFF);
    s.io32(0x2C, 0x08000000);
    // One-pixel rows keep the frame small; line * PB passes 2^31 near the end.
    const uint32_t lines = 70000;
    std::vector<uint8_t> frame(size_t{lines} * 3, 0xAB);
    // At the last line the product is 69999 * 32767 = 2293657233, above 2^31. In mode 3 a zero
    // halfword would be opaque black, so blue also shows that the sampled point fell outside the
    // bitmap.
    for (int line : {0, 159, static_cast<int>(lines - 1)}) {
      compose_line(frame.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), 1,
                   lines);
      EXPECT_EQ(frame[size_t(line) * 3 + 2], 255) << line;  // backdrop blue
    }
  }
}

TEST(ComposeLine, MosaicChangesNothing) {
  Scene s;
  s.io16(0x00, 0x1100);
  s.io16(0x08, 31 << 8);
  for (uint32_t t = 0; t < 4; ++t) s.tile4(32 * (t + 1), static_cast<uint8_t>(t + 1));
  // Neighbouring tiles differ in colour, so a mosaic of 16 pixels would merge two of them and be
  // visible in the comparison.
  for (uint32_t i = 0; i < 1024; ++i) s.vram16(31 * 0x800 + 2 * i, static_cast<uint16_t>(1 + i % 4));
  for (uint32_t i = 1; i < 5; ++i) s.colour(i, static_cast<uint16_t>(i * 0x0421));
  obj_tiles4(s, 1, 1, 1);
  s.colour(257, kRed);
  for (uint32_t i = 0; i < 128; ++i) s.obj(i, 0x0200, 0, 0);
  s.obj(0, 0, 13, 1);
  const auto plain = s.row(3);
  s.io16(0x08, 31 << 8 | 0x40);
  s.io16(0x4C, 0xFFFF);
  // Bit 12 requests mosaic for the object, bit 6 of BG0CNT did so for the background, and the
  // register at 0x4C asks for the largest blocks. The line must equal the one composed before any
  // of this was set.
  s.obj(0, 0x1000, 13, 1);
  EXPECT_EQ(s.row(3), plain);
}

TEST(ComposeLine, NarrowLineWritesOnlyItsWidth) {
  Scene s;
  solid_bg0(s, 1, kRed);
  s.io16(0x00, 0x0100);
  std::vector<uint8_t> frame(size_t{100} * kH * 3, 0xAB);
  compose_line(frame.data(), 2, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), 100, kH);
  for (size_t i = 0; i < frame.size(); ++i) {
    const bool in_row = i >= 2 * 300 && i < 3 * 300;
    if (!in_row) {
      ASSERT_EQ(frame[i], 0xAB) << i;
    }
  }
  EXPECT_EQ(frame[2 * 300], 255);
}

// Bins kept across lines keep the colours of 4 bpp tile rows too: a palette
// bank rewritten between two lines shows on the second. Tile 1 alternates indices 1 and 2 (odd pixels 2), shown
// through bank 1 and, from column 128 on, bank 3; a flipped row swaps them and
// a scroll of one pixel moves every pair across its byte.
TEST(ComposeLine, KeptTileColoursFollowThePalette) {
  Scene s;
  s.io16(0x00, 0x0100);
  s.io16(0x08, 31 << 8);
  for (uint32_t i = 0; i < 32; ++i) s.vram.at(32 + i) = 0x21;
  for (uint32_t ty = 0; ty < 32; ++ty)
    for (uint32_t tx = 0; tx < 32; ++tx) s.vram16(31 * 0x800 + 2 * (ty * 32 + tx), tx < 16 ? 0x1001 : 0x3001);
  s.colour(17, kRed);
  s.colour(18, kGreen);
  s.colour(49, kBlue);
  s.colour(50, kWhite);
  // One object serves all the steps, while each step composes the next line into a new frame.
  // Anything stale can therefore only come from these bins.
  gba::ObjectLineBins bins;
  struct Step {
    const char* name;
    uint32_t entry, colour;  // palette entry rewritten before the line
    uint16_t hofs, map_entry_flip;
    uint16_t even_left, odd_left, even_right, odd_right;
  };
  // Palette changes add up from step to step. With a scroll of one, column 2 reads source column
  // 3, an odd pixel, and shows entry 18 where it showed entry 17 before. The flip sends column 2
  // to pixel 5 of its tile, which is odd too.
  const Step steps[] = {
      {"first line", 0, 0, 0, 0, kRed, kGreen, kBlue, kWhite},
      {"bank 1 rewritten", 17, 0x1234, 0, 0, 0x1234, kGreen, kBlue, kWhite},
      {"bank 3 rewritten", 50, 0x0421, 0, 0, 0x1234, kGreen, kBlue, 0x0421},
      {"scrolled by one", 18, 0x7001, 1, 0, 0x7001, 0x1234, 0x0421, kBlue},
      {"flipped", 49, 0x2222, 0, 0x400, 0x7001, 0x1234, 0x0421, 0x2222},
  };
  int line = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Entry 0 means that nothing is rewritten, so a step can't change the backdrop.
    if (st.entry) s.colour(st.entry, static_cast<uint16_t>(st.colour));
    s.io16(0x10, st.hofs);
    for (uint32_t ty = 0; ty < 32; ++ty)
      for (uint32_t tx = 0; tx < 32; ++tx)
        s.vram16(31 * 0x800 + 2 * (ty * 32 + tx), static_cast<uint16_t>((tx < 16 ? 0x1001 : 0x3001) | st.map_entry_flip));
    std::vector<uint8_t> frame(size_t{kW} * kH * 3, 0xAB);
    compose_line(frame.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), kW, kH,
                 &bins);
    const std::vector<uint8_t> row(frame.begin() + static_cast<long>(kW * 3 * line),
                                   frame.begin() + static_cast<long>(kW * 3 * (line + 1)));
    ++line;
    EXPECT_EQ(at(row, 2), rgb15(st.even_left));
    EXPECT_EQ(at(row, 3), rgb15(st.odd_left));
    EXPECT_EQ(at(row, 140), rgb15(st.even_right));
    EXPECT_EQ(at(row, 141), rgb15(st.odd_right));
  }
}

// One row composed again and again with what it holds kept beside it: each
// line is exactly the line composed alone, and the row is known to hold one
// colour only where the line came out in one. The scenes run in order over the
// same row, so a line in the colour the row already holds is left as it is.
TEST(ComposeLine, ARowKnownToHoldOneColourStaysExactlyItsLine) {
  struct Step {
    const char* name;
    void (*set)(Scene&);
    uint16_t held;  // what the row is known to hold afterwards
  };
  const uint16_t mixed = gba::kRowMixed;
  const Step steps[] = {
      {"backdrop red", [](Scene& s) { s.colour(0, kRed); }, kRed},
      {"the same again", [](Scene&) {}, kRed},
      {"backdrop red with bit 15", [](Scene& s) { s.colour(0, 0x8000 | kRed); }, kRed},
      {"backdrop blue", [](Scene& s) { s.colour(0, kBlue); }, kBlue},
      {"BG0 on over a map of transparent tiles",
       [](Scene& s) {
         s.io16(0x00, 0x0100);
         s.io16(0x08, 30 << 8);
       },
       kBlue},
      {"an opaque tile in a map column the line does not show",
       [](Scene& s) {
         s.tile4(32, 3);
         s.colour(3, kGreen);
         // Map column 31 covers pixels 248 to 255, beyond the 240 shown. A scroll of 16 brings
         // them to columns 232 to 239.
         for (uint32_t ty = 0; ty < 32; ++ty) s.vram16(30 * 0x800 + 2 * (ty * 32 + 31), 1);
       },
       kBlue},
      {"scrolled to show it", [](Scene& s) { s.io16(0x10, 16); }, mixed},
      {"scrolled away again, backdrop green", [](Scene& s) {
         s.io16(0x10, 0);
         s.colour(0, kGreen);
       },
       kGreen},
      {"8 bpp map of a transparent tile row over a tile with an opaque row",
       [](Scene& s) {
         s.io16(0x08, 30 << 8 | 0x80);
         s.map_fill(30 * 0x800, 2);
         s.vram.at(2 * 64 + 16) = 5;  // row 2, which line 5 reads flipped
         s.colour(5, kWhite);
       },
       kGreen},
      {"vertically flipped onto its opaque row", [](Scene& s) { s.map_fill(30 * 0x800, 0x802); }, mixed},
      {"a map row of transparent tile rows, entries flipped apart",
       [](Scene& s) {
         s.map_fill(30 * 0x800, 2);
         for (uint32_t i = 0; i < 1024; i += 2) s.vram16(30 * 0x800 + 2 * i, 0x402);
       },
       kGreen},
      {"512-column map, the right block opaque", [](Scene& s) {
         // Size 1 places a second block of 256 columns to the right, at screen base 31. It stays
         // out of view until the scroll reaches it.
         s.io16(0x08, 30 << 8 | 0x80 | 0x4000);
         s.map_fill(30 * 0x800, 2);
         s.map_fill(31 * 0x800, 0x802);
       },
       kGreen},
      {"scrolled onto the right block", [](Scene& s) { s.io16(0x10, 256); }, mixed},
      {"BG0 off, brighten the backdrop", [](Scene& s) {
         s.io16(0x00, 0x0000);
         // Brightening applies to the backdrop alone. At strength 8 the empty red and blue
         // channels rise to (31 * 8 + 8) >> 4 = 16, and green is already full.
         s.io16(0x50, 0x00A0);
         s.io16(0x54, 8);
       },
       static_cast<uint16_t>(0x03E0 + (((31 - 0) * 8 + 8) >> 4) + ((((31 - 0) * 8 + 8) >> 4) << 10))},
      {"window 0 leaves effects out of its columns", [](Scene& s) {
         s.io16(0x00, 0x2000);
         // Columns 10 to 49 keep plain green while the rest are brightened, so the row no longer
         // has one colour.
         s.io16(0x40, 10 << 8 | 50);
         s.io16(0x44, 0 << 8 | 160);
         s.io16(0x48, 0x0000);
         s.io16(0x4A, 0x0020);
       },
       mixed},
      {"no effects: one colour in every window", [](Scene& s) { s.io16(0x50, 0); }, kGreen},
      {"forced blank", [](Scene& s) { s.io16(0x00, 0x0080); }, kWhite},
      {"forced blank again", [](Scene&) {}, kWhite},
      {"backdrop white", [](Scene& s) {
         s.io16(0x00, 0x0000);
         s.colour(0, kWhite);
       },
       kWhite},
      {"an object", [](Scene& s) {
         s.io16(0x00, 0x1040);
         obj_tiles4(s, 0, 1, 1);
         s.colour(256 + 1, kRed);
         s.obj(0, 0, 20, 0);
       },
       mixed},
      {"the object off: backdrop white", [](Scene& s) { s.io16(0x00, 0x0000); }, kWhite},
  };
  Scene s;
  std::vector<uint8_t> frame(size_t{kW} * kH * 3, 0xAB);
  // Starting as mixed means that nothing is known about the row, so the first line has to be
  // written over the filler.
  uint16_t held = mixed;
  gba::ObjectLineBins bins;
  const int line = 5;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.set(s);
    compose_line(frame.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), kW, kH,
                 &bins, &held);
    // A separate composition without bins or held colour gives the reference, so an error in
    // either kind of kept state shows as a byte difference.
    const std::vector<uint8_t> alone = s.row(line);
    ASSERT_TRUE(std::equal(alone.begin(), alone.end(), frame.begin() + kW * 3 * line));
    EXPECT_EQ(held, st.held);
  }
  // The row is taken at its word: a line in its colour leaves it as it is.
  std::memset(frame.data() + kW * 3 * line, 0x12, kW * 3);
  compose_line(frame.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), kW, kH,
               &bins, &held);
  EXPECT_EQ(frame[kW * 3 * line + 7], 0x12);
  // A narrower line is not told apart, and lines outside the frame keep what is known.
  compose_line(frame.data(), line, s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(), s.pal.data(), 100, kH,
               &bins, &held);
  EXPECT_EQ(held, mixed);
  held = kWhite;
  compose_line(frame.data(), static_cast<int>(kH), s.dispcnt(), s.io.data(), s.vram.data(), s.oam.data(),
               s.pal.data(), kW, kH, &bins, &held);
  EXPECT_EQ(held, kWhite);
}

// Reviewed frames: set TESSEL_PPU_DUMP_DIR to write each scene as a PPM file.

uint32_t crc32(const std::vector<uint8_t>& data) {
  // The reflected form of the common CRC-32. The subtraction turns the low bit into a mask of all
  // ones or all zeros, so the polynomial is applied only when that bit is set.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Does nothing when the variable is unset or empty, and also gives up without a message if the
// file can't be opened. The header has a fixed size, so rgb must hold a full 240x160 picture.
void dump_ppm(const std::string& name, const std::vector<uint8_t>& rgb) {
  const char* dir = std::getenv("TESSEL_PPU_DUMP_DIR");
  if (!dir || !*dir) return;
  const std::string path = std::string(dir) + "/" + name + ".ppm";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fprintf(f, "P6\n%u %u\n255\n", kW, kH);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
  }
}

// Checkerboard tiles 1 (indices 1/2) and 2 (3/4) for text backgrounds.
void checker_tiles4(Scene& s) {
  for (uint32_t row = 0; row < 8; ++row)
    for (uint32_t b = 0; b < 4; ++b) {
      // The comparison is true in the top-left and bottom-right 4x4 quadrants, as two bytes make
      // four pixels.
      s.vram[32 + row * 4 + b] = (row < 4) == (b < 2) ? 0x11 : 0x22;
      // The other two quadrants have index 0, so the layer behind shows through them.
      s.vram[64 + row * 4 + b] = (row < 4) == (b < 2) ? 0x33 : 0x00;
    }
}

Scene scene_text_scroll() {
  Scene s;
  s.io16(0x00, 0x0300);
  checker_tiles4(s);
  s.colour(0, 0x0000);
  s.colour(1, 0x7FE0);
  s.colour(2, 0x03FF);
  s.colour(16 + 3, 0x7C1F);
  s.io16(0x08, 31 << 8 | 1);             // BG0 behind
  s.io16(0x0A, 30 << 8 | 0);             // BG1 in front, sparse
  for (uint32_t i = 0; i < 1024; ++i) {
    // Some entries are flipped horizontally, which swaps the quadrants of the checker and makes a
    // wrong flip visible.
    s.vram16(31 * 0x800 + 2 * i, static_cast<uint16_t>(1 | ((i / 32 + i) % 3 == 0 ? 0x400 : 0)));
    s.vram16(30 * 0x800 + 2 * i, static_cast<uint16_t>((i % 5 == 0) ? (2 | 1 << 12 | 0x800) : 0));
  }
  s.io16(0x10, 13);
  s.io16(0x12, 5);
  s.io16(0x14, 300);
  s.io16(0x16, 77);
  return s;
}

Scene scene_affine() {
  Scene s;
  s.io16(0x00, 0x0402);  // mode 2, BG2
  s.io16(0x0C, 0x2000 | 1 << 14 | 16 << 8 | 1 << 2);  // 256x256, wrap, map 0x8000
  // Tiles 1..3: solid colour with a dark border and a light top-left corner.
  for (uint32_t t = 1; t < 4; ++t)
    for (uint32_t p = 0; p < 64; ++p) {
      const uint32_t x = p & 7, y = p / 8;
      uint8_t idx = static_cast<uint8_t>(t);
      if (x == 7 || y == 7) idx = 4;
      if (x < 2 && y < 2) idx = 5;
      s.vram[0x4000 + 64 * t + p] = idx;
    }
  s.colour(0, 0x0000);
  s.colour(1, 0x001F);
  s.colour(2, 0x03E0);
  s.colour(3, 0x7C00);
  s.colour(4, 0x1084);
  s.colour(5, 0x7FFF);
  for (uint32_t ty = 0; ty < 32; ++ty)
    for (uint32_t tx = 0; tx < 32; ++tx) s.vram[0x8000 + ty * 32 + tx] = static_cast<uint8_t>((tx ^ ty) & 3);
  // Rotation by 30 degrees, zoomed in about 1.2 times.
  s.io16(0x20, 0x00BB);
  s.io16(0x22, static_cast<uint16_t>(-0x006B));
  s.io16(0x24, 0x006B);
  s.io16(0x26, 0x00BB);
  // The start is -20.0 with eight fraction bits. The mask keeps the 28 bits of the register field,
  // giving 0x0FFFEC00.
  s.io32(0x28, static_cast<uint32_t>(-20 << 8) & 0x0FFFFFFF);
  s.io32(0x2C, 40 << 8);
  return s;
}

Scene scene_bitmap3() {
  Scene s;
  s.io16(0x00, 0x0403);
  s.identity(0x20);
  for (uint32_t y = 0; y < 160; ++y)
    for (uint32_t x = 0; x < 240; ++x)
      s.vram16((y * 240 + x) * 2, static_cast<uint16_t>((x * 31 / 239) | ((y * 31 / 159) << 5) | (((x + y) & 16) ? 31 << 10 : 0)));
  return s;
}

Scene scene_bitmap4() {
  Scene s;
  s.io16(0x00, 0x0414);  // frame 1
  s.identity(0x20);
  // Half a texel per pixel, so the line shows texels 0 to 119 and the transparent bars of 10
  // texels become 20 pixels wide.
  s.io16(0x20, 0x0080);  // 2x zoom horizontally
  for (uint32_t i = 1; i < 256; ++i) s.colour(i, static_cast<uint16_t>((i & 31) | ((i >> 3) & 31) << 5 | (31 - (i & 31)) << 10));
  s.colour(0, 0x4210);
  for (uint32_t y = 0; y < 160; ++y)
    for (uint32_t x = 0; x < 240; ++x)
      s.vram[0xA000 + y * 240 + x] = static_cast<uint8_t>(((x / 10) % 4 == 0) ? 0 : (x + 3 * y) & 0xFF);
  return s;
}

Scene scene_objects() {
  Scene s;
  s.io16(0x00, 0x1000 | 0x0040 | 0x0100);
  s.io16(0x08, 31 << 8 | 3);
  s.map_fill(31 * 0x800, 1);
  s.tile4(32, 1);
  s.colour(1, 0x1084);
  s.colour(0, 0x0000);
  // Object tiles from 4: a ring shape in 16x16 4 bpp, 1D.
  for (uint32_t row = 0; row < 16; ++row)
    for (uint32_t col = 0; col < 16; ++col) {
      // Doubling the coordinates puts the centre between pixels 7 and 8 without fractions. The
      // limits 64 and 196 are then radii of 4 and 7 pixels.
      const int dx = static_cast<int>(col) * 2 - 15, dy = static_cast<int>(row) * 2 - 15;
      const int d = dx * dx + dy * dy;
      const uint8_t idx = d < 64 ? 2 : d < 196 ? 1 : 0;
      const uint32_t tile = 4 + col / 8 + 2 * (row / 8);
      const uint32_t a = 0x10000 + tile * 32 + (row & 7) * 4 + (col & 7) / 2;
      s.vram[a] = static_cast<uint8_t>((col & 1) ? (s.vram[a] & 0x0F) | idx << 4 : (s.vram[a] & 0xF0) | idx);
    }
  for (uint32_t bank = 0; bank < 16; ++bank) {
    s.colour(256 + bank * 16 + 1, static_cast<uint16_t>((bank * 2) | (31 - bank * 2) << 10));
    s.colour(256 + bank * 16 + 2, 0x7FFF);
  }
  s.obj_params(0, 0x100, 0x40, -0x40, 0x100);
  s.obj_params(1, 0x80, 0, 0, 0x80);
  for (uint32_t i = 0; i < 128; ++i) {
    // Positions run past all edges. Negative ones are stored modulo 512 for x and modulo 256 for
    // y, so y -10 becomes 246 and the object enters from the top.
    const int x = static_cast<int>((i * 37) % 270) - 20;
    const int y = static_cast<int>((i * 53) % 180) - 10;
    uint16_t a0 = static_cast<uint16_t>(y & 0xFF);
    if (i % 7 == 3) a0 |= 0x0100;              // affine
    if (i % 14 == 3) a0 |= 0x0200;             // double size
    if (i % 11 == 5) a0 |= 0x0200;             // disabled when plain
    // Bits 9 to 13 mean different things by kind: affine objects take a parameter group from them,
    // others use bits 12 and 13 as flips.
    const uint16_t a1 = static_cast<uint16_t>((x & 0x1FF) | 1 << 14 | ((i % 7 == 3) ? ((i / 7) % 2) << 9 : (i % 4) << 12));
    const uint16_t a2 = static_cast<uint16_t>(4 | (i % 4) << 10 | (i % 16) << 12);
    s.obj(i, a0, a1, a2);
  }
  return s;
}

Scene scene_windows_blend() {
  Scene s = scene_text_scroll();
  s.io16(0x00, 0x0700 | 0x6000);
  // BG2 uses tile bytes 256 to 319 and palette entry 18, which the text scene leaves free.
  solid_bg(s, 2, 0x001F, 2);
  s.io16(0x40, 40 << 8 | 140);
  s.io16(0x44, 20 << 8 | 120);
  s.io16(0x42, 200 << 8 | 60);  // X2 below X1: right part only
  s.io16(0x46, 60 << 8 | 0xFF);
  s.io16(0x48, 0x3F3F & 0x2537);  // win0: BG0..2 + effects, win1: BG0, BG2, effects
  s.io16(0x4A, 0x0004);           // outside: BG2 only
  s.io16(0x50, 0x0443);           // alpha: BG0/BG1 over BG2
  s.io16(0x52, 0x0A06);
  return s;
}

Scene scene_brighten() {
  Scene s = scene_objects();
  s.io16(0x00, 0x1000 | 0x0040 | 0x0100 | 0x2000);
  s.io16(0x40, 0 << 8 | 120);
  s.io16(0x44, 0 << 8 | 160);
  s.io16(0x48, 0x0031);
  s.io16(0x4A, 0x0011);
  s.io16(0x50, 0x00A1);  // brighten BG0 and backdrop
  s.io16(0x54, 10);
  // Make the odd objects semi-transparent over BG0 as second target.
  for (uint32_t i = 1; i < 128; i += 2) s.oam[i * 8 + 1] = static_cast<uint8_t>(s.oam[i * 8 + 1] | 0x04);
  return s;
}

TEST(ComposeFrame, ReviewedScenes) {
  struct Case {
    const char* name;
    Scene (*build)();
    uint32_t crc;
  };
  const Case cases[] = {
      {"text_scroll", scene_text_scroll, 0xd3469684},
      {"affine_rotzoom", scene_affine, 0x037f92a9},
      {"bitmap_mode3", scene_bitmap3, 0xb83ee0b6},
      {"bitmap_mode4", scene_bitmap4, 0x0f742aca},
      {"objects", scene_objects, 0xaaf14889},
      {"windows_blend", scene_windows_blend, 0x6dde3ac8},
      {"brighten_window", scene_brighten, 0xf9fd8c4a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = c.build().frame();
    // The picture is written before the comparison, so a mismatching frame can be looked at. A
    // change of a single pixel changes the checksum, and a constant should be replaced only after
    // viewing the new picture.
    dump_ppm(c.name, frame);
    EXPECT_EQ(crc32(frame), c.crc) << std::hex << "0x" << crc32(frame);
  }
}

}  // namespace
