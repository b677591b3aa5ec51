// A GBA machine attached to the runtime, with no generated code, for the
// self-heal tests; and small helpers to place guest code in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"
#include "selfheal/miss_log.h"

namespace selfheal_test {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string fixture_path(const char* name) { return std::string(TESSEL_FIXTURE_DIR) + "/" + name; }

inline std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The state a BIOS leaves at boot: System mode, the three stacks set.
inline void boot_state(CpuState& s) {
  std::memset(&s, 0, sizeof s);
  s.cpsr = CPU_MODE_SYS;
  s.R[13] = 0x03007F00u;
  s.r13_bank[0] = 0x03007F00u;
  s.r13_bank[2] = 0x03007FA0u;
  s.r13_bank[3] = 0x03007FE0u;
  s.R[15] = 0x08000000u;
}

class MachineTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::memset(&g_cpu, 0, sizeof g_cpu);
    g_cpu.cpsr = CPU_MODE_SYS;
    g_runtime_bios_dispatch_table = nullptr;
    g_runtime_bios_dispatch_count = 0;
    g_runtime_cart_dispatch_table = nullptr;
    g_runtime_cart_dispatch_count = 0;
    std::memset(g_runtime_dispatch_cache, 0, sizeof(g_runtime_dispatch_cache));
    g_runtime_force_interp_hook = nullptr;
    g_runtime_swi_hle_hook = nullptr;
    g_force_interp_all = 0;
    runtime_arm_begin();
    g_runtime_cycles = 0;
    g_runtime_pending_cycles = 0;
    g_runtime_event_countdown = 0;
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_marker = 0;
    g_runtime_irq_entries = 0;
    bus_ = std::make_unique<gba::GbaBus>();
    ppu_ = std::make_unique<gba::GbaPpu>();
    bus_->io.ppu = ppu_.get();
    bus_->io.bus = bus_.get();
    runtime_attach_bus(bus_.get());
    runtime_attach_ppu(ppu_.get());
    runtime_schedule_next_event(bus_.get(), ppu_.get());
    runtime_set_present_callback([] { return false; });
    runtime_set_vblank_callback(nullptr);
    runtime_set_frame_start_callback(nullptr);
    g_runtime_last_presented_vblank = g_runtime_vblank_count;
    tessel::self_heal_reset_misses();
    tessel::self_heal_set_identity(nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    runtime_set_present_callback(nullptr);
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
    bus_.reset();
    ppu_.reset();
    g_force_interp_all = 0;
  }

  bool load_cart(const std::string& path) {
    rom_ = read_file(path);
    if (rom_.empty()) return false;
    bus_->rom = rom_.data();
    bus_->rom_size = rom_.size();
    bus_->mapper.configure(rom_.data(), rom_.size());
    return true;
  }

  bool load_bios(const std::string& path) {
    bios_ = std::make_unique<gba::GbaBios>();
    if (!gba::load_bios(*bios_, path, "", nullptr)) return false;
    bus_->bios = bios_.get();
    return true;
  }

  // ARM words (or Thumb halfwords) at a RAM address.
  void put32(uint32_t addr, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      bus_->write_u32(addr, w);
      addr += 4;
    }
  }
  void put16(uint32_t addr, std::initializer_list<uint16_t> halves) {
    for (uint16_t h : halves) {
      bus_->write_u16(addr, h);
      addr += 2;
    }
  }

  std::unique_ptr<gba::GbaBus> bus_;
  std::unique_ptr<gba::GbaPpu> ppu_;
  std::unique_ptr<gba::GbaBios> bios_;
  std::vector<uint8_t> rom_;
};

}  // namespace selfheal_test
