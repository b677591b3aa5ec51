#include "machine/gba_ppu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
#include "machine/gba_bus.h"
#include "machine/machine.h"

namespace {

using gba::GbaPpu;
using gba::PpuEvents;
using gba::PpuTiming;

PpuTiming at(uint32_t line, uint32_t dot, uint32_t remainder = 0, uint64_t frames = 0) {
  PpuTiming t;
  t.line = line;
  t.dot = dot;
  t.cycle_remainder = remainder;
  t.vcount = static_cast<uint16_t>(line);
  t.frame_counter = frames;
  return t;
}

struct Ev {
  uint8_t vblank, hblank, match, wrap;
};

TEST(GbaPpuTiming, AdvanceReportsEachMomentCrossed) {
  struct Case {
    const char* name;
    PpuTiming start;
    uint32_t cycles;
    uint16_t compare;
    Ev expect;
    uint32_t line, dot, remainder;
    uint64_t frames;
  };
  const Case cases[] = {
      {"just before hblank", at(0, 0), 1007, 0xFF, {0, 0, 0, 0}, 0, 251, 3, 0},
      {"one more cycle reaches hblank", at(0, 251, 3), 1, 0xFF, {0, 1, 0, 0}, 0, 252, 0, 0},
      {"entering line 160", at(159, 307), 4, 160, {1, 0, 1, 0}, 160, 0, 0, 0},
      {"entering line 160, other compare", at(159, 307), 4, 161, {1, 0, 0, 0}, 160, 0, 0, 0},
      {"frame wrap has no vblank", at(227, 307), 4, 0xFF, {0, 0, 0, 1}, 0, 0, 0, 1},
      {"frame wrap matches compare 0", at(227, 307), 4, 0, {0, 0, 1, 1}, 0, 0, 0, 1},
      {"one line", at(0, 0), 1232, 1, {0, 1, 1, 0}, 1, 0, 0, 0},
      {"compare set mid-line raises nothing", at(5, 10), 100, 5, {0, 0, 0, 0}, 5, 35, 0, 0},
      {"whole frame", at(0, 0), 280896, 0xFF, {1, 1, 0, 1}, 0, 0, 0, 1},
      {"whole frame with compare", at(0, 0), 280896, 100, {1, 1, 1, 1}, 0, 0, 0, 1},
      {"compare 228 never matches", at(0, 0), 280896, 228, {1, 1, 0, 1}, 0, 0, 0, 1},
      {"vblank lines have hblank", at(200, 0), 1008, 0xFF, {0, 1, 0, 0}, 200, 252, 0, 0},
      {"zero cycles", at(10, 20, 3), 0, 10, {0, 0, 0, 0}, 10, 20, 3, 0},
      // 3 + 0xFFFFFFFF cycles must not wrap: 2^30 dots and a remainder of 2.
      {"largest step", at(0, 0, 3), 0xFFFFFFFFu, 0xFF, {1, 1, 0, 1},
       (1u << 30) / 308 % 228, (1u << 30) % 308, 2, (1u << 30) / 308 / 228},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GbaPpu ppu;
    ASSERT_TRUE(ppu.set_timing(c.start));
    PpuEvents ev;
    ev.vblank_start = ev.hblank_start = ev.vcount_match = ev.frame_wrap = 1;
    const PpuEvents ret = ppu.advance(ev, c.cycles, c.compare);
    EXPECT_EQ(ev.vblank_start, c.expect.vblank);
    EXPECT_EQ(ev.hblank_start, c.expect.hblank);
    EXPECT_EQ(ev.vcount_match, c.expect.match);
    EXPECT_EQ(ev.frame_wrap, c.expect.wrap);
    EXPECT_EQ(std::memcmp(&ret, &ev, sizeof ev), 0);
    EXPECT_EQ(ppu.line(), c.line);
    EXPECT_EQ(ppu.vcount(), c.line);
    EXPECT_EQ(ppu.dot(), c.dot);
    EXPECT_EQ(ppu.cycle_remainder(), c.remainder);
    EXPECT_EQ(ppu.frame_counter(), c.frames);
  }
}

TEST(GbaPpuTiming, CyclesToEvent) {
  struct Case {
    uint32_t dot, remainder, expect;
  };
  const Case cases[] = {{252, 3, 221}, {251, 3, 1}, {251, 0, 4}, {0, 0, 1008},
                        {0, 3, 1005}, {307, 0, 4}, {307, 3, 1}, {252, 0, 224}};
  for (const Case& c : cases) {
    GbaPpu ppu;
    ASSERT_TRUE(ppu.set_timing(at(7, c.dot, c.remainder)));
    EXPECT_EQ(ppu.cycles_to_event(), c.expect) << c.dot << "/" << c.remainder;
  }
}

// Stepping by cycles_to_event lands on every moment, one at a time.
TEST(GbaPpuTiming, EventSizedStepsWalkOneFrame) {
  GbaPpu ppu;
  uint64_t cycles = 0;
  int hblanks = 0, vblanks = 0, matches = 0, wraps = 0, steps = 0;
  while (wraps == 0) {
    const uint32_t n = ppu.cycles_to_event();
    ASSERT_GE(n, 1u);
    PpuEvents ev;
    ppu.advance(ev, n, 80);
    ASSERT_EQ(ev.hblank_start + ev.vblank_start + ev.frame_wrap > 0 || ppu.dot() == 0, true);
    cycles += n;
    hblanks += ev.hblank_start;
    vblanks += ev.vblank_start;
    matches += ev.vcount_match;
    wraps += ev.frame_wrap;
    ++steps;
  }
  EXPECT_EQ(cycles, GbaPpu::kCyclesPerFrame);
  EXPECT_EQ(hblanks, 228);
  EXPECT_EQ(vblanks, 1);
  EXPECT_EQ(matches, 1);
  EXPECT_EQ(steps, 456);
}

// From every line, at either side of its hblank and at its end, with each
// interrupt setting: cycles_to_stop is the walk, boundary by boundary, to the
// first one that acts (a visible line's hblank, any hblank with its interrupt,
// vblank, the wrap, the line reaching VCOUNT with its interrupt).
TEST(GbaPpuTiming, CyclesToStopReachTheFirstBoundaryThatActs) {
  const uint32_t dots[] = {0, 251, 252, 307};
  GbaPpu ppu;
  for (uint32_t line = 0; line < GbaPpu::kLinesPerFrame; ++line) {
    const uint32_t compares[] = {0, line, line + 1, line + 2, 159, 160, 227};
    for (uint32_t dot : dots)
      for (uint32_t remainder : {0u, 3u})
        for (uint32_t irqs : {0x00u, 0x10u, 0x20u, 0x30u})
          for (uint32_t compare : compares) {
            const uint16_t dispstat = static_cast<uint16_t>((compare & 0xFF) << 8 | irqs);
            PpuTiming t;
            t.line = line;
            t.vcount = static_cast<uint16_t>(line);
            t.dot = dot;
            t.cycle_remainder = remainder;
            ASSERT_TRUE(ppu.set_timing(t));
            const uint32_t got = ppu.cycles_to_stop(dispstat);
            uint64_t walked = 0;
            for (;;) {
              const uint32_t c = ppu.cycles_to_event();
              walked += c;
              PpuEvents ev;
              ppu.advance(ev, c, static_cast<uint16_t>(dispstat >> 8));
              if ((ev.hblank_start && (ppu.vcount() < GbaPpu::kVisibleLines || (irqs & 0x10))) || ev.vblank_start ||
                  ev.frame_wrap || (ev.vcount_match && (irqs & 0x20)))
                break;
            }
            ASSERT_EQ(got, walked) << "line " << line << " dot " << dot << " remainder " << remainder << " irqs "
                                   << irqs << " compare " << compare;
          }
  }
}

TEST(GbaPpuTiming, SetTimingRefusesOutOfRange) {
  const PpuTiming bad[] = {at(228, 0), at(0, 308), at(0, 0, 4), at(0xFFFFFFFF, 0)};
  for (PpuTiming t : bad) {
    GbaPpu ppu;
    ASSERT_TRUE(ppu.set_timing(at(3, 4, 1, 9)));
    std::string error;
    EXPECT_FALSE(ppu.set_timing(t, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ppu.line(), 3u);
    EXPECT_EQ(ppu.dot(), 4u);
    EXPECT_EQ(ppu.frame_counter(), 9u);
  }
  PpuTiming v = at(0, 0);
  v.vcount = 228;
  GbaPpu ppu;
  EXPECT_FALSE(ppu.set_timing(v));
}

TEST(GbaPpu, ConstructionAndSurfaces) {
  GbaPpu ppu;
  EXPECT_EQ(ppu.line(), 0u);
  EXPECT_EQ(ppu.dot(), 0u);
  EXPECT_FALSE(ppu.frame_ready());
  EXPECT_EQ(ppu.hires(), nullptr);
  EXPECT_EQ(ppu.view_width(), 240u);
  EXPECT_EQ(ppu.view_height(), 160u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ppu.front_surface()) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ppu.back_surface()) % 32, 0u);
  for (size_t i = 0; i < GbaPpu::kSurfaceBytes; i += 4099) {
    ASSERT_EQ(ppu.front_surface()[i], 0);
    ASSERT_EQ(ppu.back_surface()[i], 0);
  }
  // The last byte is addressable.
  EXPECT_EQ(ppu.back_surface()[GbaPpu::kSurfaceBytes - 1], 0);
}

