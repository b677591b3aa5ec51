/*
 * Measures where time goes, by two independent means that environment variables switch on. For the
 * sampler, a background thread reads the guest's R15 at short intervals and counts each value in a
 * map. That map has no lock, so at exit the thread is stopped and joined before the counts are
 * printed. The render totals are accumulated by the device code and only averaged and printed
 * here. Both final reports go to stderr from atexit handlers.
 */
#include "runtime/profiler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/state_entry.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"

extern "C" {
uint64_t g_runtime_phase_render_ns = 0;
TESSEL_PROCESS_LIFETIME(g_runtime_phase_render_ns, "phase totals, reported at exit and never reset");
uint64_t g_runtime_phase_render_calls = 0;
TESSEL_PROCESS_LIFETIME(g_runtime_phase_render_calls, "phase totals, reported at exit and never reset");
// Constant-initialised before constructors run, so the 1 stored by PhaseProfInit is not
// overwritten.
uint8_t g_runtime_phase_prof = 0;
TESSEL_PROCESS_LIFETIME(g_runtime_phase_prof, "TESSEL_PHASE_PROF, read before main");
std::atomic<uint8_t> g_runtime_sampler_running{0};
TESSEL_PROCESS_LIFETIME(g_runtime_sampler_running, "sampling profiler: runs from the first attach until exit");
}

// runtime_sample_report walks this map, so call it on the sampler thread or after the join: an
// insertion during the walk could rehash it.
std::unordered_map<uint32_t, uint64_t> g_runtime_samples;
TESSEL_PROCESS_LIFETIME(g_runtime_samples, "sampling profiler: runs from the first attach until exit, never reset");

namespace {

std::thread* g_sampler_thread = nullptr;
TESSEL_PROCESS_LIFETIME(g_sampler_thread, "sampling profiler: runs from the first attach until exit");
bool g_sample_switch_read = false;
TESSEL_PROCESS_LIFETIME(g_sample_switch_read, "sampling profiler: TESSEL_SAMPLE, read once");
bool g_sample_requested = false;
TESSEL_PROCESS_LIFETIME(g_sample_requested, "sampling profiler: TESSEL_SAMPLE, read once");

struct PhaseProfInit {
  PhaseProfInit() {
    const char* v = std::getenv("TESSEL_PHASE_PROF");
    if (v != nullptr && std::strcmp(v, "0") != 0) {
      g_runtime_phase_prof = 1;
      std::atexit(runtime_phase_report);
    }
  }
};
PhaseProfInit g_phase_prof_init;

// Returns 0, meaning no live reports, when the variable is unset, not a number, zero or negative;
// "5s" gives 5.
uint32_t live_seconds() {
  const char* v = std::getenv("TESSEL_SAMPLE_LIVE_SECONDS");
  if (v == nullptr) return 0;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<uint32_t>(n) : 0u;
}

}  // namespace

extern "C" {

void runtime_sampler_start_if_requested(void) {
  if (!g_sample_switch_read) {
    g_sample_switch_read = true;
    // Presence alone counts here, so TESSEL_SAMPLE=0 also starts the sampler, unlike
    // TESSEL_PHASE_PROF.
    g_sample_requested = std::getenv("TESSEL_SAMPLE") != nullptr;
  }
  if (!g_sample_requested) return;
  // The flag has to be 1 before the thread starts, because the sampling loop ends as soon as it
  // reads 0.
  if (g_runtime_sampler_running.exchange(1) != 0) return;
  g_sampler_thread = new std::thread(runtime_sampler_thread);
  // Exit handlers run in reverse order of registration: when registered after static
  // initialisation, this one joins the thread before g_runtime_samples is destroyed.
  std::atexit(runtime_sampler_exit);
}

void runtime_sampler_thread(void) {
  using clock = std::chrono::steady_clock;
  const uint32_t live = live_seconds();
  // The 86400 is just a filler: without a live interval the deadline is never tested.
  auto deadline = clock::now() + std::chrono::seconds(live > 0 ? live : 86400);
  while (g_runtime_sampler_running.load(std::memory_order_relaxed) != 0) {
    // Unsynchronised read of the guest thread's R15: a stale value misattributes one sample.
    const uint32_t pc = __atomic_load_n(&g_cpu.R[15], __ATOMIC_RELAXED);
    ++g_runtime_samples[pc];
    if (live > 0 && clock::now() >= deadline) {
      runtime_sample_report("live");
      // Counted from the end of the report, so a slow print delays the next one instead of causing
      // a burst.
      deadline = clock::now() + std::chrono::seconds(live);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
}

void runtime_sample_report(const char* label) {
  std::vector<std::pair<uint32_t, uint64_t>> pairs(g_runtime_samples.begin(),
                                                   g_runtime_samples.end());
  uint64_t total = 0;
  for (const auto& p : pairs) total += p.second;
  // Also keeps the percentages below from dividing by zero.
  if (total == 0) return;
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  // PC, CPSR and cycles are read at print time and need not belong to any counted sample.
  std::fprintf(stderr, "[sample] %s samples=%llu current_pc=0x%08X cpsr=0x%08X cycles=%llu",
               label ? label : "dump", static_cast<unsigned long long>(total), g_cpu.R[15],
               g_cpu.cpsr, static_cast<unsigned long long>(g_runtime_cycles));
  if (g_runtime_ppu != nullptr)
    std::fprintf(stderr, " ppu_frame=%llu vcount=%u",
                 static_cast<unsigned long long>(g_runtime_ppu->frame_counter()),
                 static_cast<unsigned>(g_runtime_ppu->vcount()));
  std::fputc('\n', stderr);
  // Shares are of all samples, not of the lines shown: 50 hits out of 200 print as 25.00%, and the
  // list may add up to less than 100%.
  const size_t shown = std::min<size_t>(pairs.size(), 30);
  for (size_t i = 0; i < shown; ++i)
    std::fprintf(stderr, "  0x%08X%s  %5.2f%%  (%llu)\n", pairs[i].first, "",
                 static_cast<double>(pairs[i].second) * 100.0 / static_cast<double>(total),
                 static_cast<unsigned long long>(pairs[i].second));
  std::fflush(stderr);
}

void runtime_sampler_exit(void) {
  // Must precede the join, which otherwise would wait on a loop that never ends.
  g_runtime_sampler_running.store(0);
  if (g_sampler_thread != nullptr) {
    g_sampler_thread->join();
    delete g_sampler_thread;
    g_sampler_thread = nullptr;
  }
  runtime_sample_report("exit");
}

void runtime_phase_report(void) {
  // With no calls recorded the average is reported as 0.0 instead of dividing by zero.
  const double avg = g_runtime_phase_render_calls == 0
                         ? 0.0
                         : static_cast<double>(g_runtime_phase_render_ns) /
                               static_cast<double>(g_runtime_phase_render_calls);
  std::fprintf(stderr, "[phase] render_scanline: %llu ns over %llu calls (avg %.1f ns/call)\n",
               static_cast<unsigned long long>(g_runtime_phase_render_ns),
               static_cast<unsigned long long>(g_runtime_phase_render_calls), avg);
}

}  // extern "C"
