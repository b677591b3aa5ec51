// Save plus load of the whole machine-state stream, against copying the same
// number of bytes out and back in with memcpy as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/simulation_state.h"

namespace {

// A qualified machine with a 32 KiB SRAM and memory that is not all zero.
struct Machine {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* const bus = &machine->bus;
  gba::GbaPpu* const ppu = &machine->ppu;

  Machine() {
    bus->save.configure_sram(0x8000);
    bus->rtc.set_epoch(0, 0);
    uint32_t x = 1;
    for (uint8_t& b : bus->ewram) b = static_cast<uint8_t>(x = x * 1103515245u + 12345u);
    for (uint8_t& b : bus->vram) b = static_cast<uint8_t>(x = x * 1103515245u + 12345u);
  }
};

void BM_BaselineMemcpyRoundTrip(benchmark::State& state) {
  Machine m;
  const size_t n = gba::save_simulation_state(*m.bus, *m.ppu).size();
  std::vector<uint8_t> source(n, 0x5A), buffer(n), target(n);
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data(), n);
    benchmark::ClobberMemory();
    std::memcpy(target.data(), buffer.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_BaselineMemcpyRoundTrip);

void BM_SaveLoadRoundTrip(benchmark::State& state) {
  Machine a, b;
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    buffer.clear();
    gba::save_simulation_state(*a.bus, *a.ppu, buffer);
    if (!gba::load_simulation_state(*b.bus, *b.ppu, buffer)) {
      state.SkipWithError("load refused");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * buffer.size()));
}
BENCHMARK(BM_SaveLoadRoundTrip);

void BM_SaveIntoNewVector(benchmark::State& state) {
  Machine a;
  for (auto _ : state) {
    std::vector<uint8_t> out = gba::save_simulation_state(*a.bus, *a.ppu);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SaveIntoNewVector);

}  // namespace

BENCHMARK_MAIN();
