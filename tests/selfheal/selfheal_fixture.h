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
#include "runtime/attached_machine.h"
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

class MachineTest : public tessel::test::AttachedMachine {
 public:
  void SetUp() override {
    tessel::test::reset_runtime_globals(nullptr, 0, nullptr, 0);
    attach_machine();
    tessel::self_heal_reset_misses();
    tessel::self_heal_set_identity(nullptr, nullptr, nullptr);
  }
  void TearDown() override { detach_machine(); }

  bool load_cart(const std::string& path) {
    rom_ = read_file(path);
    if (rom_.empty()) return false;
    machine_->insert_cartridge(rom_.data(), rom_.size());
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

  std::unique_ptr<gba::GbaBios> bios_;
  std::vector<uint8_t> rom_;
};

}  // namespace selfheal_test
