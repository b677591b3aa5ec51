#include <gtest/gtest.h>

#include "runtime/generated.h"

namespace {

TEST(GeneratedHeader, InlineHelpers) {
  RuntimeWaits saved = g_runtime_waits;
  g_runtime_waits.n16[8] = 3;
  g_runtime_waits.s16[8] = 1;
  g_runtime_waits.n32[8] = 5;
  g_runtime_waits.s32[8] = 2;
  EXPECT_EQ(runtime_refill_cycles(0x10000000u, 0), 0u);
  EXPECT_EQ(runtime_refill_cycles(0x08000000u, 1), 4u);
  EXPECT_EQ(runtime_refill_cycles(0x08123456u, 0), 7u);
  g_runtime_waits.prefetch_enabled = 1;
  EXPECT_EQ(runtime_prefetch_adjust(5, 0x08000000u, 0x08000100u, 1), 0u);  // cartridge data
  g_runtime_waits.prefetch_enabled = 0;
  EXPECT_EQ(runtime_prefetch_adjust(5, 0x02000000u, 0x08000100u, 1), 0u);  // buffer off
  g_runtime_waits = saved;
  g_cpu.cpsr = CPSR_C_BIT;
  EXPECT_EQ(cpsr_c(), 1u);
  g_cpu.cpsr = ~CPSR_C_BIT;
  EXPECT_EQ(cpsr_c(), 0u);
  EXPECT_EQ(RUNTIME_TRACE_MEM_WRITE, 4u);
  EXPECT_EQ(RUNTIME_TRACE_BRANCH, 5u);
  EXPECT_EQ(CPSR_T_BIT, 0x20u);
  EXPECT_EQ(CPSR_Z_BIT, 0x40000000u);
  EXPECT_EQ(CPSR_N_BIT, 0x80000000u);
}

uint32_t g_site_calls = 0;
void site_target() { ++g_site_calls; }
void bx_r2() { TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(g_cpu.R[2]); }
void mov_pc_r3() { TESSEL_TAIL_DISPATCH(g_cpu.R[3]); }
uint32_t g_after_call = 0;
void bl_r4() {
  TESSEL_CALL_DISPATCH(g_cpu.R[4]);
  ++g_after_call;
}

// The dispatch macros in C++: each site jumps (or calls) through the cartridge table, then its
// cache.
TEST(GeneratedHeader, DispatchSitesInCxx) {
  static const NativeDispatchEntry table[] = {{0x08000000u, 0, 0, 0, site_target},
                                              {0x08000000u, 1, 1, 0, site_target}};
  const NativeDispatchEntry* const saved_table = g_runtime_cart_dispatch_table;
  const uint32_t saved_count = g_runtime_cart_dispatch_count;
  g_runtime_cart_dispatch_table = table;
  g_runtime_cart_dispatch_count = 2;
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[2] = 0x08000001u;
  for (uint32_t i = 1; i <= 2; ++i) {
    g_runtime_resume_pc = 0;
    bx_r2();
    EXPECT_EQ(g_site_calls, i);
    EXPECT_EQ(g_runtime_resume_pc, 0x08000000u);  // the Thumb entry resumes
    EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, CPSR_T_BIT);
  }
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[3] = 0x08000000u;
  for (uint32_t i = 3; i <= 4; ++i) {
    g_runtime_resume_pc = 0x08000004u;  // stale: the entry starts at its top
    mov_pc_r3();
    EXPECT_EQ(g_site_calls, i);
    EXPECT_EQ(g_runtime_resume_pc, 0u);
  }
  // A call site comes back to its caller, the second time through its cache.
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  g_cpu.R[4] = 0x08000000u;
  for (uint32_t i = 5; i <= 6; ++i) {
    g_runtime_resume_pc = 0;
    bl_r4();
    EXPECT_EQ(g_site_calls, i);
    EXPECT_EQ(g_after_call, i - 4);
    EXPECT_EQ(g_runtime_resume_pc, 0x08000000u);
  }
  g_runtime_cart_dispatch_table = saved_table;
  g_runtime_cart_dispatch_count = saved_count;
}

}  // namespace
