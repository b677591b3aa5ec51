// NCF2 native frame snapshots as rollback uses them (up to 8 saves and 8
// loads per displayed frame), against the machine-state stream alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/simulation_state.h"
#include "session/mod_state_registry.h"
#include "session/native_frame_control.h"

namespace {

struct Machine {
  Machine() : machine(std::make_unique<gba::Machine>()), bus(&machine->bus), ppu(&machine->ppu) {
    bus->rtc.set_epoch(1700000000, 0);
    for (size_t i = 0; i < sizeof bus->ewram; ++i) bus->ewram[i] = static_cast<uint8_t>(i * 31);
    context = std::make_unique<tessel::NativeSnapshotContext>(*bus, *ppu, "0123456789abcdef0123456789abcdef01234567",
                                                              registry);
  }
  std::unique_ptr<gba::Machine> machine;
  gba::GbaBus* const bus;
  gba::GbaPpu* const ppu;
  tessel::ModStateRegistry registry;
  std::unique_ptr<tessel::NativeSnapshotContext> context;
};

Machine& machine() {
  static Machine m;
  return m;
}

// Baseline: the stream alone, into the same ring of eight buffers as NCF2.
void BM_SimulationStateSave(benchmark::State& state) {
  Machine& m = machine();
  std::vector<std::vector<uint8_t>> ring(8);
  size_t i = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& out = ring[i++ & 7];
    out.clear();
    gba::save_simulation_state(*m.bus, *m.ppu, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ring[0].size()));
}
BENCHMARK(BM_SimulationStateSave)->Unit(benchmark::kMicrosecond);

void BM_SimulationStateLoad(benchmark::State& state) {
  Machine& m = machine();
  const std::vector<uint8_t> bytes = gba::save_simulation_state(*m.bus, *m.ppu);
  for (auto _ : state) {
    if (!gba::load_simulation_state(*m.bus, *m.ppu, bytes)) state.SkipWithError("load refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SimulationStateLoad)->Unit(benchmark::kMicrosecond);

// A ring of eight buffers, as a rollback window keeps them.
void BM_Ncf2Save(benchmark::State& state) {
  Machine& m = machine();
  std::vector<std::vector<uint8_t>> ring(8);
  std::string error;
  size_t i = 0;
  for (auto _ : state) {
    if (!m.context->save(ring[i++ & 7], error)) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ring[0].size()));
}
BENCHMARK(BM_Ncf2Save)->Unit(benchmark::kMicrosecond);

// Checked on the scratch machine, then committed: two decodes per load.
void BM_Ncf2Load(benchmark::State& state) {
  Machine& m = machine();
  std::vector<uint8_t> snapshot;
  std::string error;
  if (!m.context->save(snapshot, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!m.context->load(snapshot, error)) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * snapshot.size()));
}
BENCHMARK(BM_Ncf2Load)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
