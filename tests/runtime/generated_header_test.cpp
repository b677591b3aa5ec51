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

}  // namespace
