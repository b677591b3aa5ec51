// Guest frames per second of a CPU-heavy cartridge (tests/armv4t/codegen/asm/bench.s) through
// its generated units and, as the baseline in the same run, through the reference
// interpreter stepping the same machine instruction by instruction.
#include <benchmark/benchmark.h>

#include <cstring>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
#include "armv4t/codegen/codegen_machine.h"

namespace {

constexpr double kRealTimeFps = 59.73;

// The interpreter's view of the runtime's bus.
class RuntimeBus : public armv4t::Bus {
 public:
  uint8_t read_u8(uint32_t a) override { return static_cast<uint8_t>(bus_read_u8(a)); }
  uint16_t read_u16(uint32_t a) override { return static_cast<uint16_t>(bus_read_u16(a)); }
  uint32_t read_u32(uint32_t a) override { return bus_read_u32(a); }
  void write_u8(uint32_t a, uint8_t v) override { bus_write_u8(a, v); }
  void write_u16(uint32_t a, uint16_t v) override { bus_write_u16(a, v); }
  void write_u32(uint32_t a, uint32_t v) override { bus_write_u32(a, v); }
  uint32_t mem_cycles(uint32_t a, uint8_t w, bool seq) override { return runtime_mem_cycles(a, w, seq); }
  uint32_t fetch_waits(uint32_t pc, bool thumb, bool seq) override { return g_runtime_bus->fetch_waits(pc, thumb, seq); }
  uint32_t prefetch_adjust(uint32_t c, uint32_t pc, bool thumb) override {
    return c + runtime_prefetch_adjust_slow(c, pc, thumb ? 1u : 0u);
  }
};

armv4t::Cpu to_cpu(const CpuState& s) {
  armv4t::Cpu c{};
  std::memcpy(c.r, s.R, sizeof c.r);
  const uint32_t p = s.cpsr;
  c.flags = static_cast<uint8_t>(((p >> 31) & 1) * armv4t::kFlagN | ((p >> 30) & 1) * armv4t::kFlagZ |
                                 ((p >> 29) & 1) * armv4t::kFlagC | ((p >> 28) & 1) * armv4t::kFlagV |
                                 ((p >> 7) & 1) * armv4t::kFlagI | ((p >> 6) & 1) * armv4t::kFlagF |
                                 ((p >> 5) & 1) * armv4t::kFlagT);
  c.mode = static_cast<uint8_t>(p & 0x1F);
  c.thumb = (p >> 5) & 1;
  std::memcpy(c.r13_bank, s.r13_bank, sizeof c.r13_bank);
  std::memcpy(c.r14_bank, s.r14_bank, sizeof c.r14_bank);
  std::memcpy(c.spsr_bank, s.spsr_bank, sizeof c.spsr_bank);
  return c;
}

// Argument 1: forced blank once the cartridge has set up its display, so the line
// renderer (a fixed cost both back-ends pay per frame) drops out of the comparison.
// Argument 2: forced blank with the game-pak prefetch buffer on and the wait
// states games use (WAITCNT 0x4317).
bool start(codegen_test::Machine& m, const benchmark::State& state) {
  if (!m.load(codegen_test::fixture("cg_bench.gba"), false)) return false;
  m.start(false);
  if (state.range(0) != 0) {
    m.run_frames(1);
    bus_write_u16(0x04000000, 0x0080);
  }
  if (state.range(0) == 2) bus_write_u16(0x04000204, 0x4317);
  return true;
}

void BM_GeneratedCode(benchmark::State& state) {
  codegen_test::Machine m;
  if (!start(m, state)) {
    state.SkipWithError("fixtures not built");
    return;
  }
  uint64_t frames = 0;
  for (auto _ : state) {
    m.run_frames(1);
    ++frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(frames) / kRealTimeFps, benchmark::Counter::kIsRate);
  m.detach();
}

}  // namespace

// Out of line and unmangled so callgrind can count them alone:
//   valgrind --tool=callgrind --toggle-collect=counted_generated_frames
//            ./codegen_frames_bench --benchmark_filter=BM_CountedFrames/1
// (counted_interpreter_frames for the baseline); Ir / 60 is the host cost of a frame.
extern "C" __attribute__((noinline)) void counted_generated_frames(codegen_test::Machine* m, uint64_t n) {
  m->run_frames(n);
}

extern "C" __attribute__((noinline)) void counted_interpreter_frames(codegen_test::Machine* m, armv4t::Cpu* cpu,
                                                                     uint64_t n) {
  RuntimeBus bus;
  gba::GbaBus& gb = m->bus();
  const uint64_t end = g_runtime_vblank_count + n;
  while (g_runtime_vblank_count < end) {
    const uint32_t pc = cpu->r[15];
    g_cpu.R[15] = pc;
    armv4t::DecodedInsn d{};
    if (cpu->thumb) {
      armv4t::decode_thumb(d, gb.read_u16(pc), pc);
    } else {
      armv4t::decode_arm(d, gb.read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    cpu->execute(bus, d, &cycles);
    g_cpu.R[15] = cpu->r[15];
    runtime_tick(cycles);
  }
}

namespace {

void BM_Interpreter(benchmark::State& state) {
  codegen_test::Machine m;
  if (!start(m, state)) {
    state.SkipWithError("fixtures not built");
    return;
  }
  armv4t::Cpu cpu = to_cpu(g_cpu);
  uint64_t frames = 0;
  for (auto _ : state) {
    counted_interpreter_frames(&m, &cpu, 1);
    ++frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(frames) / kRealTimeFps, benchmark::Counter::kIsRate);
  m.detach();
}

// 60 frames through each back-end, once, for callgrind (see counted_generated_frames).
void BM_CountedFrames(benchmark::State& state) {
  for (auto _ : state) {
    codegen_test::Machine g;
    if (!start(g, state)) {
      state.SkipWithError("fixtures not built");
      return;
    }
    counted_generated_frames(&g, 60);
    g.detach();
    codegen_test::Machine i;
    start(i, state);
    armv4t::Cpu cpu = to_cpu(g_cpu);
    counted_interpreter_frames(&i, &cpu, 60);
    i.detach();
  }
}

BENCHMARK(BM_GeneratedCode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Interpreter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountedFrames)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
