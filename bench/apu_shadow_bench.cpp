// Sound unit at 65,536 Hz with DirectSound streaming: the plain mix (baseline) against the same
// mix with the sound-driver shadow armed (prediction and monitor only) and live (its rendering
// replaces the FIFO bytes), for 1, 4 and 12 driver voices.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "machine/gba_apu.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Guest memory with a running driver: SoundInfo in IWRAM, `voices` looping waves in the image
// (plain 8-bit and, every third voice, compressed).
struct Guest {
  std::vector<uint8_t> image = std::vector<uint8_t>(0x10000, 0);
  std::vector<uint8_t> ewram = std::vector<uint8_t>(0x40000, 0);
  std::vector<uint8_t> iwram = std::vector<uint8_t>(0x8000, 0);

  explicit Guest(uint32_t voices) {
    put32(&iwram[0x7FF0], 0x03001000u);
    uint8_t* si = &iwram[0x1000];
    put32(si, 0x68736D54u);
    si[5] = 32;  // reverb
    si[6] = 12;
    si[7] = 15;
    si[11] = 4;
    put32(si + 16, 224);
    put32(si + 20, 13379);
    for (uint32_t i = 0; i < voices; ++i) {
      const uint32_t wave = 0x08000000u + 0x1000u * i;
      uint8_t* h = &image[wave & 0xFFFF];
      h[3] = 0x40;
      put32(h + 12, 2048);
      for (uint32_t k = 0; k < 2048; ++k) h[16 + k] = static_cast<uint8_t>((k * 37 + i * 11) & 0xFF);
      uint8_t* c = si + 0x50 + 0x40 * i;
      c[0] = 0x80;
      c[1] = i % 3 == 2 ? 0x20 : 0x00;
      c[2] = 200;
      c[3] = 150;
      c[4] = 255;
      c[5] = 250;
      c[6] = 200;
      put32(c + 0x20, 30000 + 4000 * i);
      put32(c + 0x24, wave);
    }
  }
  void sustain(uint32_t voices) {
    for (uint32_t i = 0; i < voices; ++i) iwram[0x1050 + 0x40 * i] = 0x01, iwram[0x1050 + 0x40 * i + 9] = 180;
  }
};

void BM_Mix65536(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0 plain, 1 shadow armed, 2 shadow live
  const uint32_t voices = static_cast<uint32_t>(state.range(1));
  ::setenv("TESSEL_AUDIO_SHADOW", "1", 1);
  Guest g(voices);
  auto apu = std::make_unique<gba::GbaApu>();
  apu->write_u16(0x88, 0x4200);
  apu->write_u8(0x84, 0x80);
  apu->write_u16(0x82, 0xA90E);
  if (mode != 0) {
    apu->arm_mp2k_shadow({{0, 0x03002000u}}, g.image.data(), g.image.size(), g.ewram.data(), g.ewram.size(),
                         g.iwram.data(), g.iwram.size(), true);
    apu->mp2k_shadow_tick(0x03002000u, false);
    g.sustain(voices);
    if (mode == 2) apu->shadow->monitor.live = true;
  }
  int16_t out[256];
  uint32_t rate = 0, word = 0x01020304, events = 0;
  for (auto _ : state) {
    if (apu->on_timer_overflow(0) & 1u)
      for (int i = 0; i < 4; ++i) apu->write_u32(0xA0, word += 0x05030201);
    if (apu->on_timer_overflow(0) & 2u)
      for (int i = 0; i < 4; ++i) apu->write_u32(0xA4, word ^= 0x7F00FF00);
    apu->advance(1024);
    if (++events == 274) {  // about one driver frame of 1,097 samples
      events = 0;
      apu->mp2k_shadow_tick(0x03002000u, false);
      // The stand-in driver's bytes do not follow its SoundInfo: keep the monitor measuring
      // but never falling back, so the live path is what is timed.
      if (mode == 2) apu->shadow->monitor.live = true, apu->shadow->monitor.bad_windows = 0;
    }
    while (apu->pull_samples(out, 256, &rate) > 0) {
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * apu->samples_per_event());
  static const char* const kLabels[] = {"plain mix (baseline)", "shadow armed", "shadow live"};
  state.SetLabel(kLabels[mode]);
}

BENCHMARK(BM_Mix65536)->Args({0, 0})->ArgsProduct({{1, 2}, {1, 4, 12}})->ArgNames({"mode", "voices"});

}  // namespace

BENCHMARK_MAIN();