// Margins are clamped; only a change clears frame_ready.
TEST(GbaPpu, SetExpandedView) {
  struct Case {
    uint32_t left, right, top, bottom;
    uint32_t width, height;
  };
  const Case cases[] = {
      {40, 40, 0, 0, 320, 160},
      {0, 0, 8, 0, 240, 168},
      {600, 1, 400, 2, 240 + 520 + 1, 160 + 352 + 2},
      {520, 520, 352, 352, 1280, 864},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    GbaPpu ppu;
    ppu.frame_end();
    ASSERT_TRUE(ppu.frame_ready());
    ppu.set_expanded_view(c.left, c.right, c.top, c.bottom);
    EXPECT_FALSE(ppu.frame_ready());
    EXPECT_EQ(ppu.view_left(), std::min(c.left, GbaPpu::kMaxMarginX));
    EXPECT_EQ(ppu.view_right(), std::min(c.right, GbaPpu::kMaxMarginX));
    EXPECT_EQ(ppu.view_top(), std::min(c.top, GbaPpu::kMaxMarginY));
    EXPECT_EQ(ppu.view_bottom(), std::min(c.bottom, GbaPpu::kMaxMarginY));
    EXPECT_EQ(ppu.view_width(), c.width);
    EXPECT_EQ(ppu.view_height(), c.height);
    ppu.frame_end();
    ppu.set_expanded_view(c.left, c.right, c.top, c.bottom);
    EXPECT_TRUE(ppu.frame_ready());
  }
}

