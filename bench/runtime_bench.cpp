// Hot paths of the runtime ABI against simple baselines in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/runtime.h"

namespace {

struct Machine {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  Machine() {
    runtime_attach_bus(&machine->bus);
    runtime_attach_ppu(&machine->ppu);
    runtime_schedule_next_event(&machine->bus, &machine->ppu);
    runtime_set_present_callback([] { return false; });
    std::memset(&g_cpu, 0, sizeof(g_cpu));
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000100u;
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

// One poll and one tick per guest instruction, as generated code does.
void BM_TickYield(benchmark::State& state) {
  machine();
  uint64_t yields = 0;
  for (auto _ : state) {
    yields += runtime_should_yield();
    runtime_tick(1);
  }
  benchmark::DoNotOptimize(yields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickYield);

// Baseline: the same pair as bare counter updates with a test each.
void BM_TickYieldBaseline(benchmark::State& state) {
  static volatile uint8_t flag = 0;
  static volatile uint64_t cycles = 0;
  static volatile int64_t countdown = 1 << 30;
  uint64_t yields = 0;
  for (auto _ : state) {
    yields += flag;
    cycles = cycles + 1;
    countdown = countdown - 1;
  }
  benchmark::DoNotOptimize(yields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickYieldBaseline);

// Loads and stores over EWRAM and IWRAM in the widths generated code uses.
void BM_BusMix(benchmark::State& state) {
  machine();
  uint32_t a = 0;
  uint32_t acc = 0;
  for (auto _ : state) {
    const uint32_t off = (a * 4u) & 0x7FFCu;
    acc += bus_read_u32(0x03000000u + off);
    bus_write_u16(0x02000000u + off, static_cast<uint16_t>(acc));
    acc += bus_read_u8(0x02000000u + off + 1);
    bus_write_u32(0x03000000u + off, acc);
    ++a;
  }
  benchmark::DoNotOptimize(acc);
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_BusMix);

// Baseline: the same accesses straight into host arrays.
void BM_BusMixBaseline(benchmark::State& state) {
  static uint8_t ewram[0x40000];
  static uint8_t iwram[0x8000];
  uint32_t a = 0;
  uint32_t acc = 0;
  for (auto _ : state) {
    const uint32_t off = (a * 4u) & 0x7FFCu;
    uint32_t w;
    std::memcpy(&w, iwram + off, 4);
    acc += w;
    const uint16_t h = static_cast<uint16_t>(acc);
    std::memcpy(ewram + off, &h, 2);
    acc += ewram[off + 1];
    std::memcpy(iwram + off, &acc, 4);
    benchmark::ClobberMemory();
    ++a;
  }
  benchmark::DoNotOptimize(acc);
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_BusMixBaseline);

void no_op() {}

struct SyntheticTable {
  std::vector<NativeDispatchEntry> entries;
  std::vector<uint32_t> probes;
  SyntheticTable() {
    entries.reserve(200000);
    for (uint32_t i = 0; i < 200000; ++i) {
      entries.push_back(NativeDispatchEntry{0x08000000u + 2 * i, 1, i % 8 != 0, 0, no_op});
    }
    std::mt19937 rng(1234);
    probes.resize(4096);
    for (uint32_t& p : probes) p = entries[rng() % entries.size()].guest_pc;
  }
};

SyntheticTable& table() {
  static SyntheticTable t;
  return t;
}

// Lookups through the 4,096-slot cache and the binary search (random PCs: many misses).
void BM_DispatchLookup(benchmark::State& state) {
  machine();
  SyntheticTable& t = table();
  g_runtime_cart_dispatch_table = t.entries.data();
  g_runtime_cart_dispatch_count = static_cast<uint32_t>(t.entries.size());
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime_dispatch_lookup(t.probes[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchLookup);

// The same lookups repeating one hot PC: the cache path.
void BM_DispatchLookupHot(benchmark::State& state) {
  machine();
  SyntheticTable& t = table();
  g_runtime_cart_dispatch_table = t.entries.data();
  g_runtime_cart_dispatch_count = static_cast<uint32_t>(t.entries.size());
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  for (auto _ : state) benchmark::DoNotOptimize(runtime_dispatch_lookup(0x08012340u));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchLookupHot);

// The hot lookup with native-RAM tables registered, as in the product build: a
// cartridge PC outside the viewable window still reaches the static table.
void BM_DispatchLookupHotNativeRam(benchmark::State& state) {
  machine();
  SyntheticTable& t = table();
  g_runtime_cart_dispatch_table = t.entries.data();
  g_runtime_cart_dispatch_count = static_cast<uint32_t>(t.entries.size());
  static const uint8_t code[4] = {0x70, 0x47, 0x00, 0x00};
  static const NativeRamFunction functions[1] = {{code, 4, 1, no_op, no_op, nullptr}};
  static const NativeRamKey keys[1] = {{(uint64_t{0x4770} << 1) | 1, 0, 0}};
  runtime_register_native_ram_functions(functions, 1, keys, 1);
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  for (auto _ : state) benchmark::DoNotOptimize(runtime_dispatch_lookup(0x08012340u));
  runtime_register_native_ram_functions(nullptr, 0, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchLookupHotNativeRam);

// Baseline: std::lower_bound over the same table and probes.
void BM_DispatchLookupBaseline(benchmark::State& state) {
  SyntheticTable& t = table();
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t pc = t.probes[i++ & 4095];
    auto it = std::lower_bound(t.entries.begin(), t.entries.end(), pc,
                               [](const NativeDispatchEntry& e, uint32_t v) { return e.guest_pc < v; });
    benchmark::DoNotOptimize(&*it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchLookupBaseline);

}  // namespace

BENCHMARK_MAIN();
