// A savestate file's load as a session makes it, with and without the trial run
// of its state, over the irq fixture on the test BIOS, for the two benchmarks
// that run it through the bridge alone and through the fixture's generated units.
#pragma once

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/session_begin.h"
#include "session/snapshot_container.h"
#include "session/state_trial.h"

namespace tessel::bench {

inline std::vector<uint8_t> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The fixture booted past the BIOS and run for ten frames, and its state then.
struct Session {
  Session() {
    const std::string fixtures = TESSEL_FIXTURE_DIR;
    if (!gba::load_bios(bios, fixtures + "/test_bios.bin", "", nullptr)) return;
    rom = read(fixtures + "/irq.gba");
    if (rom.empty()) return;
    runtime_begin_session();
    machine = std::make_unique<gba::Machine>();
    machine->bus.bios = &bios;
    machine->insert_cartridge(rom.data(), rom.size());
    machine->bus.rtc.set_epoch(1700000000, 0);
    runtime_attach_bus(&machine->bus);
    runtime_attach_ppu(&machine->ppu);
    runtime_schedule_next_event(&machine->bus, &machine->ppu);
    runtime_boot_skip_bios(0x08000000u);
    runtime_mark_host_stack();
    const uint64_t end = g_runtime_vblank_count + 10;
    for (int i = 0; i < 20000000 && g_runtime_vblank_count < end; ++i) {
      if (machine->bus.io.halted) {
        runtime_advance_halted(gba::GbaPpu::kCyclesPerFrame);
      } else {
        runtime_dispatch(g_cpu.R[15]);
      }
      runtime_irq_settle();
    }
    tessel::SnapshotContext c = context();
    ready = g_runtime_vblank_count >= end && tessel::snapshot_write_bytes(&state, c, nullptr);
  }
  tessel::SnapshotContext context() {
    tessel::SnapshotContext c;
    c.bus = &machine->bus;
    c.ppu = &machine->ppu;
    return c;
  }
  gba::GbaBios bios;
  std::vector<uint8_t> rom;
  std::unique_ptr<gba::Machine> machine;
  std::vector<uint8_t> state;
  bool ready = false;
};

inline Session& session() {
  static Session* s = new Session();
  return *s;
}

// range(0): 0 the load alone (the baseline), 1 with the trial.
inline void BM_StateFileLoad(benchmark::State& state) {
  Session& s = session();
  if (!s.ready) {
    state.SkipWithError("the irq fixture is not built or does not run");
    return;
  }
  tessel::SnapshotContext c = s.context();
  if (state.range(0) != 0) c.trial = tessel::state_trial_for(s.machine->bus);
  for (auto _ : state) {
    std::string error;
    if (!tessel::snapshot_read_bytes(s.state.data(), s.state.size(), c, &error)) state.SkipWithError(error.c_str());
  }
}
}  // namespace tessel::bench
