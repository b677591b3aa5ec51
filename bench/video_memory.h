// Guest video memory and registers for the picture benchmarks, and their
// pseudo-random filler.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/scanline_renderer.h"

namespace bench_video {

// Holds the I/O, VRAM, OAM and palette bytes that a picture benchmark fills, zeroed at
// construction, with halfwords stored low byte first at byte offsets.
struct Memory {
  std::vector<uint8_t> io = std::vector<uint8_t>(0x400);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes);
  std::vector<uint8_t> pal = std::vector<uint8_t>(gba::kPaletteBytes);

  void io16(uint32_t off, uint32_t v) { mem16(io, off, v); }
  static void mem16(std::vector<uint8_t>& m, uint32_t off, uint32_t v) {
    m[off] = static_cast<uint8_t>(v);
    m[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  uint16_t dispcnt() const { return static_cast<uint16_t>(io[0] | io[1] << 8); }
};

// Advances the caller's seed modulo 2^32 and drops the low eight bits, which repeat soonest in
// such a generator; results stay below 2^24.
inline uint32_t next(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

}  // namespace bench_video
