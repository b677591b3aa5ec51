// One rollback step of an online match on the fixture Japanese cartridge (load a native frame
// snapshot, then eight frames each run, saved and checksummed, as the loop does on a late
// input) against one plain frame in the same run. Runs inside the session's native_main, so it
// measures the session's own frame control. Built with SYNTH_CART (rollback_step_bench_6000),
// the same step runs on a game-sized machine: the synthetic cartridge of tools/synth_cart with
// its generated units and the largest save medium, in a plain session.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#ifdef SYNTH_CART
#include "session/run_game.h"
#include "session/run_options.h"
#else
#include "quorduel/jp_fixture_session.h"
#endif
#include "session/native_frame_control.h"

namespace {

constexpr int kRollbackFrames = 8;
#ifdef SYNTH_CART
constexpr int32_t kSnapshotFrame = 100;  // well inside the cartridge's run
#else
constexpr int32_t kSnapshotFrame = 200;  // mid-fight: both fighters move and hit
#endif

tessel::NativeFrameControl* g_frames = nullptr;
std::vector<uint8_t> g_mid_fight;  // snapshot at kSnapshotFrame

void run_one(int32_t frame, std::vector<tessel::AudioBlock>& audio) {
#ifdef SYNTH_CART
  (void)frame;
  g_frames->run_frame(0x3FF);
#else
  const uint16_t p1 = quor::test::scripted_keys(0, frame);
  quor::set_scripted_inputs(p1, quor::test::scripted_keys(1, frame));
  g_frames->run_frame(static_cast<uint16_t>((p1 ^ 0x3FF) & 0x3FF));
#endif
  g_frames->drain_audio(audio);
}

// A real frame of the loop: inputs, one frame, its audio drained, and with_save the save and
// checksum the loop takes before it. Every eighth iteration goes back to the mid-fight
// snapshot (untimed) so the fight never ends.
void plain_frames(benchmark::State& state, bool with_save) {
  std::vector<tessel::AudioBlock> audio;
  std::vector<uint8_t> snapshot;
  std::string error;
  int32_t frame = kSnapshotFrame;
  for (auto _ : state) {
    if (frame == kSnapshotFrame + kRollbackFrames) {
      state.PauseTiming();
      g_frames->load_state(g_mid_fight, error);
      frame = kSnapshotFrame;
      state.ResumeTiming();
    }
    if (with_save) {
      g_frames->save_state(snapshot, error);
      benchmark::DoNotOptimize(tessel::native_snapshot_crc32(snapshot));
    }
    run_one(frame++, audio);
  }
}

void BM_PlainFrame(benchmark::State& state) { plain_frames(state, false); }
BENCHMARK(BM_PlainFrame)->Unit(benchmark::kMillisecond);

void BM_PlainFrameWithSave(benchmark::State& state) { plain_frames(state, true); }
BENCHMARK(BM_PlainFrameWithSave)->Unit(benchmark::kMillisecond);

// Load, then eight resimulated frames, each followed by the save and checksum of the next.
bool rollback_step(std::vector<tessel::AudioBlock>& audio, std::vector<uint8_t>& snapshot, std::string& error) {
  if (!g_frames->load_state(g_mid_fight, error)) return false;
  for (int i = 0; i < kRollbackFrames; ++i) {
    run_one(kSnapshotFrame + i, audio);
    g_frames->save_state(snapshot, error);
    benchmark::DoNotOptimize(tessel::native_snapshot_crc32(snapshot));
  }
  return true;
}

void BM_RollbackStep(benchmark::State& state) {
  std::vector<tessel::AudioBlock> audio;
  std::vector<uint8_t> snapshot;
  std::string error;
  for (auto _ : state) {
    if (!rollback_step(audio, snapshot, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
}
BENCHMARK(BM_RollbackStep)->Unit(benchmark::kMillisecond);

}  // namespace

// Out of line and unmangled so callgrind can count it alone:
//   valgrind --tool=callgrind --toggle-collect=counted_rollback_steps
//            ./rollback_step_bench --benchmark_filter=BM_CountedRollbackSteps
// Ir / kCountedSteps is the host cost of a step.
extern "C" __attribute__((noinline)) bool counted_rollback_steps(int n, std::vector<tessel::AudioBlock>* audio,
                                                                 std::vector<uint8_t>* snapshot, std::string* error) {
  for (int i = 0; i < n; ++i) {
    if (!rollback_step(*audio, *snapshot, *error)) return false;
  }
  return true;
}

namespace {

constexpr int kCountedSteps = 10;

void BM_CountedRollbackSteps(benchmark::State& state) {
  std::vector<tessel::AudioBlock> audio;
  std::vector<uint8_t> snapshot;
  std::string error;
  // One step first, so the counted ones find their buffers made.
  if (!rollback_step(audio, snapshot, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!counted_rollback_steps(kCountedSteps, &audio, &snapshot, &error)) state.SkipWithError(error.c_str());
  }
  state.counters["steps"] = kCountedSteps;
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
}
BENCHMARK(BM_CountedRollbackSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

// The parts of a step: one load, one save, one checksum of a snapshot (the
// plain CRC-32 over every byte, and the loop's, which reads one of the two
// alike frame surfaces).
void BM_Load(benchmark::State& state) {
  std::string error;
  for (auto _ : state) g_frames->load_state(g_mid_fight, error);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

void BM_Save(benchmark::State& state) {
  std::vector<uint8_t> snapshot;
  std::string error;
  g_frames->load_state(g_mid_fight, error);
  for (auto _ : state) g_frames->save_state(snapshot, error);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

void BM_Checksum(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gba::crc32(g_mid_fight.data(), g_mid_fight.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_mid_fight.size()));
}
BENCHMARK(BM_Checksum)->Unit(benchmark::kMicrosecond);

void BM_SnapshotChecksum(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessel::native_snapshot_crc32(g_mid_fight));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_mid_fight.size()));
}
BENCHMARK(BM_SnapshotChecksum)->Unit(benchmark::kMicrosecond);

int bench_body(tessel::NativeFrameControl& frames) {
  g_frames = &frames;
  frames.set_rtc_epoch(946684800);
  std::vector<tessel::AudioBlock> audio;
  for (int32_t f = 0; f < kSnapshotFrame; ++f) run_one(f, audio);
  std::string error;
  if (!frames.save_state(g_mid_fight, error)) {
    std::fprintf(stderr, "rollback_step_bench: %s\n", error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

}  // namespace

#ifdef SYNTH_CART
// The synthetic cartridge headless in a plain session, with body as its native_main.
int run_synth_session(const std::string& folder, int (*body)(tessel::NativeFrameControl&)) {
  std::ifstream in(SYNTH_CART, std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (image.empty()) return -1;
  const std::string sha1 = gba::sha1_hex(gba::sha1(image.data(), image.size()));
  tessel::RunOptions options;
  options.expected_rom_sha1 = sha1.c_str();
  options.native_main = body;
  options.remember_images = 0;
  options.observe_port_from_environment = 0;
  std::vector<std::string> args = {"rollback_step_bench", "--rom", SYNTH_CART, "--bios",
                                   std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin", "--bios-hle", "--save",
                                   folder + "/synth.sav"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return tessel::run_game(static_cast<int>(args.size()), argv.data(), options);
}
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#ifdef SYNTH_CART
  const std::string cart = SYNTH_CART;
#else
  const std::string cart = quor::test::kJpFixtureCart;
#endif
  if (cart.empty() || !std::filesystem::exists(cart)) {
    std::fprintf(stderr, "rollback_step_bench: the cartridge %s is not built\n", cart.c_str());
    return 1;
  }
  char pattern[] = "/tmp/tessel_rollback_step_XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const std::filesystem::path folder = made;
#ifdef SYNTH_CART
  const int code = run_synth_session(folder.string(), bench_body);
#else
  const int code = quor::test::run_jp_fixture_session(folder.string(), bench_body);
#endif
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  benchmark::Shutdown();
  return code;
}