TEST(GbaPpu, NoteAffineReferenceWrite) {
  struct Case {
    uint32_t bg;
    bool is_y;
    uint8_t x2, y2, x3, y3;
  };
  const Case cases[] = {{0, false, 0, 0, 0, 0}, {1, true, 0, 0, 0, 0}, {4, false, 0, 0, 0, 0},
                        {0xFFFFFFFF, true, 0, 0, 0, 0}, {2, false, 1, 0, 0, 0}, {2, true, 0, 1, 0, 0},
                        {3, false, 0, 0, 1, 0}, {3, true, 0, 0, 0, 1}};
  for (const Case& c : cases) {
    GbaPpu ppu;
    ppu.note_affine_reference_write(c.bg, c.is_y);
    EXPECT_EQ(ppu.affine_latch(0).x_written, c.x2) << c.bg;
    EXPECT_EQ(ppu.affine_latch(0).y_written, c.y2) << c.bg;
    EXPECT_EQ(ppu.affine_latch(1).x_written, c.x3) << c.bg;
    EXPECT_EQ(ppu.affine_latch(1).y_written, c.y3) << c.bg;
  }
}

// Mode 3 bitmap whose pixel (x, y) holds code(x, y), so a composed pixel tells
// which bitmap point the line started at.
struct Machine {
  std::vector<uint8_t> io = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> vram = std::vector<uint8_t>(0x18000);
  std::vector<uint8_t> oam = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> pal = std::vector<uint8_t>(0x400);
  std::unique_ptr<GbaPpu> ppu = std::make_unique<GbaPpu>();

  static uint16_t code(uint32_t x, uint32_t y) { return static_cast<uint16_t>((x + y * 240) & 0x7FFF); }

