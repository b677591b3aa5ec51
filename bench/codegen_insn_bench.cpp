// Host cost of one guest instruction: the kernels of tests/armv4t/codegen/asm/cost.s (0 ARM ALU,
// 1 ARM load/store, 2 Thumb) through their generated units and, as the baseline in the
// same run, through the reference interpreter. BM_*Kernel report guest instructions per
// second. For callgrind, BM_CountedKernel runs a fixed number of frames through each
// back-end and reports the guest instructions they took:
//   valgrind --tool=callgrind --toggle-collect=cost_generated_frames
//            ./codegen_insn_bench --benchmark_filter=BM_CountedKernel/0
// then host instructions per guest instruction = Ir / guest_insns.
#include <benchmark/benchmark.h>

#include <cstring>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
#include "armv4t/codegen/codegen_machine.h"

namespace {

constexpr uint32_t kSelector = 0x03007F00u;
constexpr uint64_t kCountedFrames = 20;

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

bool start(codegen_test::Machine& m, int64_t kernel) {
  if (!m.load(codegen_test::fixture("cg_cost.gba"), false)) return false;
  m.start(false);
  bus_write_u32(kSelector, static_cast<uint32_t>(kernel));
  return true;
}

// Interpreter frames; returns the guest instructions executed.
struct Interp {
  armv4t::Cpu cpu;
  RuntimeBus bus;
  uint64_t frames(codegen_test::Machine& m, uint64_t n) {
    uint64_t insns = 0;
    gba::GbaBus& gb = m.bus();
    const uint64_t end = g_runtime_vblank_count + n;
    while (g_runtime_vblank_count < end) {
      const uint32_t pc = cpu.r[15];
      g_cpu.R[15] = pc;
      armv4t::DecodedInsn d{};
      if (cpu.thumb) {
        armv4t::decode_thumb(d, gb.read_u16(pc), pc);
      } else {
        armv4t::decode_arm(d, gb.read_u32(pc), pc);
      }
      uint32_t cycles = 0;
      cpu.execute(bus, d, &cycles);
      g_cpu.R[15] = cpu.r[15];
      runtime_tick(cycles);
      ++insns;
    }
    return insns;
  }
};

extern "C" __attribute__((noinline)) void cost_generated_frames(codegen_test::Machine* m, uint64_t n) {
  m->run_frames(n);
}

void BM_GeneratedKernel(benchmark::State& state) {
  // Guest instructions per frame, counted once through the interpreter.
  uint64_t per_frame = 0;
  {
    codegen_test::Machine m;
    if (!start(m, state.range(0))) {
      state.SkipWithError("fixtures not built");
      return;
    }
    Interp in{to_cpu(g_cpu), {}};
    per_frame = in.frames(m, 4) / 4;
    m.detach();
  }
  codegen_test::Machine m;
  start(m, state.range(0));
  uint64_t frames = 0;
  for (auto _ : state) {
    cost_generated_frames(&m, 1);
    ++frames;
  }
  state.counters["guest_insns"] =
      benchmark::Counter(static_cast<double>(frames * per_frame), benchmark::Counter::kIsRate);
  m.detach();
}

void BM_InterpreterKernel(benchmark::State& state) {
  codegen_test::Machine m;
  if (!start(m, state.range(0))) {
    state.SkipWithError("fixtures not built");
    return;
  }
  Interp in{to_cpu(g_cpu), {}};
  uint64_t insns = 0;
  for (auto _ : state) insns += in.frames(m, 1);
  state.counters["guest_insns"] = benchmark::Counter(static_cast<double>(insns), benchmark::Counter::kIsRate);
  m.detach();
}

void BM_CountedKernel(benchmark::State& state) {
  uint64_t insns = 0;
  for (auto _ : state) {
    codegen_test::Machine ref;
    if (!start(ref, state.range(0))) {
      state.SkipWithError("fixtures not built");
      return;
    }
    Interp in{to_cpu(g_cpu), {}};
    insns = in.frames(ref, kCountedFrames);
    ref.detach();
    codegen_test::Machine m;
    start(m, state.range(0));
    cost_generated_frames(&m, kCountedFrames);
    m.detach();
  }
  state.counters["guest_insns"] = static_cast<double>(insns);
}

BENCHMARK(BM_GeneratedKernel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpreterKernel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedKernel)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
