// Full frames at internal resolution through GbaPpu::render_scanline: mode 1
// with a rotated, wrapping BG2 sampled at high resolution, two text
// backgrounds and 64 objects. Baseline in the same run: the same frame at
// factor 1. Counters: the renderer's bytes, and the heap allocations made
// while frames were composed (0 = memory stays bounded).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "machine/gba_hires_renderer.h"
#include "machine/gba_ppu.h"
#include "machine/scanline_renderer.h"
#include "video_memory.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using bench_video::Memory;
using bench_video::next;

Memory mode1_memory() {
  Memory m;
  uint32_t seed = 777;
  for (uint32_t i = 0; i < 0x10000; ++i) m.vram[i] = static_cast<uint8_t>(next(seed) | 1);
  for (uint32_t i = 0x10000; i < 0x18000; ++i) m.vram[i] = static_cast<uint8_t>(next(seed));
  for (uint32_t i = 0; i < 512; ++i) Memory::mem16(m.pal, i * 2, next(seed) & 0x7FFF);
  // Text BG0/BG1: 4 bpp, char base 0, screen bases 28 and 29, mostly transparent tiles.
  for (uint32_t bg = 0; bg < 2; ++bg) {
    const uint32_t base = (28 + bg) * 0x800;
    for (uint32_t e = 0; e < 1024; ++e) Memory::mem16(m.vram, base + e * 2, (e % 3 == 0) ? next(seed) & 0x3FF : 0);
    m.io16(0x08 + 2 * bg, (28 + bg) << 8 | bg);
  }
  for (uint32_t i = 0; i < 64; ++i)
    for (uint32_t b = 0; b < 32; ++b) m.vram[i * 32 + b] &= 0x0F;
  // BG2: 256 x 256, char base 2, screen base 16, wraparound, rotated and zoomed.
  m.io16(0x0C, 0x4000 | 0x2000 | 16 << 8 | 2 << 2 | 2);
  m.io16(0x20, 0x00B5);
  m.io16(0x22, 0xFF4B);
  m.io16(0x24, 0x00B5);
  m.io16(0x26, 0x00B5);
  for (uint32_t i = 0; i < 64; ++i) {
    Memory::mem16(m.oam, i * 8, (next(seed) % 160) | (next(seed) % 3) << 14);
    Memory::mem16(m.oam, i * 8 + 2, (next(seed) % 240) | (next(seed) % 3) << 14);
    Memory::mem16(m.oam, i * 8 + 4, (next(seed) % 512) | 1 << 10);
  }
  for (uint32_t i = 64; i < 128; ++i) Memory::mem16(m.oam, i * 8, 0x0200);
  m.io16(0x50, 0x0441);  // alpha: BG0 over BG2
  m.io16(0x52, 0x0808);
  m.io16(0, 0x1701);     // mode 1, BG0, BG1, BG2, objects
  return m;
}

bool every_line(int, int) { return true; }

// args: factor, left/right margin
void BM_HiresFrame(benchmark::State& state) {
  const Memory m = mode1_memory();
  const uint32_t factor = static_cast<uint32_t>(state.range(0));
  const uint32_t margin = static_cast<uint32_t>(state.range(1));
  gba::GbaPpu ppu;
  ppu.set_expanded_view(margin, margin, 0, 0);
  if (!ppu.set_internal_resolution(factor, every_line)) {
    state.SkipWithError("internal resolution could not be allocated");
    return;
  }
  const uint16_t dispcnt = m.dispcnt();
  auto frame = [&] {
    for (uint32_t line = 0; line < 160; ++line)
      ppu.render_scanline(line, dispcnt, m.io.data(), m.vram.data(), m.oam.data(), m.pal.data());
    ppu.frame_end();
  };
  frame();  // the surface caches fill once
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(ppu.front_surface()[0]);
    benchmark::ClobberMemory();
  }
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
  size_t bytes = 0;
  if (const gba::GbaHiresRenderer* r = ppu.hires()) {
    bytes = r->work_surface.capacity() + r->presented_surface.capacity() + r->lowres_surface.capacity();
    for (const gba::AffineSurfaceCache& c : r->surface_cache)
      bytes += c.surface.capacity() + c.map_copy.capacity() + sizeof c.char_copy;
    state.counters["samples_per_frame"] = static_cast<double>(r->samples) / static_cast<double>(state.iterations() + 1);
  }
  state.counters["renderer_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HiresFrame)->Args({1, 0})->Args({2, 0})->Args({4, 0})->Args({4, 40})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
