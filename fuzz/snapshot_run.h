// A machine that runs what a snapshot holds: the test BIOS and the irq fixture cartridge,
// attached to the runtime as a session attaches its own. Each input is loaded as a "GBAS"
// snapshot over a state of the running cartridge, with the trial a session gives a file it
// loads, and, when accepted, run for a few frames through the back-end the target links (the
// bridge alone, or the fixture's generated units). A trial or a run ends at its frame bound or
// with the runtime's fatal report; anything else (a signal, a sanitizer report, guest nesting
// that deepens the host) is a finding.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_states.h"
#include "fuzz_target.h"
#include "machine/gba_bios.h"
#include "machine/machine.h"
#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/session_begin.h"
#include "selfheal/interpreter_bridge.h"
#include "session/mod_state_registry.h"
#include "session/snapshot_container.h"
#include "session/state_trial.h"

namespace tessel::fuzz {

inline constexpr uint64_t kRunFrames = 2;
// Dispatches (or halted ticks) of one run; a frame takes far fewer.
inline constexpr uint64_t kRunPasses = 4000000;
// Bridged instructions without a stop before the runaway report: a frame's worth is plenty.
inline constexpr uint64_t kRunawaySteps = 2000000;

inline Bytes read_fixture(const char* name) {
  std::ifstream f(std::string(TESSEL_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline std::jmp_buf g_fatal_return;
inline bool g_fatal_armed = false;

// The runtime's fatal report ends the input, not the process.
[[noreturn]] inline void fatal_ends_run(const char*) {
  if (!g_fatal_armed) std::abort();
  g_fatal_armed = false;
  std::longjmp(g_fatal_return, 1);
}

inline uint64_t g_stop_at_vblank = 0;

class RunMachine {
 public:
  RunMachine()
      : bios_(std::make_unique<gba::GbaBios>()), machine_(std::make_unique<gba::Machine>()) {
    std::string error;
    check(gba::load_bios(*bios_, std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin", "", &error),
          "the test BIOS loads", error);
    rom_ = read_fixture("irq.gba");
    check(!rom_.empty(), "the irq fixture cartridge is built");
    machine_->bus.bios = bios_.get();
    machine_->insert_cartridge(rom_.data(), rom_.size());
    machine_->bus.rtc.set_epoch(1700000000, 0);
    g_runtime_fatal_hook = fatal_ends_run;
    g_bridge_runaway_steps_override = kRunawaySteps;
    attach();
    runtime_boot_skip_bios(0x08000000u);
    // The starting state of every input: the cartridge a few frames in, interrupts running.
    run(10);
    check(!fatal_, "the fixture runs");
    start_ = snapshot();
    run(7);
    later_ = snapshot();
  }
  RunMachine(const RunMachine&) = delete;
  RunMachine& operator=(const RunMachine&) = delete;

  const Bytes& start_state() const { return start_; }
  const Bytes& later_state() const { return later_; }

  // Loads data over the starting state; runs it when it is accepted.
  void run_input(const uint8_t* data, size_t size) {
    attach();
    std::string error;
    check(snapshot_read_bytes(start_.data(), start_.size(), context(), &error), "the starting state loads", error);
    SnapshotContext judged = context();
    judged.trial = state_trial_for(machine_->bus);
    if (!snapshot_read_bytes(data, size, judged, &error)) return;
    g_runtime_irq_max_depth = 0;
    run(kRunFrames);
    check(g_runtime_irq_max_depth <= 2, "guest interrupt nesting never deepens the host",
          std::to_string(g_runtime_irq_max_depth) + " host levels");
  }

 private:
  SnapshotContext context() {
    SnapshotContext c;
    c.bus = &machine_->bus;
    c.ppu = &machine_->ppu;
    c.steps = &steps_;
    c.cycles = &cycles_;
    c.frame_mark = &frame_mark_;
    c.registry = &registry_;
    return c;
  }

  Bytes snapshot() {
    Bytes out;
    std::string error;
    check(snapshot_write_bytes(&out, context(), &error), "the machine can be saved", error);
    return out;
  }

  // The runtime as a new session finds it, this machine attached. Also what a fatal
  // report left behind is cleared here.
  void attach() {
    runtime_begin_session();
    runtime_attach_bus(&machine_->bus);
    runtime_attach_ppu(&machine_->ppu);
    runtime_schedule_next_event(&machine_->bus, &machine_->ppu);
    runtime_set_vblank_callback([] {
      if (g_runtime_vblank_count >= g_stop_at_vblank) {
        g_runtime_stop_requested = 1;
        detail::poll_set(detail::kPollStop);
      }
    });
    runtime_mark_host_stack();
  }

  // The session's run loop for frames frames: dispatch R15, or time while halted.
  void run(uint64_t frames) {
    fatal_ = false;
    g_stop_at_vblank = g_runtime_vblank_count + frames;
    g_runtime_stop_requested = 0;
    if (setjmp(g_fatal_return) != 0) {
      fatal_ = true;
      return;
    }
    g_fatal_armed = true;
    for (uint64_t i = 0; i < kRunPasses && g_runtime_stop_requested == 0; ++i) {
      if (machine_->bus.io.halted) {
        const int64_t left = g_runtime_event_countdown;
        runtime_tick(static_cast<uint32_t>(left > 0 ? (left < 280896 ? left : 280896) : 1));
      } else {
        runtime_dispatch(g_cpu.R[15]);
      }
      runtime_irq_settle();
    }
    g_fatal_armed = false;
    g_runtime_stop_requested = 0;
    detail::poll_clear(detail::kPollStop);
  }

  std::unique_ptr<gba::GbaBios> bios_;
  std::unique_ptr<gba::Machine> machine_;
  Bytes rom_;
  ModStateRegistry registry_;
  uint64_t steps_ = 0;
  uint64_t cycles_ = 0;
  uint64_t frame_mark_ = 0;
  Bytes start_;
  Bytes later_;
  bool fatal_ = false;
};

// The one machine of the process.
inline RunMachine& run_machine() {
  static RunMachine* m = new RunMachine();
  return *m;
}

// The starting state and a later one, each with the two states the mend of guest nesting
// was made for: the IRQ handler pointer at 0x03007FFC set to 0xFFFFFFFF, and RAM all 0xFF;
// and the starting state with its CPU image damaged.
inline void snapshot_run_seeds(std::vector<Bytes>& seeds) {
  RunMachine& m = run_machine();
  for (const Bytes* s : {&m.start_state(), &m.later_state()}) seeds.push_back(*s);
  for (uint32_t seed = 1; seed <= 3; ++seed) seeds.push_back(with_damaged_cpu(m.start_state(), seed));
  const Bytes& s = m.start_state();
  static const uint8_t tag[4] = {'B', 'U', 'S', '0'};
  const auto bus = std::search(s.begin(), s.end(), tag, tag + 4);
  if (bus == s.end()) return;
  const size_t ewram = static_cast<size_t>(bus - s.begin()) + 8, iwram = ewram + 0x40000;
  Bytes vector = s;
  std::memset(vector.data() + iwram + 0x7FFC, 0xFF, 4);
  seeds.push_back(vector);
  Bytes filled = s;
  std::memset(filled.data() + ewram, 0xFF, 0x48000);
  seeds.push_back(filled);
}

}  // namespace tessel::fuzz