  Machine() {
    io16(0x00, 0x0403);
    io16(0x20, 0x100);
    io16(0x26, 0x100);
    for (uint32_t y = 0; y < 160; ++y)
      for (uint32_t x = 0; x < 240; ++x) {
        vram[(y * 240 + x) * 2] = static_cast<uint8_t>(code(x, y));
        vram[(y * 240 + x) * 2 + 1] = static_cast<uint8_t>(code(x, y) >> 8);
      }
  }
  void io16(uint32_t off, uint16_t v) {
    io[off] = static_cast<uint8_t>(v);
    io[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  void io32(uint32_t off, uint32_t v) {
    io16(off, static_cast<uint16_t>(v));
    io16(off + 2, static_cast<uint16_t>(v >> 16));
  }
  // Guest write of a reference register, as the I/O register file reports it.
  void write_ref(uint32_t off, uint32_t v, bool notify = true) {
    io32(off, v);
    if (notify) ppu->note_affine_reference_write(off < 0x30 ? 2 : 3, (off & 4) != 0);
  }
  void render(uint32_t line) {
    ppu->render_scanline(line, static_cast<uint16_t>(io[0] | io[1] << 8), io.data(), vram.data(),
                         oam.data(), pal.data());
  }
  static uint16_t pixel(const uint8_t* surface, uint32_t line, uint32_t x) {
    const uint8_t* p = surface + (line * 240 + x) * 3;
    return static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10);
  }
};

TEST(GbaPpu, AffineReferenceLatching) {
  Machine m;
  for (uint32_t line = 0; line < 160; ++line) {
    if (line == 30) m.write_ref(0x2C, 100 << 8, false);  // unnoticed: the latch keeps going
    if (line == 50) m.write_ref(0x28, 10 << 8);
    if (line == 60) m.write_ref(0x28, 20 << 8, false);
    m.render(line);
  }
  const uint8_t* back = m.ppu->back_surface();
  EXPECT_EQ(Machine::pixel(back, 49, 0), Machine::code(0, 49));
  EXPECT_EQ(Machine::pixel(back, 50, 0), Machine::code(10, 50));
  EXPECT_EQ(Machine::pixel(back, 51, 3), Machine::code(13, 51));
  EXPECT_EQ(Machine::pixel(back, 60, 0), Machine::code(10, 60));
  EXPECT_EQ(m.ppu->affine_latch(0).y, 160 << 8);

  // Written in the vertical blank: used from line 0 of the next frame, where
  // the unnoticed BG2Y write is reloaded too.
  m.write_ref(0x28, 5 << 8);
  m.render(0);
  EXPECT_EQ(Machine::pixel(back, 0, 0), Machine::code(5, 100));
  m.render(1);
  EXPECT_EQ(Machine::pixel(back, 1, 0), Machine::code(5, 101));

  // PB shears the line start; the latch advances by PB and PD per line.
  m.io16(0x22, 0x200);
  m.write_ref(0x2C, 0);
  m.render(0);
  m.render(1);
  m.render(2);
  EXPECT_EQ(Machine::pixel(back, 2, 0), Machine::code(5 + 4, 2));
  EXPECT_EQ(m.ppu->affine_latch(0).x, (5 << 8) + 3 * 0x200);
  EXPECT_TRUE(m.ppu->affine_latch(0).x_valid);

  // Lines past the picture are ignored.
  const auto before = m.ppu->affine_latch(0);
  m.render(160);
  EXPECT_EQ(m.ppu->affine_latch(0).x, before.x);
}

TEST(GbaPpu, NegativeReferenceIsSignExtendedFrom28Bits) {
  Machine m;
  m.pal[0] = 0xFF;
  m.pal[1] = 0x7F;
  m.write_ref(0x28, 0x0FFFFF00);  // -1 pixel
  m.render(0);
  EXPECT_EQ(m.ppu->affine_latch(0).x, -256);
  // Column 0 samples x = -1 (transparent: backdrop); column 2 samples x = 1.
  EXPECT_EQ(Machine::pixel(m.ppu->back_surface(), 0, 0), 0x7FFF);
  EXPECT_EQ(Machine::pixel(m.ppu->back_surface(), 0, 2), Machine::code(1, 0));
}

TEST(GbaPpu, FrameEndPublishesAndRenderFrameTouchesNothing) {
  Machine m;
  for (uint32_t line = 0; line < 160; ++line) m.render(line);
  EXPECT_FALSE(m.ppu->frame_ready());
  m.ppu->frame_end();
  EXPECT_TRUE(m.ppu->frame_ready());
  EXPECT_EQ(std::memcmp(m.ppu->front_surface(), m.ppu->back_surface(), GbaPpu::kPlainFrameBytes), 0);
  EXPECT_EQ(Machine::pixel(m.ppu->front_surface(), 159, 239), Machine::code(239, 159));

  // render_frame uses the live registers: each line starts at BG2Y + line.
  m.io32(0x2C, 7 << 8);
  const auto latch = m.ppu->affine_latch(0);
  std::vector<uint8_t> dest(GbaPpu::kPlainFrameBytes);
  std::vector<uint8_t> front(m.ppu->front_surface(), m.ppu->front_surface() + GbaPpu::kPlainFrameBytes);
  m.ppu->render_frame(dest.data(), 0x0403, m.io.data(), m.vram.data(), m.oam.data(), m.pal.data());
  EXPECT_EQ(Machine::pixel(dest.data(), 3, 2), Machine::code(2, 10));
  EXPECT_EQ(Machine::pixel(dest.data(), 153, 0), 0);  // past the bitmap
  EXPECT_EQ(std::memcmp(front.data(), m.ppu->front_surface(), front.size()), 0);
  EXPECT_EQ(m.ppu->affine_latch(0).x, latch.x);
  EXPECT_EQ(m.ppu->affine_latch(0).y, latch.y);
}

// Between two vertical blanks the back surface holds the lines composed since
// the last one and, from the line reached on, the frame it published, however
// the surfaces are kept; writing the front through its mutable accessor leaves
// the back alone. Three frames: two published, the third composed part-way.
TEST(GbaPpu, BackSurfaceHoldsThePublishedFrameBelowTheLineReached) {
  const uint32_t reached[] = {0, 1, 63, 64, 65, 127, 128, 159, 160};
  for (uint32_t k : reached) {
    SCOPED_TRACE(k);
    Machine m;
    for (uint32_t frame = 0; frame < 3; ++frame) {
      m.write_ref(0x28, frame << 8);  // frame f starts its lines at x = f
      for (uint32_t line = 0; line < (frame < 2 ? 160 : k); ++line) m.render(line);
      if (frame < 2) m.ppu->frame_end();
    }
    // Pixel (0, 159) of the front, changed before anything reads the back.
    m.ppu->front_surface()[159 * 240 * 3] ^= 0xF8;
    const GbaPpu& ppu = *m.ppu;
    for (uint32_t line = 0; line < 160; ++line) {
      const uint16_t published = Machine::code(1, line) ^ (line == 159 ? 0x1F : 0);
      EXPECT_EQ(Machine::pixel(ppu.front_surface(), line, 0), published) << line;
      EXPECT_EQ(Machine::pixel(ppu.back_surface(), line, 0), Machine::code(line < k ? 2 : 1, line)) << line;
    }
    // The next frame end publishes the third frame: its rows, and the second's from k on.
    m.ppu->frame_end();
    for (uint32_t line = 0; line < 160; ++line)
      EXPECT_EQ(Machine::pixel(ppu.front_surface(), line, 0), Machine::code(line < k ? 2 : 1, line)) << line;
  }
}

// A forced-blank line composed over a row already white leaves it; every
// published frame is still exactly its lines, whether a row was white from
// two frames before, was drawn in between or was written through a mutable
// accessor. Each step names the lines drawn (the rest forced blank) and what
// is written before or in the middle of the frame.
TEST(GbaPpu, ForcedBlankRowsOverEarlierFramesAreWhite) {
  enum Write { kNone, kFrontBefore, kBackMidway };
  struct Step {
    uint32_t drawn_end;  // lines [0, drawn_end) show the bitmap
    Write write;
  };
  const Step steps[] = {{0, kNone},  {0, kNone},   {0, kNone},        {80, kNone},       {0, kNone},
                        {0, kNone},  {160, kNone}, {0, kFrontBefore}, {0, kNone},        {0, kNone},
                        {0, kNone},  {0, kNone},   {0, kBackMidway},  {0, kNone},        {0, kNone}};
  Machine m;
  int index = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(index++);
    if (st.write == kFrontBefore) std::memset(m.ppu->front_surface(), 0x12, GbaPpu::kPlainFrameBytes);
    for (uint32_t line = 0; line < 160; ++line) {
      if (st.write == kBackMidway && line == 80) m.ppu->back_surface()[100 * 240 * 3 + 5] = 0x34;
      m.io16(0x00, line < st.drawn_end ? 0x0403 : 0x0483);
      m.render(line);
    }
    m.ppu->frame_end();
    const uint8_t* front = static_cast<const GbaPpu&>(*m.ppu).front_surface();
    for (uint32_t line = 0; line < 160; ++line) {
      if (line < st.drawn_end) {
        ASSERT_EQ(Machine::pixel(front, line, 7), Machine::code(7, line)) << line;
        continue;
      }
      for (uint32_t b = 0; b < 240 * 3; ++b) ASSERT_EQ(front[line * 240 * 3 + b], 0xFF) << line << " " << b;
    }
  }
}

