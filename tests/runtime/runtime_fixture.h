// Shared set-up for the runtime tests: a clean CPU, the contract tables and,
// when asked, a real bus and picture unit attached to the runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "contract_functions.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"

namespace tessel::test {

inline void reset_runtime_state() {
  std::memset(&g_cpu, 0, sizeof(g_cpu));
  g_cpu.cpsr = CPU_MODE_SYS;
  g_runtime_resume_pc = 0;
  g_runtime_bios_dispatch_table = g_contract_bios_table;
  g_runtime_bios_dispatch_count = g_contract_bios_count;
  g_runtime_cart_dispatch_table = g_contract_cart_table;
  g_runtime_cart_dispatch_count = g_contract_cart_count;
  std::memset(g_runtime_dispatch_cache, 0, sizeof(g_runtime_dispatch_cache));
  runtime_register_native_ram_functions(nullptr, 0, nullptr, 0);
  g_runtime_memory_view = nullptr;
  g_runtime_pc_hook = nullptr;
  g_runtime_pc_hook_count = 0;
  g_runtime_fn_entry_hook = nullptr;
  g_runtime_force_interp_hook = nullptr;
  g_runtime_swi_hle_hook = nullptr;
  runtime_arm_begin();
  g_runtime_cycles = 0;
  g_runtime_pending_cycles = 0;
  g_runtime_event_countdown = 0;
  g_runtime_probe_mode = 0;
  g_runtime_irq_depth = 0;
  g_runtime_irq_return_marker = 0;
  g_runtime_irq_entries = 0;
  contract_log_reset();
  g_contract_entry_hook_calls = 0;
}

// A machine attached to the runtime for the test's lifetime.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state();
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
  }
  void TearDown() override {
    runtime_set_present_callback(nullptr);
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
    bus_.reset();
    ppu_.reset();
  }

  // Host-to-guest call: LR = sentinel (also pushed), dispatch, cancel.
  void call_guest(uint32_t target, uint32_t sentinel = 0xF0000001u) {
    g_cpu.R[14] = sentinel;
    runtime_call_push_return(sentinel);
    runtime_dispatch_with_exchange(target);
    runtime_call_cancel_return(sentinel);
  }

  std::unique_ptr<gba::GbaBus> bus_;
  std::unique_ptr<gba::GbaPpu> ppu_;
};

}  // namespace tessel::test
