// A fixture machine set up the way the session sets one up, run by the
// reference interpreter with the devices stepped in the runtime's order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/simulation_state.h"

namespace machine_test {

// Executes a cartridge image one instruction at a time and moves the devices on by the cycles each
// instruction took. build must have returned true first: it loads the BIOS, fills rom and sets the
// start registers. run_frames then decodes at the program counter, executes, and passes the cost
// to run_devices, which advances sound, timers and picture together and turns picture events into
// DMA triggers and interrupt requests. save captures the resulting bus and picture state.
struct InterpretedMachine {
  static constexpr size_t kSramBytes = 0x8000;

  std::unique_ptr<gba::GbaBios> bios = std::make_unique<gba::GbaBios>();
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaPpu* ppu = &machine->ppu;
  std::vector<uint8_t> rom;
  armv4t::Cpu cpu{};
  armv4t::DecodedInsn insn{};

  bool build(const char* cart, bool sram = false) {
    if (!gba::load_bios(*bios, std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin", "", nullptr)) return false;
    std::ifstream in(std::string(TESSEL_FIXTURE_DIR) + "/" + cart, std::ios::binary);
    rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened also yields an empty vector, so a missing cartridge returns
    // false here.
    if (rom.empty()) return false;
    bus->bios = bios.get();
    machine->insert_cartridge(rom.data(), rom.size());
    bus->rtc.configure(rom.data(), rom.size());
    bus->gyro.configure(rom.data(), rom.size());
    bus->solar.configure(false);
    machine->attach_gpio_devices();
    if (sram) bus->save.configure_sram(kSramBytes);
    bus->rtc.set_epoch(0, 0);
    cpu.mode = armv4t::kModeSystem;
    cpu.r[13] = 0x03007F00;
    cpu.r13_bank[2] = 0x03007FA0;
    cpu.r13_bank[3] = 0x03007FE0;
    // Execution begins at the cartridge's first word, so the stack pointers above stand in for
    // what the BIOS start-up would have set.
    cpu.r[15] = 0x08000000;
    return true;
  }

  void run_devices(uint32_t n) {
    while (n > 0) {
      // The step ends at the nearest event of the three devices. The lower bound of 1 on the timer
      // distance keeps the loop moving.
      uint32_t step = std::min({n, bus->apu.cycles_until_event(), ppu->cycles_to_event()});
      step = std::min(step, std::max<uint32_t>(bus->io.cycles_to_timer_event(), 1));
      bus->apu.advance(step);
      bus->io.advance_timers(step);
      // Taken before the picture advances, so a DMA triggered below cannot change which interrupts
      // this step raises.
      const uint16_t dispstat = bus->io.dispstat();
      gba::PpuEvents ev;
      ppu->advance(ev, step, static_cast<uint16_t>(dispstat >> 8));
      if (ev.hblank_start && ppu->vcount() < gba::GbaPpu::kVisibleLines) {
        // The line is drawn before its HBlank DMA, so registers that DMA rewrites affect the next
        // line.
        ppu->render_scanline(ppu->vcount(), bus->io.stored_u16(0), bus->io.regs, bus->vram, bus->oam,
                             bus->palette);
        bus->io.dma_trigger(2);
      }
      if (ev.vblank_start) {
        ppu->frame_end();
        bus->io.dma_trigger(1);
        if (dispstat & 0x08) bus->io.request_irq(1);
      }
      // Not limited to visible lines, unlike the DMA trigger above.
      if (ev.hblank_start && (dispstat & 0x10)) bus->io.request_irq(2);
      if (ev.vcount_match && (dispstat & 0x20)) bus->io.request_irq(4);
      n -= step;
    }
  }

  // Runs until `frames` more frames have completed.
  void run_frames(uint64_t frames) {
    const uint64_t end = ppu->frame_counter() + frames;
    while (ppu->frame_counter() < end) {
      const uint32_t pc = cpu.r[15];
      if (cpu.thumb)
        armv4t::decode_thumb(insn, bus->read_u16(pc), pc);
      else
        armv4t::decode_arm(insn, bus->read_u32(pc), pc);
      uint32_t cycles = 0;
      const armv4t::ExecStatus st = cpu.execute(*bus, insn, &cycles);
      // A failed assertion returns from this function only; the caller keeps running.
      ASSERT_TRUE(st == armv4t::ExecStatus::Next || st == armv4t::ExecStatus::Branched ||
                  st == armv4t::ExecStatus::ModeChanged)
          << "CPU stopped at " << std::hex << pc;
      run_devices(std::max<uint32_t>(cycles, 1) + bus->io.dma_pending_cycles);
      bus->io.dma_pending_cycles = 0;
    }
  }

  std::vector<uint8_t> save() { return gba::save_simulation_state(*bus, *ppu); }
};

}  // namespace machine_test
