// A machine (test BIOS, a cartridge image, the devices) attached to the runtime,
// driven through generated units the way the session host does: reset, dispatch
// R15, advance time while halted. Also walks the linked dispatch tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"
#include "machine/state_registry.h"
#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "runtime/session_begin.h"

namespace codegen_test {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::string fixture(const char* name) { return std::string(TESSEL_FIXTURE_DIR) + "/" + name; }
inline std::string testrom(const char* name) { return std::string(TESSEL_TESTROMS_DIR) + "/" + name; }

// The runtime as a new session finds it, with idle elision off: the tests compare
// instruction streams, which a skipped wait loop would shorten.
inline void reset_runtime() {
  runtime_begin_session();
  g_runtime_idle_elision = 0;
}

class Machine {
 public:
  Machine() : bios_(std::make_unique<gba::GbaBios>()), machine_(std::make_unique<gba::Machine>()) {}
  ~Machine() {
    if (!attached_) return;
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The image at path (a cartridge, or empty for none) and, with bios, the test BIOS.
  bool load(const std::string& cart_path, bool with_bios) {
    if (with_bios && !gba::load_bios(*bios_, fixture("test_bios.bin"), "", nullptr)) return false;
    if (with_bios) machine_->bus.bios = bios_.get();
    if (!cart_path.empty()) {
      rom_ = read_file(cart_path);
      if (rom_.empty()) return false;
      machine_->insert_cartridge(rom_.data(), rom_.size());
      const gba::RomHeaderInfo header = gba::parse_rom_header(rom_.data(), rom_.size());
      if (header.save_type == gba::SaveType::sram) machine_->bus.save.configure_sram(0x8000);
    }
    return true;
  }

  // Attaches to the runtime as a new session; boot_bios: the reset state at PC 0,
  // else the post-boot state at the cartridge entry. Another machine must be detached.
  void start(bool boot_bios) {
    reset_runtime();
    runtime_attach_bus(&machine_->bus);
    runtime_attach_ppu(&machine_->ppu);
    runtime_schedule_next_event(&machine_->bus, &machine_->ppu);
    attached_ = true;
    if (boot_bios) {
      g_cpu.cpsr = 0xD3;
      g_cpu.R[13] = 0x03007FE0u;
      g_cpu.r13_bank[3] = 0x03007FE0u;
      g_cpu.r13_bank[2] = 0x03007FA0u;
      g_cpu.r13_bank[0] = 0x03007F00u;
    } else {
      runtime_boot_skip_bios(0x08000000u);
    }
    runtime_mark_host_stack();
  }

  // Runs the cartridge again from its entry within the same session (what self-heal
  // built stays installed): the post-boot state, an empty call-return stack.
  void restart_at_entry() {
    runtime_arm_begin();
    runtime_boot_skip_bios(0x08000000u);
    runtime_mark_host_stack();
  }

  // Lets go of the runtime so that another machine can be attached; this machine's
  // runtime state (CPU, time, stacks, caches) is kept in runtime_state() until attach().
  void detach() {
    if (!attached_) return;
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
    machine_->bus.bind_waits(nullptr);
    state_.swap();
    attached_ = false;
  }

  // Attaches again after detach(), where the machine left off.
  void attach() {
    if (attached_) return;
    state_.swap();
    runtime_attach_bus(&machine_->bus);
    runtime_attach_ppu(&machine_->ppu);
    attached_ = true;
  }

  // The runtime state of a detached machine (the live globals while it is attached).
  const tessel::StateStore& runtime_state() const { return state_; }

  // One pass of the run loop: dispatch R15, or advance time while halted.
  void step() {
    if (machine_->bus.io.halted) {
      const int64_t left = g_runtime_event_countdown;
      runtime_tick(static_cast<uint32_t>(left > 0 ? (left < 280896 ? left : 280896) : 1));
    } else {
      runtime_dispatch(g_cpu.R[15]);
    }
    runtime_irq_settle();  // as the session's run loop: interrupt levels left behind
  }

  // Runs until frames vblanks have passed (or entries dispatches were made).
  void run_frames(uint64_t frames, uint64_t entries = 20000000) {
    const uint64_t end = g_runtime_vblank_count + frames;
    for (uint64_t i = 0; i < entries && g_runtime_vblank_count < end; ++i) step();
  }

  uint32_t word(uint32_t address) { return machine_->bus.read_u32(address); }
  gba::GbaBus& bus() { return machine_->bus; }

 private:
  std::unique_ptr<gba::GbaBios> bios_;
  std::unique_ptr<gba::Machine> machine_;
  std::vector<uint8_t> rom_;
  tessel::StateStore state_;
  bool attached_ = false;
};

// Loads a public test ROM with the test BIOS, prepares its save medium, starts it at the
// cartridge entry through its generated units and runs `frames` frames. False, with a
// failure recorded, when the ROM does not load.
inline bool run_testrom(Machine& m, const char* rom, uint64_t frames, void (*media)(Machine&) = nullptr) {
  if (!m.load(testrom(rom), true)) {
    ADD_FAILURE() << "cannot load " << testrom(rom);
    return false;
  }
  if (media != nullptr) media(m);
  m.start(false);
  m.run_frames(frames);
  return true;
}

// The invariants the runtime relies on, checked over one linked dispatch table.
// low/high bound the guest PCs; *starts receives the number of function starts.
inline void check_dispatch_table(const NativeDispatchEntry* t, uint32_t n, uint32_t low, uint32_t high,
                                 size_t* starts) {
  *starts = 0;
  EXPECT_GT(n, 0u);
  for (uint32_t i = 0; i < n; ++i) {
    const NativeDispatchEntry& e = t[i];
    SCOPED_TRACE(testing::Message() << "entry " << i << " pc 0x" << std::hex << e.guest_pc);
    ASSERT_EQ(e.guest_pc & 1u, 0u);
    ASSERT_EQ(e.guest_pc & (e.thumb ? 1u : 3u), 0u);
    ASSERT_LE(e.thumb, 1);
    ASSERT_LE(e.resume, 1);
    ASSERT_EQ(e.reserved, 0);
    ASSERT_NE(e.fn, nullptr);
    ASSERT_GE(e.guest_pc, low);
    ASSERT_LE(e.guest_pc, high);
    if (i > 0) {
      const NativeDispatchEntry& p = t[i - 1];
      const bool ordered = p.guest_pc < e.guest_pc || (p.guest_pc == e.guest_pc && p.thumb < e.thumb) ||
                           (p.guest_pc == e.guest_pc && p.thumb == e.thumb && p.resume <= e.resume);
      ASSERT_TRUE(ordered) << "table out of order";
    }
    if (e.resume == 0) {
      ++*starts;
      continue;
    }
    // A resume entry belongs to a function that starts lower, with no gap in between.
    const uint32_t w = e.thumb ? 2 : 4;
    bool found = false;
    for (uint32_t pc = e.guest_pc - w; !found && pc + 0x100000u > e.guest_pc && pc >= low; pc -= w) {
      const NativeDispatchEntry* prev = runtime_dispatch_table_find(t, n, pc, e.thumb);
      bool slot = false;
      for (uint32_t j = prev ? static_cast<uint32_t>(prev - t) : n; j < n && t[j].guest_pc == pc; ++j) {
        if (t[j].thumb != e.thumb || t[j].fn != e.fn) continue;
        slot = true;
        if (t[j].resume == 0) found = true;
      }
      if (!slot) break;
      if (pc < w) break;
    }
    ASSERT_TRUE(found) << "resume entry without a contiguous function start";
  }
}

}  // namespace codegen_test
