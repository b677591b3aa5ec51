// Guest frames per second of a synthetic cartridge of tools/synth_cart (SYNTH_ROUTINES routines
// that call each other across units, with loads, stores, compares and loops) through its
// generated units and, as the baseline in the same run, through the reference interpreter
// stepping the same machine. Before the benchmarks both back-ends run the cartridge's first
// kCheckFrames frames and must leave the same state; a run that reaches the cartridge's end
// starts again (untimed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "interpreter_frames.h"

namespace {

constexpr double kRealTimeFps = 59.73;
constexpr uint32_t kDoneAddress = 0x02000000u;  // synth_cart's end marker
constexpr uint32_t kDoneWord = 0x0000600Du;
constexpr uint64_t kCountedFrames = 60;
constexpr uint64_t kCheckFrames = 8;

std::unique_ptr<codegen_test::Machine> start() {
  auto m = std::make_unique<codegen_test::Machine>();
  if (!m->load(SYNTH_CART, false)) return nullptr;
  m->start(false);
  return m;
}

bool ended(codegen_test::Machine& m) { return m.word(kDoneAddress) == kDoneWord; }

// The first kCheckFrames frames through both back-ends; what differs, or empty.
std::string check_same_state() {
  auto g = start();
  if (!g) return "cannot load " SYNTH_CART;
  g->run_frames(kCheckFrames);
  const CpuState gen = g_cpu;
  const uint64_t gen_cycles = g_runtime_cycles;
  g->detach();
  auto m = start();
  armv4t::Cpu cpu = bench_interp::to_cpu(g_cpu);
  bench_interp::interpret_frames<true>(*m, cpu, kCheckFrames + 1, gen_cycles, gen.R[15]);
  std::string diff;
  if (g_runtime_cycles != gen_cycles) diff += " guest time";
  if (std::memcmp(cpu.r, gen.R, sizeof cpu.r) != 0) diff += " registers";
  if (cpu.cpsr() != gen.cpsr) diff += " CPSR";
  gba::GbaBus& a = g->bus();
  gba::GbaBus& b = m->bus();
  if (std::memcmp(a.iwram, b.iwram, sizeof a.iwram) != 0) diff += " IWRAM";
  if (std::memcmp(a.ewram, b.ewram, sizeof a.ewram) != 0) diff += " EWRAM";
  if (std::memcmp(a.io.regs, b.io.regs, sizeof a.io.regs) != 0) diff += " I/O registers";
  m->detach();
  return diff;
}

void report(benchmark::State& state, uint64_t frames, uint64_t restarts) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(frames) / kRealTimeFps, benchmark::Counter::kIsRate);
  state.counters["restarts"] = static_cast<double>(restarts);
}

// Frames of one back-end, step running one; a run that reaches the cartridge's end starts
// again (untimed).
template <class Step>
void run_back_end(benchmark::State& state, Step step) {
  auto m = start();
  if (!m) {
    state.SkipWithError("synthetic cartridge not built");
    return;
  }
  armv4t::Cpu cpu = bench_interp::to_cpu(g_cpu);
  uint64_t frames = 0, restarts = 0;
  for (auto _ : state) {
    if (ended(*m)) {
      state.PauseTiming();
      m.reset();
      m = start();
      cpu = bench_interp::to_cpu(g_cpu);
      ++restarts;
      state.ResumeTiming();
    }
    step(*m, cpu);
    ++frames;
  }
  report(state, frames, restarts);
  m->detach();
}

void BM_GeneratedCode(benchmark::State& state) {
  run_back_end(state, [](codegen_test::Machine& m, armv4t::Cpu&) { m.run_frames(1); });
}
BENCHMARK(BM_GeneratedCode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Interpreter(benchmark::State& state) {
  run_back_end(state, [](codegen_test::Machine& m, armv4t::Cpu& cpu) { counted_interpreter_frames(&m, &cpu, 1); });
}
BENCHMARK(BM_Interpreter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// kCountedFrames through each back-end, once, for callgrind (interpreter_frames.h):
//   valgrind --tool=callgrind --toggle-collect=counted_generated_frames
//            ./synth_frames_bench_6000 --benchmark_filter=BM_CountedFrames/0
// (counted_interpreter_frames for the baseline),
// with the guest instructions of those frames counted apart. The argument is the frames both
// run first, uncounted: 0 counts from the cartridge's start, where each call and jump site of
// generated code still fills its cache; kWarmFrames counts where every routine has run.
constexpr uint64_t kWarmFrames = 60;

void BM_CountedFrames(benchmark::State& state) {
  const uint64_t warm = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    auto g = start();
    if (!g) {
      state.SkipWithError("synthetic cartridge not built");
      return;
    }
    g->run_frames(warm);
    counted_generated_frames(g.get(), kCountedFrames);
    const bool early = ended(*g);
    g->detach();
    auto i = start();
    armv4t::Cpu cpu = bench_interp::to_cpu(g_cpu);
    bench_interp::interpret_frames<false>(*i, cpu, warm);
    counted_interpreter_frames(i.get(), &cpu, kCountedFrames);
    i->detach();
    auto c = start();
    armv4t::Cpu counted = bench_interp::to_cpu(g_cpu);
    bench_interp::interpret_frames<false>(*c, counted, warm);
    state.counters["guest_insns"] =
        static_cast<double>(bench_interp::interpret_frames<true>(*c, counted, kCountedFrames));
    c->detach();
    if (early) state.SkipWithError("the cartridge's run ends within the counted frames: give it more passes");
  }
}
BENCHMARK(BM_CountedFrames)->Arg(0)->Arg(kWarmFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// Frames and guest instructions of the whole run to the cartridge's end (generated code).
void BM_RunToEnd(benchmark::State& state) {
  for (auto _ : state) {
    auto g = start();
    if (!g) {
      state.SkipWithError("synthetic cartridge not built");
      return;
    }
    uint64_t frames = 0;
    while (!ended(*g) && frames < 100000) {
      g->run_frames(1);
      ++frames;
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["passes"] = SYNTH_PASSES;
    g->detach();
  }
}
BENCHMARK(BM_RunToEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string diff = check_same_state();
  if (!diff.empty()) {
    std::fprintf(stderr, "synth_frames_bench: %d routines: after %llu frames generated code and the interpreter differ:%s\n",
                 SYNTH_ROUTINES, static_cast<unsigned long long>(kCheckFrames), diff.c_str());
    return 1;
  }
  std::printf("synth_frames_bench: %d routines: generated code and the interpreter agree after %llu frames\n",
              SYNTH_ROUTINES, static_cast<unsigned long long>(kCheckFrames));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
