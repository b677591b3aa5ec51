#include "session/state_trial.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/snapshot_io.h"
#include "machine/state_registry.h"
#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"
#include "runtime/runtime_poll.h"
#include "selfheal/interpreter_bridge.h"
#include "selfheal/self_heal_controller.h"

namespace tessel {

// The trial machine below, for comparing two runs: only whether one was made.
static void describe_state_value(StateOut& out, const gba::Machine&) { out.text("made"); }

namespace {

bool is_cpu_mode(uint32_t mode) {
  switch (mode) {
    case CPU_MODE_USR:
    case CPU_MODE_FIQ:
    case CPU_MODE_IRQ:
    case CPU_MODE_SVC:
    case CPU_MODE_ABT:
    case CPU_MODE_UND:
    case CPU_MODE_SYS: return true;
    default: return false;
  }
}

bool may_hold_code(uint32_t pc, const gba::GbaBus& bus) {
  const uint32_t region = pc >> 24;
  switch (region) {
    case 0x00: return pc < 0x4000u;            // BIOS
    case 0x02:                                 // external work RAM and its mirrors
    case 0x03:                                 // internal work RAM and its mirrors
    case 0x05:                                 // palette
    case 0x06:                                 // video RAM
    case 0x07: return true;                    // object attributes
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      return bus.mapper.active || (pc & 0x01FFFFFFu) < bus.rom_size;
    default: return false;
  }
}

std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Where the runtime's fatal report goes while a trial runs on this thread.
struct TrialEnd {
  bool armed;
  std::jmp_buf to;
  char message[1024];
};
thread_local TrialEnd t_trial_end;
TESSEL_PROCESS_LIFETIME_THREAD(t_trial_end, "armed only while a trial runs on the thread");

// The fatal hook of a trial: ends the trial running on this thread. On any
// other thread it returns, and the report goes on as it would.
void end_trial(const char* message) {
  TrialEnd& end = t_trial_end;
  if (!end.armed) return;
  end.armed = false;
  std::snprintf(end.message, sizeof end.message, "%s", message != nullptr ? message : "");
  std::longjmp(end.to, 1);
}

// The session's run step (frame_step) without the session: time while halted,
// else R15 through the forced interpreter or a dispatch. Each pass ends where
// the session's loop would get the machine back.
void run_frames(gba::GbaBus& bus, uint64_t end) {
  for (uint64_t i = 0; i < kStateTrialPasses && g_runtime_vblank_count < end; ++i) {
    if (bus.io.halted) {
      runtime_advance_halted(gba::GbaPpu::kCyclesPerFrame);
    } else if (g_force_interp_all != 0) {
      runtime_force_interpret_step();
    } else {
      runtime_dispatch(g_cpu.R[15]);
    }
    runtime_irq_settle();
  }
}

// False when the runtime's fatal report ended the run. Nothing of this frame
// changes between the setjmp and the jump.
bool run_guarded(gba::GbaBus& bus, uint64_t end) {
  if (setjmp(t_trial_end.to) != 0) return false;
  t_trial_end.armed = true;
  run_frames(bus, end);
  t_trial_end.armed = false;
  return true;
}

// Set by the vblank callback when the trial's code held the machine too long.
bool g_trial_late = false;
TESSEL_STATE(g_trial_late);

// What other threads reach while the session runs: the self-heal state, and the
// break PC the debug server sets (the trial runs past it).
bool keep_live(const StateEntry& entry) {
  return self_heal_shared_state(entry.data) || entry.data == &g_runtime_break_pc;
}

// The machine states run on trial in, made at the first trial of a session and
// kept (a machine takes milliseconds to make); each session starts without one.
std::unique_ptr<gba::Machine> g_trial_machine;
TESSEL_STATE_OBJECT(g_trial_machine);

// The trial machine, built as the session builds its own (configure_devices)
// less what calls back into the session, with the live clock and cartridge port.
// What a savestate holds is loaded over it for each trial.
gba::Machine& trial_machine(const gba::GbaBus& live) {
  if (!g_trial_machine) {
    g_trial_machine = std::make_unique<gba::Machine>();
    g_trial_machine->attach_gpio_devices();
  }
  gba::Machine& m = *g_trial_machine;
  gba::GbaBus& bus = m.bus;
  bus.bios = live.bios;
  m.insert_cartridge(live.rom, live.rom_size);
  bus.rtc.configure(live.rom, live.rom_size);
  bus.gyro.configure(live.rom, live.rom_size);
  bus.solar.configure(live.solar.enabled());
  std::vector<uint8_t> clock;
  live.rtc.save_snapshot(clock);
  SnapshotReader in(clock.data(), clock.size());
  bus.rtc.load_snapshot(in);
  bus.gpio.data = live.gpio.data;
  bus.gpio.inputs = live.gpio.inputs;
  bus.gpio.direction = live.gpio.direction;
  bus.gpio.readable = live.gpio.readable;
  return m;
}

struct TrialResult {
  bool survived = false;
  bool ran = false;
  bool late = false;
  std::string fatal;
};

// On the trial's own thread.
TrialResult trial_here(const SnapshotSections& sections, const gba::GbaBus& live) {
  TrialResult result;
  gba::Machine* const machine = &trial_machine(live);
  load_snapshot_devices(sections, machine->bus, machine->ppu);
  gba::GbaBus& bus = machine->bus;
  bus.apu.output.read = bus.apu.output.write;  // what the last trial left unheard

  StateStore kept(keep_live);
  kept.swap();
  kept.copy_pointer_free_to_live();
  g_runtime_trial = 1;
  // As a session's run begins: no stop, unwind or present pending; the HLE
  // hook is a pointer, set again from the backend.
  g_runtime_poll_flags = 0;
  g_runtime_stop_requested = 0;
  g_runtime_deferred_unwind = 0;
  g_runtime_in_present_callback = 0;
  runtime_set_bios_backend(runtime_bios_backend());
  runtime_attach_bus(&bus);
  runtime_attach_ppu(&machine->ppu);
  std::vector<uint64_t> ledger;
  install_cpu_continuation(*sections.cpu, ledger);
  // The runtime's part of the steps after a load.
  bus.io.set_keys(bus.io.keys_primary);
  g_runtime_cycles = 0;
  ++g_runtime_restore_count;
  runtime_schedule_next_event(&bus, &machine->ppu);
  if (g_cpu.R[15] < 0x4000u) detail::poll_set(detail::kPollBios);
  const uint64_t end = g_runtime_vblank_count + kStateTrialFrames;
  const uint64_t late = end + kStateTrialLateFrames;
  runtime_set_vblank_callback([late] {
    if (g_runtime_vblank_count < late) return;
    g_trial_late = true;
    g_runtime_stop_requested = 1;
    detail::poll_set(detail::kPollStop);
  });
  runtime_mark_host_stack();

  const uint64_t runaway = g_bridge_runaway_steps_override;
  void (*const fatal)(const char*) = g_runtime_fatal_hook;
  g_bridge_runaway_steps_override = kStateTrialBridgeSteps;
  g_runtime_fatal_hook = end_trial;
  result.survived = run_guarded(bus, end);
  g_runtime_fatal_hook = fatal;
  g_bridge_runaway_steps_override = runaway;
  if (!result.survived) result.fatal = t_trial_end.message;
  result.late = g_trial_late;
  result.ran = g_runtime_vblank_count >= end && !result.late;

  // The trial machine lets go of the shared wait record; then the live state comes back.
  bus.bind_waits(nullptr);
  kept.swap();
  return result;
}

}  // namespace

std::string cpu_state_fault(const CpuState& cpu, const gba::GbaBus& bus) {
  const uint32_t mode = cpu.cpsr & CPSR_MODE_MASK;
  if (!is_cpu_mode(mode)) return "mode bits " + hex(mode, 2) + " are not a CPU mode";
  const uint32_t pc = cpu.R[15];
  const bool thumb = (cpu.cpsr & CPSR_T_BIT) != 0;
  if (!thumb && (pc & 3u) != 0) return "ARM PC " + hex(pc, 8) + " is not on a word boundary";
  if (!may_hold_code(pc & ~1u, bus)) return "PC " + hex(pc, 8) + " is in no memory that holds code";
  return {};
}

bool run_state_trial(const SnapshotSections& sections, const gba::GbaBus& live, std::string* error) {
  TrialResult result;
  const bool started = run_on_guest_thread([&] { result = trial_here(sections, live); });
  std::string why;
  if (!started) {
    why = "no thread could be started to run it";
  } else if (!result.survived) {
    why = result.fatal;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  } else if (result.late) {
    why = "its code held the machine for " + std::to_string(kStateTrialFrames + kStateTrialLateFrames) +
          " frames without ending one";
  } else if (!result.ran) {
    why = "it made no progress in " + std::to_string(kStateTrialPasses) + " steps";
  } else {
    return true;
  }
  if (error != nullptr) *error = "snapshot: the state does not run: " + why;
  return false;
}

std::function<bool(const SnapshotSections&, std::string*)> state_trial_for(const gba::GbaBus& live) {
  if (live.rom == nullptr) return {};
  const gba::GbaBus* bus = &live;
  return [bus](const SnapshotSections& sections, std::string* error) {
    return run_state_trial(sections, *bus, error);
  };
}

}  // namespace tessel
