// Guest memory access through the GBA bus, against a plain masked array read
// as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/machine.h"

namespace {

// Accesses per timed iteration. The loops count iterations times this as items, so the reported
// rate is per access, not per pass.
constexpr uint32_t kAccesses = 4096;

// Builds the pseudo-random, word-aligned list before timing starts, so generator cost stays out of
// the results. The fixed seed repeats the same list on each run.
std::vector<uint32_t> addresses(uint32_t base, uint32_t span) {
  std::vector<uint32_t> a(kAccesses);
  uint32_t x = 12345;
  for (auto& v : a) {
    x = x * 1103515245u + 12345u;
    // The shift drops the low bits, which cycle quickly in this kind of generator. With span
    // 0x8000 and base 0x03000000 the first x is 3554416254, giving 13884438, then 23574, then
    // 23572 once aligned: address 0x03005C14.
    v = base + ((x >> 8) % span & ~3u);
  }
  return a;
}

struct Machine {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  // Initialized from machine, so it must stay declared after it.
  gba::GbaBus* const bus = &machine->bus;
  std::vector<uint8_t> rom = std::vector<uint8_t>(0x100000, 0x5A);
  Machine() { machine->insert_cartridge(rom.data(), rom.size()); }
};

void BM_BaselineArrayRead(benchmark::State& state) {
  std::vector<uint8_t> mem(0x40000, 1);
  const auto addr = addresses(0, 0x40000);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t a : addr) {
      uint32_t v;
      // The addresses are already below 0x40000, so the mask changes no value; it only adds the
      // masking cost to the baseline.
      std::memcpy(&v, mem.data() + (a & 0x3FFFF), 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAccesses);
}

template <bool kVirtual>
void read_loop(benchmark::State& state, uint32_t base, uint32_t span) {
  Machine m;
  armv4t::Bus* as_base = m.bus;
  gba::GbaBus* as_gba = m.bus;
  // Hides where the pointer came from, so the compiler cannot work out the object's type and turn
  // the virtual call into a direct one.
  benchmark::DoNotOptimize(as_base);
  const auto addr = addresses(base, span);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t a : addr) sum += kVirtual ? as_base->read_u32(a) : as_gba->read_u32(a);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAccesses);
}

void BM_BusEwramRead(benchmark::State& state) { read_loop<false>(state, 0x02000000, 0x40000); }
void BM_BusEwramReadVirtual(benchmark::State& state) { read_loop<true>(state, 0x02000000, 0x40000); }
void BM_BusIwramRead(benchmark::State& state) { read_loop<false>(state, 0x03000000, 0x8000); }
void BM_BusRomRead(benchmark::State& state) { read_loop<false>(state, 0x08000000, 0x100000); }
void BM_BusIoRead(benchmark::State& state) { read_loop<false>(state, 0x04000100, 0x100); }

void BM_BusIwramWrite(benchmark::State& state) {
  Machine m;
  const auto addr = addresses(0x03000000, 0x8000);
  for (auto _ : state) {
    for (uint32_t a : addr) m.bus->write_u32(a, a);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAccesses);
}

void BM_BusMemCycles(benchmark::State& state) {
  Machine m;
  const auto addr = addresses(0x02000000, 0x0C000000);
  for (auto _ : state) {
    uint32_t sum = 0;
    // Asks for the cost of a nonsequential 4-byte access; no memory is read here.
    for (uint32_t a : addr) sum += m.bus->mem_cycles(a, 4, false);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAccesses);
}

// An immediate DMA3 of 4096 words from EWRAM to VRAM, started by its control write.
void BM_DmaImmediateWords(benchmark::State& state) {
  Machine m;
  m.bus->write_u32(0x040000D4, 0x02000000);
  m.bus->write_u32(0x040000D8, 0x06000000);
  m.bus->write_u16(0x040000DC, 0x1000);
  for (auto _ : state) {
    // Sets enable (bit 15) and 32-bit units (bit 10) with immediate start. The hardware reloads
    // addresses and count when enable goes from 0 to 1, so the setup above is written once and
    // each pass copies the same 16 KiB.
    m.bus->write_u16(0x040000DE, 0x8400);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 0x1000);
}

BENCHMARK(BM_BaselineArrayRead);
BENCHMARK(BM_DmaImmediateWords);
BENCHMARK(BM_BusEwramRead);
BENCHMARK(BM_BusEwramReadVirtual);
BENCHMARK(BM_BusIwramRead);
BENCHMARK(BM_BusRomRead);
BENCHMARK(BM_BusIoRead);
BENCHMARK(BM_BusIwramWrite);
BENCHMARK(BM_BusMemCycles);

}  // namespace

BENCHMARK_MAIN();
