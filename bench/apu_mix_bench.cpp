// Sound unit mixing throughput: every channel playing vs. silence, per sample resolution.
#include <benchmark/benchmark.h>

#include <memory>

#include "machine/gba_apu.h"

namespace {

void configure(gba::GbaApu& a, uint32_t res, bool active) {
  a.write_u16(0x88, static_cast<uint16_t>(0x200 | res << 14));
  if (!active) return;
  a.write_u8(0x84, 0x80);
  a.write_u8(0x80, 0x77);
  a.write_u8(0x81, 0xFF);
  a.write_u8(0x82, 0x0E);
  a.write_u8(0x83, 0x73);  // A and B both sides; A on timer 0, B on timer 1
  a.write_u8(0x60, 0x27);
  a.write_u8(0x62, 0x80);
  a.write_u8(0x63, 0xF3);
  a.write_u16(0x64, 0x8600);
  a.write_u8(0x68, 0x40);
  a.write_u8(0x69, 0xA5);
  a.write_u16(0x6C, 0x8700);
  a.write_u8(0x70, 0x40);
  for (uint32_t i = 0; i < 16; ++i) a.write_u8(0x90 + i, static_cast<uint8_t>(i * 17));
  a.write_u8(0x70, 0xA0);
  a.write_u8(0x73, 0x20);
  a.write_u16(0x74, 0x8680);
  a.write_u8(0x79, 0xF2);
  a.write_u8(0x7C, 0x21);
  a.write_u8(0x7D, 0x80);
}

void BM_Mix(benchmark::State& state) {
  const uint32_t res = static_cast<uint32_t>(state.range(0));
  const bool active = state.range(1) != 0;
  auto apu = std::make_unique<gba::GbaApu>();
  configure(*apu, res, active);
  int16_t out[256];
  uint32_t rate = 0;
  uint32_t word = 0x01020304;
  for (auto _ : state) {
    if (active) {
      // Roughly a 13 kHz driver: about one pop per FIFO per event, refilled by "DMA".
      if (apu->on_timer_overflow(0) & 1u)
        for (int i = 0; i < 4; ++i) apu->write_u32(0xA0, word += 0x05030201);
      if (apu->on_timer_overflow(1) & 2u)
        for (int i = 0; i < 4; ++i) apu->write_u32(0xA4, word ^= 0x7F00FF00);
      apu->write_u8(0x64, static_cast<uint8_t>(word));  // a mid-event register write
    }
    apu->advance(1024);
    while (apu->pull_samples(out, 256, &rate) > 0) {
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * apu->samples_per_event());
  state.SetLabel(active ? "all channels" : "silence (baseline)");
}

BENCHMARK(BM_Mix)->ArgsProduct({{0, 1, 3}, {0, 1}})->ArgNames({"res", "active"});

}  // namespace

BENCHMARK_MAIN();
