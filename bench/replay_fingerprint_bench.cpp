// Per-frame cost of replay capture's fingerprint: what the frame loop pays to
// queue the regions (a push into the writer's ring) against a plain copy of
// the same 390 KB, and what the writer thread pays to hash them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/replay_disk_writer.h"
#include "diagnostics/replay_format.h"

namespace {

// EWRAM, IWRAM, CPU, IO, call-stack, VRAM, palette, OAM, save.
const std::vector<size_t> kRegionSizes = {262144, 32768, 180, 1024, 64, 98304, 1024, 1024, 0};

struct Regions {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<tessel::FingerprintEntry> entries;
  size_t total = 0;
  Regions() {
    for (size_t i = 0; i < kRegionSizes.size(); ++i) {
      bytes.emplace_back(kRegionSizes[i], static_cast<uint8_t>(i * 37 + 1));
      entries.push_back({bytes.back().data(), bytes.back().size(), false});
      total += kRegionSizes[i];
    }
  }
};

void BM_CopyRegions(benchmark::State& state) {
  Regions r;
  std::vector<uint8_t> out(r.total);
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& b : r.bytes) {
      std::memcpy(out.data() + at, b.data(), b.size());
      at += b.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.total));
}
BENCHMARK(BM_CopyRegions);

void BM_PushFingerprint(benchmark::State& state) {
  Regions r;
  const std::string seg = "/tmp/replay_bench_" + std::to_string(::getpid()) + "-000001.replay";
  auto writer = tessel::ReplayDiskWriter::create();
  writer->push_open_segment(seg, "TESSEL-REPLAY 1\n", {}, {});
  uint64_t frame = 0;
  for (auto _ : state) {
    if (!writer->push_fingerprint(++frame, r.entries.data(), static_cast<uint32_t>(r.entries.size()))) {
      state.SkipWithError("ring refused the push");
      break;
    }
    state.PauseTiming();
    while (writer->free_bytes() != tessel::ReplayDiskWriter::kRingSize - 1) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.total));
  writer->finish();
  std::remove(seg.c_str());
  std::remove((seg + ".state").c_str());
}
BENCHMARK(BM_PushFingerprint)->UseRealTime();

void BM_HashRegions(benchmark::State& state) {
  Regions r;
  for (auto _ : state) {
    uint64_t h = 0;
    for (const auto& b : r.bytes) h ^= tessel::stream_hash64(b.data(), b.size());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.total));
}
BENCHMARK(BM_HashRegions);

}  // namespace

BENCHMARK_MAIN();