// Lines of one colour (the backdrop alone, or forced blank) over rows that
// may already hold it: every published frame is exactly its lines, whether a
// row held the colour from two frames before, was drawn in between, was
// copied from the front or was written through a mutable accessor.
TEST(GbaPpu, LinesOfOneColourOverEarlierFramesShowThatColour) {
  enum Write { kNone, kFrontBefore, kBackMidway, kBackRead };
  constexpr uint16_t kBlank = 0xFFFF;
  struct Step {
    uint32_t drawn_end;  // lines [0, drawn_end) show the bitmap
    uint16_t colour;     // the other lines' backdrop, or kBlank for forced blank
    Write write;
  };
  const Step steps[] = {
      {0, 0x001F, kNone},        {0, 0x001F, kNone},        {0, 0x001F, kNone},   {0, 0x7C00, kNone},
      {0, 0x001F, kNone},        {80, 0x001F, kNone},       {0, 0x001F, kNone},   {0, 0x001F, kNone},
      {0, kBlank, kNone},        {0, 0x7FFF, kNone},        {0, kBlank, kNone},   {0, 0x7FFF, kFrontBefore},
      {0, 0x7FFF, kNone},        {0, 0x7FFF, kBackMidway},  {0, 0x7FFF, kNone},   {0, 0x7FFF, kBackRead},
      {0, 0x7FFF, kNone},        {160, 0x7FFF, kNone},      {0, 0x0421, kNone},   {0, 0x0421, kNone}};
  Machine m;
  int index = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(index++);
    if (st.write == kFrontBefore) std::memset(m.ppu->front_surface(), 0xFF, GbaPpu::kPlainFrameBytes / 2);
    m.pal[0] = static_cast<uint8_t>(st.colour);
    m.pal[1] = static_cast<uint8_t>(st.colour >> 8);
    for (uint32_t line = 0; line < 160; ++line) {
      if (line == 80 && st.write == kBackMidway) m.ppu->back_surface()[100 * 240 * 3 + 5] = 0x34;
      if (line == 80 && st.write == kBackRead) (void)static_cast<const GbaPpu&>(*m.ppu).back_surface();
      m.io16(0x00, line < st.drawn_end ? 0x0403 : st.colour == kBlank ? 0x0080 : 0x0000);
      m.render(line);
    }
    m.ppu->frame_end();
    const uint8_t* front = static_cast<const GbaPpu&>(*m.ppu).front_surface();
    const uint16_t colour = st.colour == kBlank ? 0x7FFF : st.colour;
    for (uint32_t line = 0; line < 160; ++line) {
      if (line < st.drawn_end) {
        ASSERT_EQ(Machine::pixel(front, line, 7), Machine::code(7, line)) << line;
        continue;
      }
      for (uint32_t x = 0; x < 240; ++x) ASSERT_EQ(Machine::pixel(front, line, x), colour) << line << " " << x;
    }
  }
}

// Forced-blank lines over rows that already hold white draw nothing, yet the
// reference latches move on with them: the first drawn line after them starts
// where every line had been latched.
TEST(GbaPpu, ForcedBlankLinesOverWhiteRowsMoveTheLatches) {
  struct Case {
    uint32_t blank_end;  // lines [0, blank_end) are in forced blank
    uint32_t write_line; // a noticed BG2X write before this line (160: none)
    uint32_t x;          // bitmap column the first drawn line starts at
  };
  const Case cases[] = {{80, 160, 0}, {1, 160, 0}, {159, 160, 0}, {80, 40, 12}, {80, 79, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blank_end);
    Machine m;
    m.write_ref(0x28, 0);
    for (uint32_t line = 0; line < 160; ++line) {  // every row white
      m.io16(0x00, 0x0483);
      m.render(line);
    }
    m.ppu->frame_end();
    m.ppu->frame_end();  // the back surface holds white rows again
    for (uint32_t line = 0; line < 160; ++line) {
      if (line == c.write_line) m.write_ref(0x28, c.x << 8);
      m.io16(0x00, line < c.blank_end ? 0x0483 : 0x0403);
      m.render(line);
    }
    const uint8_t* back = m.ppu->back_surface();
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(Machine::pixel(back, c.blank_end, 0), Machine::code(c.x, c.blank_end));
    EXPECT_EQ(Machine::pixel(back, 159, 1), Machine::code(c.x + 1, 159));
    EXPECT_EQ(m.ppu->affine_latch(0).y, 160 << 8);
  }
}

