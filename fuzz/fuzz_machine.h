// A whole machine for the fuzz targets: bus, picture unit and a small
// cartridge with SRAM, attached to the runtime the way a session attaches
// its own, with a recognisable state so that a changed byte shows.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/simulation_state.h"
#include "runtime/runtime.h"
#include "runtime/session_begin.h"
#include "session/mod_state_registry.h"
#include "session/snapshot_container.h"

namespace tessel::fuzz {

inline constexpr char kRomSha1[] = "0123456789abcdef0123456789abcdef01234567";

class FuzzMachine {
 public:
  FuzzMachine() : machine(std::make_unique<gba::Machine>()), bus(&machine->bus), ppu(&machine->ppu) {
    rom.assign(0x10000, 0);
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 13 + 7);
    machine->insert_cartridge(rom.data(), rom.size());
    // A clock on the host's time would change the saved bytes between saves.
    bus->rtc.set_epoch(1700000000, 0);
    bus->save.configure_sram(0x8000);
    attach();
    for (size_t i = 0; i < sizeof bus->ewram; ++i) bus->ewram[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < sizeof bus->iwram; ++i) bus->iwram[i] = static_cast<uint8_t>(i * 5 + 3);
    std::memset(bus->vram, 0x21, sizeof bus->vram);
    for (uint32_t i = 0; i < 0x8000; ++i) bus->save.sram_write(i, static_cast<uint8_t>(i));
    bus->save.dirty = 0;
    initial_ = gba::save_simulation_state(*bus, *ppu);
    reset();
  }
  ~FuzzMachine() {
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  // The starting state of every input: a new session with this machine attached.
  void reset() {
    runtime_begin_session();
    attach();
    std::string error;
    check(gba::load_simulation_state(*bus, *ppu, initial_, &error), "the starting state loads", error);
    for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0x11110000u * static_cast<uint32_t>(i & 7) + static_cast<uint32_t>(i);
    g_cpu.R[15] = 0x08000100u;
    g_cpu.cpsr = 0x1F;
    steps = 11;
    cycles = 22;
    frame_mark = 33;
  }

  SnapshotContext context() {
    SnapshotContext c;
    c.bus = bus;
    c.ppu = ppu;
    c.rom_sha1 = kRomSha1;
    c.steps = &steps;
    c.cycles = &cycles;
    c.frame_mark = &frame_mark;
    c.registry = &registry;
    return c;
  }

  // The whole machine and the session counters, as a snapshot writes them.
  Bytes snapshot() {
    Bytes out;
    std::string error;
    check(snapshot_write_bytes(&out, context(), &error), "the machine can be saved", error);
    return out;
  }
  Bytes machine_state() { return gba::save_simulation_state(*bus, *ppu); }

  std::unique_ptr<gba::Machine> machine;
  gba::GbaBus* const bus;  // the machine's units
  gba::GbaPpu* const ppu;
  std::vector<uint8_t> rom;
  ModStateRegistry registry;
  uint64_t steps = 0;
  uint64_t cycles = 0;
  uint64_t frame_mark = 0;

 private:
  void attach() {
    runtime_attach_bus(bus);
    runtime_attach_ppu(ppu);
    runtime_schedule_next_event(bus, ppu);
  }

  Bytes initial_;
};

// The one machine of the process, as it stands.
inline FuzzMachine& live_machine() {
  static FuzzMachine* m = new FuzzMachine();
  return *m;
}

// The machine, reset for the next input.
inline FuzzMachine& machine() {
  FuzzMachine& m = live_machine();
  m.reset();
  return m;
}

}  // namespace tessel::fuzz
