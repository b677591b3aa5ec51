// stops.gba on the machine, once stopping only where the scheduler stops and once at
// every picture-unit boundary: what the guest saw must be the same. Shared by the
// programs without generated code (forced step, bridge) and the one with its units.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "machine/gba_ppu.h"
#include "runtime/runtime.h"
#include "selfheal/interpreter_bridge.h"
#include "selfheal/selfheal_fixture.h"

namespace stops_test {

// What the guest saw of one run: the interrupts taken (cycle, source, return address),
// its own interrupt log, every picture and the sound produced.
struct StopsRun {
  std::vector<IrqLogRecord> irqs;
  std::vector<uint8_t> log;
  std::vector<std::vector<uint8_t>> frames;  // each frame's picture at its vblank
  uint64_t samples = 0;
  uint64_t cycles = 0;
  uint32_t result = 0;
  CpuState cpu{};
};

// How the guest code runs: one forced interpreter step at a time, or dispatched (generated
// code where the program has units, else the interpreter bridge) as the session's run loop
// does, halted stretches from stop to stop.
enum class Backend { forced, dispatch };

inline bool fixtures_built() {
  return std::filesystem::exists(selfheal_test::fixture_path("stops.gba")) &&
         std::filesystem::exists(selfheal_test::fixture_path("test_bios.bin"));
}

inline std::vector<std::vector<uint8_t>>* g_frames = nullptr;

inline StopsRun run_stops(selfheal_test::MachineTest& t, bool every_boundary, Backend backend) {
  constexpr uint32_t kResultAddr = 0x02000000u;
  StopsRun run;
  t.SetUp();
  g_runtime_stop_at_every_boundary = every_boundary ? 1 : 0;
  if (!t.load_cart(selfheal_test::fixture_path("stops.gba")) ||
      !t.load_bios(selfheal_test::fixture_path("test_bios.bin"))) {
    ADD_FAILURE() << "cannot load stops.gba or the test BIOS";
    return run;
  }
  std::memset(&g_cpu, 0, sizeof g_cpu);
  g_cpu.cpsr = CPU_MODE_SVC | CPSR_I_BIT | CPSR_F_BIT;
  g_cpu.R[15] = 0;
  runtime_schedule_next_event(t.bus_, t.ppu_);
  g_frames = &run.frames;
  runtime_set_vblank_callback([] {
    const uint8_t* f = g_runtime_ppu->front_surface();
    g_frames->emplace_back(f, f + gba::GbaPpu::kPlainFrameBytes);
  });
  g_force_interp_all = backend == Backend::forced ? 1 : 0;
  const uint32_t irqs_before = runtime_irq_log_count();
  for (uint64_t n = 0; n < 40'000'000 && run.result == 0; ++n) {
    if (t.bus_->io.halted != 0) {
      runtime_advance_halted(gba::GbaPpu::kCyclesPerFrame);
    } else if (backend == Backend::forced) {
      runtime_force_interpret_step();
    } else {
      runtime_dispatch(g_cpu.R[15]);
    }
    runtime_irq_settle();
    run.result = t.bus_->read_u32(kResultAddr);
  }
  runtime_set_vblank_callback(nullptr);
  g_runtime_stop_at_every_boundary = 0;
  run.irqs.resize(runtime_irq_log_count() - irqs_before);
  run.irqs.resize(runtime_irq_log_copy_recent(run.irqs.data(), static_cast<uint32_t>(run.irqs.size())));
  run.log.assign(t.bus_->iwram + 0x1000, t.bus_->iwram + 0x2000);
  run.samples = t.bus_->apu.samples_generated;
  run.cycles = g_runtime_cycles;
  run.cpu = g_cpu;
  return run;
}

// The scheduler stops only at the picture unit's boundaries that act at their own
// time; a run that stops at every boundary must look the same to the guest, also
// where its I/O accesses fall between two stops.
inline void expect_guest_timing_alone(selfheal_test::MachineTest& t, Backend backend) {
  constexpr uint32_t kPass = 0x0000600Du;
  const StopsRun every = run_stops(t, true, backend);
  const StopsRun stops = run_stops(t, false, backend);
  ASSERT_EQ(every.result, kPass) << "stops.gba reports " << selfheal_test::hex(every.result);
  EXPECT_EQ(stops.result, kPass) << "stops.gba reports " << selfheal_test::hex(stops.result);
  uint32_t logged = 0;
  std::memcpy(&logged, every.log.data(), 4);
  EXPECT_GE(logged, 2u + 8u + 1u + 1u + 3u + 3u);  // VCOUNT, hblank, the hblank task, timer, vblank
  ASSERT_EQ(stops.irqs.size(), every.irqs.size());
  for (size_t i = 0; i < every.irqs.size(); ++i) {
    EXPECT_EQ(stops.irqs[i].cycles, every.irqs[i].cycles) << "interrupt " << i;
    EXPECT_EQ(stops.irqs[i].src, every.irqs[i].src) << "interrupt " << i;
    EXPECT_EQ(stops.irqs[i].ret, every.irqs[i].ret) << "interrupt " << i;
  }
  EXPECT_TRUE(stops.log == every.log) << "the guest's interrupt log differs";
  ASSERT_EQ(stops.frames.size(), every.frames.size());
  for (size_t i = 0; i < every.frames.size(); ++i) {
    if (stops.frames[i] == every.frames[i]) continue;
    size_t row = 0;
    while (std::memcmp(&stops.frames[i][row * 240 * 3], &every.frames[i][row * 240 * 3], 240 * 3) == 0) ++row;
    ADD_FAILURE() << "frame " << i << " differs from row " << row;
  }
  EXPECT_EQ(stops.samples, every.samples);
  EXPECT_EQ(stops.cycles, every.cycles);
  EXPECT_EQ(std::memcmp(stops.cpu.R, every.cpu.R, sizeof every.cpu.R), 0);
  EXPECT_EQ(stops.cpu.cpsr, every.cpu.cpsr);
}

}  // namespace stops_test
