// Frame composition through GbaPpu::render_scanline (160 lines per iteration).
// Baselines in the same run: a forced-blank frame and a single text background.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "machine/gba_ppu.h"
#include "machine/scanline_renderer.h"
#include "video_memory.h"

namespace {

using bench_video::Memory;
using bench_video::next;

// Tiles with mostly opaque pixels, text maps for four backgrounds, both
// palettes, and 128 enabled objects of mixed sizes across the screen.
Memory busy_memory() {
  Memory m;
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < 0x8000; ++i) m.vram[i] = static_cast<uint8_t>(next(seed) | 0x11);
  for (uint32_t i = 0x10000; i < 0x18000; ++i) m.vram[i] = static_cast<uint8_t>(next(seed));
  for (uint32_t i = 0; i < 512; ++i) Memory::mem16(m.pal, i * 2, next(seed) & 0xFFFF);
  // Text maps at screen bases 16, 20, 24, 28 (0x8000.., 2 KiB each, 256x256).
  for (uint32_t bg = 0; bg < 4; ++bg) {
    const uint32_t base = (16 + 4 * bg) * 0x800;
    for (uint32_t e = 0; e < 1024; ++e) Memory::mem16(m.vram, base + e * 2, next(seed) & 0xFFFF & ~0x0200u);
    m.io16(0x08 + 2 * bg, (16 + 4 * bg) << 8 | bg);  // 4 bpp, char base 0, priority bg
    m.io16(0x10 + 4 * bg, 17 * bg + 3);
    m.io16(0x12 + 4 * bg, 29 * bg + 1);
  }
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t y = next(seed) % 170;
    const uint32_t x = next(seed) % 260;
    const uint32_t shape = next(seed) % 3, size = next(seed) % 3;
    const uint32_t affine = (i % 8 == 0) ? 0x0100 : 0;
    Memory::mem16(m.oam, i * 8, (y & 0xFF) | affine | shape << 14 | ((i % 5 == 0) ? 0x0400 : 0));
    Memory::mem16(m.oam, i * 8 + 2, (x & 0x1FF) | size << 14);
    Memory::mem16(m.oam, i * 8 + 4, (next(seed) % 512) | (i % 4) << 10 | (i % 16) << 12);
  }
  for (uint32_t g = 0; g < 32; ++g) {
    Memory::mem16(m.oam, 32 * g + 6, 0x100);
    Memory::mem16(m.oam, 32 * g + 14, 0x20);
    Memory::mem16(m.oam, 32 * g + 22, 0xFFE0);
    Memory::mem16(m.oam, 32 * g + 30, 0x100);
  }
  m.io16(0x50, 0x3F41);  // alpha: BG0 over everything
  m.io16(0x52, 0x0808);
  return m;
}

void run_frames(benchmark::State& state, const Memory& m) {
  gba::GbaPpu ppu;
  const uint16_t dispcnt = m.dispcnt();
  for (auto _ : state) {
    for (uint32_t line = 0; line < 160; ++line)
      ppu.render_scanline(line, dispcnt, m.io.data(), m.vram.data(), m.oam.data(), m.pal.data());
    ppu.frame_end();
    benchmark::DoNotOptimize(ppu.front_surface()[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 160);  // lines
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_ForcedBlankFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x1F80);
  run_frames(state, m);
}

void BM_Mode0SingleBgFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x0100);
  run_frames(state, m);
}

void BM_Mode0FourBgs128ObjectsFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x1F00 | 0x0040);
  run_frames(state, m);
}

void BM_Mode0FourBgs128ObjectsWindowsFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x1F00 | 0x0040 | 0x6000 | 0x8000);
  m.io16(0x40, 30 << 8 | 200);
  m.io16(0x44, 20 << 8 | 140);
  m.io16(0x42, 100 << 8 | 50);
  m.io16(0x46, 0 << 8 | 0xFF);
  m.io16(0x48, 0x1F3F);
  m.io16(0x4A, 0x3713);
  for (uint32_t i = 0; i < 128; i += 6) m.oam[i * 8 + 1] = static_cast<uint8_t>((m.oam[i * 8 + 1] & ~0x0C) | 0x08);
  run_frames(state, m);
}

// BG2 rotated and scaled, its reference point off the origin.
void rotate_bg2(Memory& m) {
  m.io16(0x20, 0x00BB);
  m.io16(0x22, 0xFF95);
  m.io16(0x24, 0x006B);
  m.io16(0x26, 0x00BB);
  m.io16(0x28, 0x1234);
  m.io16(0x2C, 0x5678);
}

void BM_Mode1AffineBgFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x0700);
  m.io16(0x0C, 2 << 14 | 0x2000 | 16 << 8 | 1 << 2 | 2);  // 512x512, wrap
  rotate_bg2(m);
  run_frames(state, m);
}

// DISPCNT 0x0700 of the frame above is mode 0 (three text backgrounds); these
// two draw real affine planes: mode 1 with BG2 at priority 0 over BG0/BG1, and
// mode 2 with both affine backgrounds, one without wraparound.
void BM_Mode1AffineBg2FrontFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x0701);
  m.io16(0x0C, 2 << 14 | 0x2000 | 16 << 8 | 1 << 2 | 0);
  rotate_bg2(m);
  run_frames(state, m);
}

void BM_Mode2TwoAffineBgsFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x0C02);
  m.io16(0x0C, 2 << 14 | 0x2000 | 16 << 8 | 1 << 2 | 0);
  m.io16(0x0E, 1 << 14 | 24 << 8 | 0 << 2 | 1);  // 256x256, no wraparound
  rotate_bg2(m);
  m.io16(0x30, 0x0120);
  m.io16(0x36, 0x0120);
  m.io16(0x38, 0xF000);
  m.io16(0x3A, 0x0FFF);
  m.io16(0x50, 0x0844);  // alpha: BG2 over BG3
  run_frames(state, m);
}

// Bitmap backgrounds: a mode 3 picture shown as it is, and a mode 4 page
// rotated and scaled with part of the line off the bitmap.
void BM_Mode3BitmapFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x0403);
  m.io16(0x20, 0x0100);
  m.io16(0x26, 0x0100);
  run_frames(state, m);
}

void BM_Mode4RotatedBitmapFrame(benchmark::State& state) {
  Memory m = busy_memory();
  m.io16(0x00, 0x0404);
  rotate_bg2(m);
  run_frames(state, m);
}

BENCHMARK(BM_ForcedBlankFrame);
BENCHMARK(BM_Mode0SingleBgFrame);
BENCHMARK(BM_Mode0FourBgs128ObjectsFrame);
BENCHMARK(BM_Mode0FourBgs128ObjectsWindowsFrame);
BENCHMARK(BM_Mode1AffineBgFrame);
BENCHMARK(BM_Mode1AffineBg2FrontFrame);
BENCHMARK(BM_Mode2TwoAffineBgsFrame);
BENCHMARK(BM_Mode3BitmapFrame);
BENCHMARK(BM_Mode4RotatedBitmapFrame);

}  // namespace

BENCHMARK_MAIN();
