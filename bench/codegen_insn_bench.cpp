// Host cost of one guest instruction: the kernels of tests/armv4t/codegen/asm/cost.s (0 ARM ALU,
// 1 ARM load/store, 2 Thumb) through their generated units and, as the baseline in the
// same run, through the reference interpreter. BM_*Kernel report guest instructions per
// second. For callgrind, BM_CountedKernel runs a fixed number of frames through each
// back-end and reports the guest instructions they took:
//   valgrind --tool=callgrind --toggle-collect=cost_generated_frames
//            ./codegen_insn_bench --benchmark_filter=BM_CountedKernel/0
// then host instructions per guest instruction = Ir / guest_insns.
#include <benchmark/benchmark.h>

#include "interpreter_frames.h"

namespace {

constexpr uint32_t kSelector = 0x03007F00u;
constexpr uint64_t kCountedFrames = 20;

using bench_interp::to_cpu;

bool start(codegen_test::Machine& m, int64_t kernel) {
  if (!m.load(codegen_test::fixture("cg_cost.gba"), false)) return false;
  m.start(false);
  bus_write_u32(kSelector, static_cast<uint32_t>(kernel));
  return true;
}

// Interpreter frames; returns the guest instructions executed.
struct Interp {
  armv4t::Cpu cpu;
  uint64_t frames(codegen_test::Machine& m, uint64_t n) { return bench_interp::interpret_frames<true>(m, cpu, n); }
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
    Interp in{to_cpu(g_cpu)};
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
  Interp in{to_cpu(g_cpu)};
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
    Interp in{to_cpu(g_cpu)};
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
