// Shared set-up for the runtime tests: a clean CPU, the contract tables and,
// when asked, a real bus and picture unit attached to the runtime.
#pragma once

#include "attached_machine.h"
#include "contract_functions.h"

namespace tessel::test {

inline void reset_runtime_state() {
  reset_runtime_globals(g_contract_bios_table, g_contract_bios_count, g_contract_cart_table,
                        g_contract_cart_count);
  contract_log_reset();
  g_contract_entry_hook_calls = 0;
}

// A machine attached to the runtime for the test's lifetime.
class MachineTest : public AttachedMachine {
 protected:
  void SetUp() override {
    reset_runtime_state();
    attach_machine();
  }
  void TearDown() override { detach_machine(); }

  // Host-to-guest call: LR = sentinel (also pushed), dispatch, cancel.
  void call_guest(uint32_t target, uint32_t sentinel = 0xF0000001u) {
    g_cpu.R[14] = sentinel;
    runtime_call_push_return(sentinel);
    runtime_dispatch_with_exchange(target);
    runtime_call_cancel_return(sentinel);
  }
};

}  // namespace tessel::test
