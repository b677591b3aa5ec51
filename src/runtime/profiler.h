// Sampling profiler of the guest PC and the scanline-render phase totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

extern "C" {

// Filled by runtime_advance_devices while g_runtime_phase_prof is set.
extern uint64_t g_runtime_phase_render_ns;
extern uint64_t g_runtime_phase_render_calls;
// Set before main from TESSEL_PHASE_PROF (on unless unset or exactly "0").
extern uint8_t g_runtime_phase_prof;

extern std::atomic<uint8_t> g_runtime_sampler_running;

// Called from runtime_attach_bus: TESSEL_SAMPLE is read at the first call; when it is
// set and no sampler runs yet, starts the sampler thread and registers
// runtime_sampler_exit with atexit. Later calls start nothing.
void runtime_sampler_start_if_requested(void);
// Samples R15 every 250 us while g_runtime_sampler_running is set.
void runtime_sampler_thread(void);
// Prints the sample totals, most frequent PCs first (30 at most); nothing without samples.
void runtime_sample_report(const char* label);
// Stops and joins the sampler, then prints the "exit" report.
void runtime_sampler_exit(void);
void runtime_phase_report(void);

}  // extern "C"

// Sample count per guest PC; written only by the sampler thread while it runs.
extern std::unordered_map<uint32_t, uint64_t> g_runtime_samples;
