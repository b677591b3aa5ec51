// A real bus and picture unit attached to the runtime for a test's lifetime,
// and the runtime globals the tests change put back to their start values.
// Needs no generated code, so the self-heal tests share it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "machine/machine.h"
#include "runtime/runtime.h"

namespace tessel::test {

// A clean CPU in System mode and the given static dispatch tables.
inline void reset_runtime_globals(const NativeDispatchEntry* bios_table, uint32_t bios_count,
                                  const NativeDispatchEntry* cart_table, uint32_t cart_count) {
  std::memset(&g_cpu, 0, sizeof(g_cpu));
  g_cpu.cpsr = CPU_MODE_SYS;
  g_runtime_resume_pc = 0;
  g_runtime_bios_dispatch_table = bios_table;
  g_runtime_bios_dispatch_count = bios_count;
  g_runtime_cart_dispatch_table = cart_table;
  g_runtime_cart_dispatch_count = cart_count;
  std::memset(g_runtime_dispatch_cache, 0, sizeof(g_runtime_dispatch_cache));
  runtime_register_native_ram_functions(nullptr, 0, nullptr, 0);
  g_runtime_memory_view = nullptr;
  g_runtime_pc_hook = nullptr;
  g_runtime_pc_hook_count = 0;
  g_runtime_fn_entry_hook = nullptr;
  g_runtime_force_interp_hook = nullptr;
  g_runtime_swi_hle_hook = nullptr;
  g_force_interp_all = 0;
  runtime_arm_begin();
  g_runtime_cycles = 0;
  g_runtime_pending_cycles = 0;
  g_runtime_event_countdown = 0;
  g_runtime_probe_mode = 0;
  g_runtime_irq_depth = 0;
  g_runtime_irq_return_marker = 0;
  g_runtime_irq_entries = 0;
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
