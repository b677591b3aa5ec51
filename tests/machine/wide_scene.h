// Video state for composer tests: registers, VRAM, OAM and palette, with a
// BG0 whose map columns show distinct colours, rendered through GbaPpu.
#pragma once

#include <ostream>
#include <vector>

#include "machine/gba_ppu.h"
#include "machine/scanline_renderer.h"
#include "machine/state_registry.h"
#include "machine/view_hooks.h"

namespace wide_scene {

using gba::GbaPpu;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}
// Repeats the top three bits in the low ones, so 31 becomes 248 | 7 = 255 and full intensity
// equals kWhite exactly; 17 becomes 136 | 4 = 140.
inline uint8_t x5(uint32_t c) { return static_cast<uint8_t>(c << 3 | c >> 2); }
inline Rgb rgb15(uint16_t c) { return {x5(c & 31), x5((c >> 5) & 31), x5((c >> 10) & 31)}; }
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
// Red 17 alone, which shows as (140, 0, 0), so a backdrop pixel can't pass for kBlack or kWhite.
constexpr uint16_t kBackdrop = 0x0011;

// Palette entry k (1..64) of the column tiles.
inline uint16_t column_colour(uint32_t k) { return static_cast<uint16_t>((k * 0x0421 + 0x1000) & 0x7FFF); }

struct WideScene {
  std::vector<uint8_t> io = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes);
  std::vector<uint8_t> pal = std::vector<uint8_t>(gba::kPaletteBytes);

  // Registered state is reset here and again in the destructor, so settings from one scene don't
  // reach the next.
  WideScene() {
    tessel::state_reset();
    colour(0, kBackdrop);
    // Hide every object.
    for (uint32_t i = 0; i < 128; ++i) obj(i, 0x0200, 0, 0);
  }
  ~WideScene() { tessel::state_reset(); }
  // Stores the low byte first, as the GBA does; at() throws on an offset past the end.
  static void put16(std::vector<uint8_t>& m, uint32_t off, uint16_t v) {
    m.at(off) = static_cast<uint8_t>(v);
    m.at(off + 1) = static_cast<uint8_t>(v >> 8);
  }
  void io16(uint32_t off, uint16_t v) { put16(io, off, v); }
  void colour(uint32_t entry, uint16_t c) { put16(pal, entry * 2, c); }
  // Entries are 8 bytes apart. The halfword at offset 6 belongs to the affine parameters and is
  // left alone.
  void obj(uint32_t i, uint16_t a0, uint16_t a1, uint16_t a2) {
    put16(oam, i * 8, a0);
    put16(oam, i * 8 + 2, a1);
    put16(oam, i * 8 + 4, a2);
  }
  // BG0, 8 bpp, screen base 31: map column tx shows tile tx + 1, palette entry
  // tx + 1, on every map row.
  void column_bg0() {
    // Screen base 31 puts the map at 31 * 0x800 = 0xF800, clear of the tiles, which end at 33 * 64
    // = 2112. Tile 0 stays unused.
    io16(0x08, 31 << 8 | 0x80);
    for (uint32_t t = 1; t <= 32; ++t) {
      for (uint32_t i = 0; i < 64; ++i) vram.at(t * 64 + i) = static_cast<uint8_t>(t);
      colour(t, column_colour(t));
    }
    for (uint32_t ty = 0; ty < 32; ++ty)
      for (uint32_t tx = 0; tx < 32; ++tx) put16(vram, 31 * 0x800 + (ty * 32 + tx) * 2, static_cast<uint16_t>(tx + 1));
  }
  // The colour BG0 shows at map x.
  static Rgb bg0_at(uint32_t map_x) { return rgb15(column_colour((map_x & 255) / 8 + 1)); }
  uint16_t dispcnt() const { return static_cast<uint16_t>(io[0] | io[1] << 8); }

  struct View {
    std::vector<uint8_t> rgb;
    uint32_t width, height;
    Rgb at(uint32_t x, uint32_t y) const {
      const size_t i = (size_t{y} * width + x) * 3;
      return {rgb.at(i), rgb.at(i + 1), rgb.at(i + 2)};
    }
  };
  // Each call uses a new GbaPpu, so a test can change registers and render again without anything
  // carried over from the earlier picture.
  View render(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) const {
    GbaPpu ppu;
    ppu.set_expanded_view(left, right, top, bottom);
    // Sized from the PPU after set_expanded_view, since that clamps the margins. The 0xAB fill
    // makes a pixel that was never written differ from black, white and the backdrop.
    View v{std::vector<uint8_t>(size_t{ppu.view_width()} * ppu.view_height() * 3, 0xAB), ppu.view_width(),
           ppu.view_height()};
    ppu.render_frame(v.rgb.data(), dispcnt(), io.data(), vram.data(), oam.data(), pal.data());
    return v;
  }
};

}  // namespace wide_scene
