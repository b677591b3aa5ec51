// A real bus and picture unit attached to the runtime for a test's lifetime,
// after the session reset has put the runtime back to its start state.
// Needs no generated code, so the self-heal tests share it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "machine/machine.h"
#include "runtime/runtime.h"
#include "runtime/session_begin.h"

namespace tessel::test {

// The runtime as a new session finds it: a clean CPU in System mode and the given static
// dispatch tables, with no native-RAM functions.
inline void reset_runtime_globals(const NativeDispatchEntry* bios_table, uint32_t bios_count,
                                  const NativeDispatchEntry* cart_table, uint32_t cart_count) {
  runtime_begin_session();
  g_cpu.cpsr = CPU_MODE_SYS;
  g_runtime_bios_dispatch_table = bios_table;
  g_runtime_bios_dispatch_count = bios_count;
  g_runtime_cart_dispatch_table = cart_table;
  g_runtime_cart_dispatch_count = cart_count;
  runtime_register_native_ram_functions(nullptr, 0, nullptr, 0);
}

class AttachedMachine : public ::testing::Test {
 protected:
  // Call after the runtime globals are reset.
  void attach_machine() {
    machine_ = std::make_unique<gba::Machine>();
    bus_ = &machine_->bus;
    ppu_ = &machine_->ppu;
    runtime_attach_bus(bus_);
    runtime_attach_ppu(ppu_);
    runtime_schedule_next_event(bus_, ppu_);
    runtime_set_present_callback([] { return false; });
    runtime_set_vblank_callback(nullptr);
    runtime_set_frame_start_callback(nullptr);
    g_runtime_last_presented_vblank = g_runtime_vblank_count;
  }
  void detach_machine() {
    runtime_set_present_callback(nullptr);
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
    machine_.reset();
    bus_ = nullptr;
    ppu_ = nullptr;
    g_force_interp_all = 0;
  }

 public:
  std::unique_ptr<gba::Machine> machine_;
  // Its units; null while detached.
  gba::GbaBus* bus_ = nullptr;
  gba::GbaPpu* ppu_ = nullptr;
};

}  // namespace tessel::test
