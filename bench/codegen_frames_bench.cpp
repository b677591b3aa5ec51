// Guest frames per second of a CPU-heavy cartridge (tests/armv4t/codegen/asm/bench.s) through
// its generated units and, as the baseline in the same run, through the reference
// interpreter stepping the same machine instruction by instruction.
#include <benchmark/benchmark.h>

#include "interpreter_frames.h"

namespace {

constexpr double kRealTimeFps = 59.73;

using bench_interp::to_cpu;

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

// 60 frames through each back-end, once, for callgrind (interpreter_frames.h):
//   valgrind --tool=callgrind --toggle-collect=counted_generated_frames
//            ./codegen_frames_bench --benchmark_filter=BM_CountedFrames/1
// (counted_interpreter_frames for the baseline); Ir / 60 is the host cost of a frame and
// Ir / guest_insns that of a guest instruction.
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
    // The guest instructions of those frames, outside the counted functions.
    codegen_test::Machine c;
    start(c, state);
    armv4t::Cpu counted = to_cpu(g_cpu);
    state.counters["guest_insns"] = static_cast<double>(bench_interp::interpret_frames<true>(c, counted, 60));
    c.detach();
  }
}

BENCHMARK(BM_GeneratedCode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Interpreter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountedFrames)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
