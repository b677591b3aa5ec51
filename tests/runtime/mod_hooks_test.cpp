/*
 * Checks hooks that run ahead of a guest function: which registrations are accepted, and what the
 * CPU state looks like after a hook declines or handles the call. The hook functions append their
 * number to the shared g_calls, so a test can compare the order of calls, and has to clear the
 * list first. Registrations are not undone between tests, so a test that enables a hook switches
 * it off again before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime_fixture.h"

namespace {

using tessel::test::MachineTest;

std::vector<int> g_calls;

int declining_a(uint32_t, uint32_t, CpuState* cpu) {
  g_calls.push_back(1);
  cpu->R[0] = 0xDEAD;  // must leave no trace
  cpu->cpsr = CPU_MODE_SVC;
  cpu->spsr_bank[5] = 0x1234;
  return 0;
}
int handling_b(uint32_t pc, uint32_t thumb, CpuState* cpu) {
  g_calls.push_back(2);
  EXPECT_EQ(pc, 0x08000100u);
  EXPECT_EQ(thumb, 1u);
  EXPECT_EQ(cpu->R[0], 5u);  // untouched by the hook that declined
  cpu->R[0] = 42;
  cpu->R[15] = cpu->R[14] & ~1u;
  return 1;
}
int declining_c(uint32_t, uint32_t, CpuState*) {
  g_calls.push_back(3);
  return 0;
}

// An address must suit the state it is registered for: 0x08000002 is refused with state 0 but
// accepted with 1, and the odd 0x08000001 is refused even with 1.
TEST(ModHooks, RegistrationRules) {
  EXPECT_EQ(gba_mod_register_hook(nullptr, 0x08000000u, 0, declining_c), 0);
  EXPECT_EQ(gba_mod_register_hook("", 0x08000000u, 0, declining_c), 0);
  EXPECT_EQ(gba_mod_register_hook("reg.x", 0x08000000u, 0, nullptr), 0);
  EXPECT_EQ(gba_mod_register_hook("reg.x", 0x08000000u, 2, declining_c), 0);
  EXPECT_EQ(gba_mod_register_hook("reg.x", 0x08000002u, 0, declining_c), 0);
  EXPECT_EQ(gba_mod_register_hook("reg.x", 0x08000001u, 1, declining_c), 0);
  // A separate array with the same text, so the repeat can only match by the name's contents, not
  // by its pointer.
  char same_name[] = "reg.x";
  EXPECT_EQ(gba_mod_register_hook("reg.x", 0x08000002u, 1, declining_c), 1);
  EXPECT_EQ(gba_mod_register_hook(same_name, 0x08000002u, 1, declining_c), 1);  // same entry again
  EXPECT_EQ(gba_mod_enable_hook(nullptr, 1), 0);
  EXPECT_EQ(gba_mod_enable_hook("reg.none", 1), 0);
  EXPECT_EQ(gba_mod_enable_hook("reg.x", 1), 1);
  EXPECT_EQ(gba_mod_enable_hook("reg.x", 1), 1);
  EXPECT_EQ(gba_mod_enable_hook("reg.x", 0), 1);
}

class ModHookRunTest : public MachineTest {};

TEST_F(ModHookRunTest, DecliningHooksRestoreStateAndAHandlingHookEndsTheFunction) {
  ASSERT_EQ(gba_mod_register_hook("run.a", 0x08000100u, 1, declining_a), 1);
  ASSERT_EQ(gba_mod_register_hook("run.b", 0x08000100u, 1, handling_b), 1);
  g_calls.clear();
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  g_cpu.R[0] = 5;

  // run.b is registered but not yet enabled, so only 1 is logged and the body takes R0 from 5 to
  // 8.
  gba_mod_enable_hook("run.a", 1);
  call_guest(0x08000101u);  // only the declining hook: the function runs
  EXPECT_EQ(g_calls, (std::vector<int>{1}));
  EXPECT_EQ(g_cpu.R[0], 8u);
  EXPECT_EQ(g_cpu.spsr_bank[5], 0u);

  g_calls.clear();
  g_cpu.R[0] = 5;
  contract_log_reset();
  gba_mod_enable_hook("run.b", 1);
  call_guest(0x08000101u);
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_cpu.R[0], 42u);
  EXPECT_EQ(g_contract_log_count, 0u);  // the guest body never ran
  // handling_b clears bit 0 of the sentinel in R14: 0xF0000001 becomes 0xF0000000.
  EXPECT_EQ(g_cpu.R[15], 0xF0000000u);

  // Direct use: the 180-byte state comes back byte for byte on a decline.
  gba_mod_enable_hook("run.b", 0);
  CpuState snapshot = g_cpu;
  EXPECT_EQ(gba_mod_function_entry(0x08000101u, 1, &g_cpu), 0u);
  EXPECT_EQ(std::memcmp(&snapshot, &g_cpu, sizeof(CpuState)), 0);
  EXPECT_EQ(gba_mod_function_entry(0x08000100u, 0, &g_cpu), 0u);  // other state: no hook
  EXPECT_EQ(gba_mod_function_entry(0x08000100u, 1, nullptr), 0u);
  gba_mod_enable_hook("run.a", 0);
}

TEST(ModHooksCapacity, ThirtyThirdRegistrationIsRefused) {
  static char names[40][16];
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    std::snprintf(names[i], sizeof(names[i]), "cap.%d", i);
    accepted += gba_mod_register_hook(names[i], 0x08010000u + 4 * i, 0, declining_c);
  }
  // Names left by earlier tests in the process hold slots too, so fewer than 32 may be accepted;
  // after forty tries the table is full either way.
  EXPECT_LE(accepted, 32);
  EXPECT_EQ(gba_mod_register_hook("cap.last", 0x08020000u, 0, declining_c), 0);
}

}  // namespace