// Lines of a mode without rotated or bitmap backgrounds move the latches on
// too: the first bitmap line after them starts where every line had been
// latched, with or without a noticed write among them.
TEST(GbaPpu, TextModeLinesMoveTheLatches) {
  struct Case {
    uint16_t dispcnt;     // lines [0, 80)
    uint32_t write_line;  // a noticed BG2X write before this line (160: none)
    uint32_t x;           // bitmap column the first bitmap line starts at
  };
  const Case cases[] = {{0x0000, 160, 0}, {0x0F00, 160, 0}, {0x0400, 30, 9}, {0x1F40, 79, 4}, {0x0480, 10, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispcnt);
    Machine m;
    m.write_ref(0x28, 0);
    for (uint32_t line = 0; line < 160; ++line) {
      if (line == c.write_line) m.write_ref(0x28, c.x << 8);
      m.io16(0x00, line < 80 ? c.dispcnt : 0x0403);
      m.render(line);
    }
    const uint8_t* back = m.ppu->back_surface();
    EXPECT_EQ(Machine::pixel(back, 80, 0), Machine::code(c.x, 80));
    EXPECT_EQ(Machine::pixel(back, 159, 1), Machine::code(c.x + 1, 159));
  }
}

// All four reference latches, on drawn lines and on forced-blank lines over
// white rows: each starts at its register on line 0 or after a noticed write,
// and steps by its PB or PD on every line.
TEST(GbaPpu, EveryReferenceLatchStepsByItsOwnParameter) {
  struct Write {
    uint32_t line, off, value;
  };
  struct Case {
    const char* name;
    uint16_t dispcnt;
    std::vector<Write> writes;
  };
  const uint32_t refs[4] = {0x28, 0x2C, 0x38, 0x3C};   // BG2X, BG2Y, BG3X, BG3Y
  const uint32_t params[4] = {0x22, 0x26, 0x32, 0x36};  // PB, PD of BG2 and BG3
  const Case cases[] = {
      {"drawn, no writes", 0x0403, {}},
      {"drawn, a write to each", 0x0403,
       {{20, 0x28, 7 << 8}, {41, 0x2C, 0x0FFFF000}, {90, 0x38, 3 << 8}, {91, 0x3C, 9}}},
      {"forced blank, a write to each", 0x0483,
       {{1, 0x3C, 5 << 8}, {60, 0x38, 0x0FFFFF00}, {61, 0x28, 1}, {159, 0x2C, 2}}},
      {"text backgrounds, a write to each", 0x0F00,
       {{3, 0x2C, 5 << 8}, {70, 0x38, 0x0FFFFF00}, {71, 0x28, 1}, {158, 0x3C, 2}}},
      {"rotated BG3 alone, a write to each", 0x0802,
       {{2, 0x38, 4 << 8}, {50, 0x28, 0x0FFFFF00}, {51, 0x2C, 1}, {100, 0x3C, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const uint16_t p[4] = {0x0180, 0xFF40, 0x0021, 0x8001};
    for (int i = 0; i < 4; ++i) {
      m.io16(params[i], p[i]);
      m.write_ref(refs[i], static_cast<uint32_t>(i + 1) << 12);
    }
    m.io16(0x00, c.dispcnt);
    for (int pass = 0; pass < 3; ++pass) {  // the third frame over the first one's white rows
      int32_t want[4] = {};
      for (uint32_t line = 0; line < 160; ++line) {
        bool fresh[4] = {line == 0, line == 0, line == 0, line == 0};
        for (const Write& w : c.writes)
          if (w.line == line) {
            m.write_ref(w.off, w.value);
            for (int i = 0; i < 4; ++i) fresh[i] = fresh[i] || refs[i] == w.off;
          }
        for (int i = 0; i < 4; ++i) {
          if (!fresh[i]) continue;
          const uint32_t v = static_cast<uint32_t>(m.io[refs[i]] | m.io[refs[i] + 1] << 8 | m.io[refs[i] + 2] << 16 |
                                                   m.io[refs[i] + 3] << 24);
          want[i] = static_cast<int32_t>(v << 4) >> 4;
        }
        m.render(line);
        for (int i = 0; i < 4; ++i) {
          const uint32_t step = static_cast<uint32_t>(int32_t{static_cast<int16_t>(p[i])});
          want[i] = static_cast<int32_t>(static_cast<uint32_t>(want[i]) + step);
          const gba::AffineReferenceLatch& l = m.ppu->affine_latch(i / 2);
          ASSERT_EQ(i % 2 == 0 ? l.x : l.y, want[i]) << "pass " << pass << " line " << line << " latch " << i;
        }
      }
      m.ppu->frame_end();
    }
  }
}

// Driven by its line events over unchanging registers, the unit publishes
// exactly the frame render_frame composes from the live registers, affine
// start points included.
TEST(GbaPpu, EventDrivenFrameMatchesRenderFrame) {
  Machine m;
  m.io16(0x20, 0x00F0);
  m.io16(0x22, static_cast<uint16_t>(-0x0031));
  m.io16(0x24, 0x0047);
  m.io16(0x26, 0x0110);
  m.io32(0x28, static_cast<uint32_t>(-37 * 256 - 17) & 0x0FFFFFFF);
  m.io32(0x2C, 5 * 256 + 99);
  m.pal[0] = 0x34;
  m.pal[1] = 0x12;
  int renders = 0;
  for (int frame = 0; frame < 2; ++frame) {
    bool vblank = false;
    while (!vblank) {
      PpuEvents ev;
      m.ppu->advance(ev, m.ppu->cycles_to_event(), 0xFF);
      if (ev.hblank_start && m.ppu->vcount() < GbaPpu::kVisibleLines) {
        m.render(m.ppu->vcount());
        ++renders;
      }
      if (ev.vblank_start) {
        m.ppu->frame_end();
        vblank = true;
      }
    }
  }
  EXPECT_EQ(renders, 320);
  std::vector<uint8_t> dest(GbaPpu::kPlainFrameBytes);
  m.ppu->render_frame(dest.data(), 0x0403, m.io.data(), m.vram.data(), m.oam.data(), m.pal.data());
  EXPECT_EQ(std::memcmp(dest.data(), m.ppu->front_surface(), dest.size()), 0);
  EXPECT_NE(Machine::pixel(dest.data(), 80, 120), 0x1234);  // the bitmap shows
}

std::vector<uint8_t> payload(uint32_t line, uint32_t dot, uint32_t rem, uint16_t vcount, uint64_t frames,
                             uint8_t ready, uint8_t fill = 0x5A) {
  std::vector<uint8_t> out;
  gba::snapshot_put_u32(out, line);
  gba::snapshot_put_u32(out, dot);
  gba::snapshot_put_u32(out, rem);
  gba::snapshot_put_u16(out, vcount);
  gba::snapshot_put_u64(out, frames);
  gba::snapshot_put_u8(out, ready);
  out.resize(GbaPpu::kSnapshotBytes, fill);
  return out;
}

TEST(GbaPpuSnapshot, RoundTrip) {
  Machine m;
  for (uint32_t line = 0; line < 160; ++line) m.render(line);
  m.ppu->frame_end();
  PpuEvents ev;
  m.ppu->advance(ev, 123457, 0xFF);
  std::vector<uint8_t> bytes{0xEE};  // appended after what is there
  m.ppu->save_snapshot(bytes);
  ASSERT_EQ(bytes.size(), 1 + GbaPpu::kSnapshotBytes);
  EXPECT_EQ(std::memcmp(bytes.data() + 1 + 23, m.ppu->front_surface(), GbaPpu::kPlainFrameBytes), 0);

  GbaPpu other;
  other.note_affine_reference_write(2, false);
  gba::SnapshotReader in(bytes.data() + 1, bytes.size() - 1);
  std::string error;
  ASSERT_TRUE(other.load_snapshot(in, &error)) << error;
  EXPECT_TRUE(in.ok);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(other.line(), m.ppu->line());
  EXPECT_EQ(other.dot(), m.ppu->dot());
  EXPECT_EQ(other.cycle_remainder(), m.ppu->cycle_remainder());
  EXPECT_EQ(other.vcount(), m.ppu->vcount());
  EXPECT_EQ(other.frame_counter(), m.ppu->frame_counter());
  EXPECT_TRUE(other.frame_ready());
  EXPECT_EQ(std::memcmp(other.front_surface(), m.ppu->front_surface(), GbaPpu::kPlainFrameBytes), 0);
  EXPECT_EQ(std::memcmp(other.back_surface(), m.ppu->front_surface(), GbaPpu::kPlainFrameBytes), 0);
  EXPECT_EQ(other.affine_latch(0).x_written, 0);
  EXPECT_EQ(other.affine_latch(0).x_valid, 0);

  // A stored ready byte other than 0 or 1 still means ready; 0 means not.
  for (uint8_t ready : {uint8_t{0}, uint8_t{7}}) {
    auto p = payload(1, 2, 3, 1, 4, ready);
    gba::SnapshotReader r(p);
    ASSERT_TRUE(other.load_snapshot(r));
    EXPECT_EQ(other.frame_ready(), ready != 0);
  }
}

// Malformed payloads are refused and leave the unit exactly as it was.
TEST(GbaPpuSnapshot, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto truncated = [](size_t n) {
    auto p = payload(5, 6, 1, 5, 77, 1);
    p.resize(n);
    return p;
  };
  auto longer = payload(5, 6, 1, 5, 77, 1);
  longer.push_back(0);
  const Case cases[] = {
      {"empty", {}},
      {"fields cut", truncated(13)},
      {"no picture", truncated(23)},
      {"picture one byte short", truncated(GbaPpu::kSnapshotBytes - 1)},
      {"one byte too long", longer},
      {"line 228", payload(228, 0, 0, 0, 0, 1)},
      {"line huge", payload(0xFFFFFFFF, 0, 0, 0, 0, 1)},
      {"dot 308", payload(0, 308, 0, 0, 0, 1)},
      {"remainder 4", payload(0, 0, 4, 0, 0, 1)},
      {"remainder huge", payload(0, 0, 0x40000000, 0, 0, 1)},
      {"vcount 228", payload(0, 0, 0, 228, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (uint32_t line = 0; line < 160; ++line) m.render(line);
    m.ppu->frame_end();
    PpuEvents ev;
    m.ppu->advance(ev, 5000, 0xFF);
    m.write_ref(0x28, 3 << 8);
    const PpuTiming t = m.ppu->timing();
    const auto latch = m.ppu->affine_latch(0);
    std::vector<uint8_t> front(m.ppu->front_surface(), m.ppu->front_surface() + GbaPpu::kPlainFrameBytes);

    gba::SnapshotReader in(c.bytes.data(), c.bytes.size());
    std::string error;
    EXPECT_FALSE(m.ppu->load_snapshot(in, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(in.ok);
    const PpuTiming after = m.ppu->timing();
    EXPECT_EQ(after.line, t.line);
    EXPECT_EQ(after.dot, t.dot);
    EXPECT_EQ(after.cycle_remainder, t.cycle_remainder);
    EXPECT_EQ(after.vcount, t.vcount);
    EXPECT_EQ(after.frame_counter, t.frame_counter);
    EXPECT_EQ(after.frame_ready, t.frame_ready);
    EXPECT_EQ(m.ppu->affine_latch(0).x_written, latch.x_written);
    EXPECT_EQ(m.ppu->affine_latch(0).x_valid, latch.x_valid);
    EXPECT_EQ(std::memcmp(front.data(), m.ppu->front_surface(), front.size()), 0);
    // Still runs normally afterwards.
    m.ppu->advance(ev, GbaPpu::kCyclesPerFrame, 0xFF);
    EXPECT_EQ(ev.frame_wrap, 1);
  }
}

// Public picture test ROMs run through the reference interpreter on the real
// bus, with the picture unit driven the way the runtime's catch-up drives it.
struct RomMachine {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  GbaPpu& ppu = machine->ppu;
  std::vector<uint8_t> rom;
  armv4t::Cpu cpu{};
  armv4t::DecodedInsn insn{};

  explicit RomMachine(std::vector<uint8_t> image) : rom(std::move(image)) {
    machine->insert_cartridge(rom.data(), rom.size());
    cpu.mode = armv4t::kModeSystem;
    cpu.r[13] = 0x03007F00;
    cpu.r13_bank[2] = 0x03007FA0;
    cpu.r13_bank[3] = 0x03007FE0;
    cpu.r[15] = 0x08000000;
  }

  void run_devices(uint32_t n) {
    while (n > 0) {
      const uint32_t step = std::min(n, ppu.cycles_to_event());
      PpuEvents ev;
      ppu.advance(ev, step, static_cast<uint16_t>(bus->io.dispstat() >> 8));
      if (ev.hblank_start && ppu.vcount() < GbaPpu::kVisibleLines)
        ppu.render_scanline(ppu.vcount(), bus->io.stored_u16(0), bus->io.regs, bus->vram, bus->oam,
                            bus->palette);
      if (ev.vblank_start) ppu.frame_end();
      n -= step;
    }
  }

  // Runs until `frames` frames have been published; false when the CPU stops.
  bool run_frames(uint64_t frames, uint32_t idle_pc, std::string* why) {
    while (ppu.frame_counter() < frames) {
      const uint32_t pc = cpu.r[15];
      if (pc == idle_pc && !cpu.thumb) {
        run_devices(ppu.cycles_to_event());
        continue;
      }
      if (cpu.thumb)
        armv4t::decode_thumb(insn, bus->read_u16(pc), pc);
      else
        armv4t::decode_arm(insn, bus->read_u32(pc), pc);
      uint32_t cycles = 0;
      const armv4t::ExecStatus st = cpu.execute(*bus, insn, &cycles);
      if (st != armv4t::ExecStatus::Next && st != armv4t::ExecStatus::Branched &&
          st != armv4t::ExecStatus::ModeChanged) {
        *why = "CPU stopped with status " + std::to_string(static_cast<int>(st)) + " at pc " + std::to_string(pc);
        return false;
      }
      run_devices(std::max<uint32_t>(cycles, 1));
    }
    return true;
  }
};

TEST(GbaPpuTestRoms, PixelRulesAfterTwoFrames) {
  struct Case {
    const char* rel;
    uint32_t idle_pc;
    uint16_t (*rule)(uint32_t x, uint32_t y);
  };
  const Case cases[] = {
      {"ppu/stripes.gba", 0x08000140,
       [](uint32_t x, uint32_t) -> uint16_t { return ((x >> 3) & 1) == 0 ? 0x560B : 0x6290; }},
      {"ppu/shades.gba", 0x0800015C, [](uint32_t x, uint32_t) -> uint16_t { return static_cast<uint16_t>(0x0800 * (x >> 4)); }},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = std::string(TESSEL_TESTROMS_DIR) + "/gba-tests/" + c.rel;
    if (!std::filesystem::exists(path)) continue;
    std::ifstream in(path, std::ios::binary);
    RomMachine m{std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    ASSERT_FALSE(m.rom.empty());
    std::string why;
    ASSERT_TRUE(m.run_frames(3, c.idle_pc, &why)) << why;
    ASSERT_TRUE(m.ppu.frame_ready());
    const uint8_t* f = m.ppu.front_surface();
    for (uint32_t y = 0; y < 160; ++y)
      for (uint32_t x = 0; x < 240; ++x) {
        const uint16_t want = c.rule(x, y);
        const uint8_t* p = f + (y * 240 + x) * 3;
        const uint16_t got = static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10);
        ASSERT_EQ(got, want) << "pixel " << x << "," << y;
      }
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "public test ROMs absent under " << TESSEL_TESTROMS_DIR;
}

}  // namespace
