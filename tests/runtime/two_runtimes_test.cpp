/*
 * Loads a second copy of the runtime with dlopen and checks that it shares no state with the copy
 * linked into the test. The test seeds its own g_cpu and call stack, drives the module through its
 * exported functions, and compares both sides after a write on either one.
 */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/runtime.h"

namespace {

using CpuFn = const CpuState* (*)();
using TouchFn = void (*)(uint32_t);
using DepthFn = uint32_t (*)();

TEST(TwoRuntimes, LoadedModuleHasItsOwnIndependentState) {
  std::memset(&g_cpu, 0, sizeof(g_cpu));
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[0] = 0x11111111u;
  g_cpu.R[13] = 0x03007F00u;
  runtime_arm_begin();
  runtime_call_push_return(0x08000100u);

  void* module = dlopen(TWO_RUNTIMES_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto cpu = reinterpret_cast<CpuFn>(dlsym(module, "two_runtimes_cpu"));
  auto touch = reinterpret_cast<TouchFn>(dlsym(module, "two_runtimes_touch"));
  auto depth = reinterpret_cast<DepthFn>(dlsym(module, "two_runtimes_depth"));
  ASSERT_TRUE(cpu && touch && depth);
  // Nothing of the module's runtime is visible by name.
  EXPECT_EQ(dlsym(module, "g_cpu"), nullptr);
  EXPECT_EQ(dlsym(module, "runtime_tick"), nullptr);

  // Its thread-local scratch uses the dynamic TLS model: no static TLS block
  // is needed to load it late.
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(module, RTLD_DI_LINKMAP, &map), 0);
  // A module without a DT_FLAGS entry leaves the loop with nothing to check, which also passes.
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_FLAGS) {
      EXPECT_EQ(d->d_un.d_val & DF_STATIC_TLS, 0u);
    }
  }

  const CpuState* theirs = cpu();
  EXPECT_NE(theirs, &g_cpu);
  touch(0x80000002u);
  EXPECT_EQ(theirs->R[0], 0x80000002u);
  // The mask keeps the four condition flags and the mode field. 0x80000002 is negative and
  // nonzero, so N is the one flag set.
  EXPECT_EQ(theirs->cpsr & 0xF000001Fu, CPSR_N_BIT | CPU_MODE_IRQ);
  // touch() wrote value + 1 to R13 in SYS mode, and the switch to IRQ saved it in bank 0.
  EXPECT_EQ(theirs->r13_bank[0], 0x80000003u);
  EXPECT_EQ(depth(), 1u);

  EXPECT_EQ(g_cpu.R[0], 0x11111111u);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SYS});
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
  EXPECT_EQ(g_cpu.r13_bank[0], 0u);
  EXPECT_EQ(runtime_call_return_depth(), 1u);
  EXPECT_EQ(runtime_call_return_stack()[0], 0x08000100u);

  // And the other way round.
  g_cpu.R[0] = 7;
  runtime_call_push_return(0x08000200u);
  EXPECT_EQ(theirs->R[0], 0x80000002u);
  EXPECT_EQ(depth(), 1u);
  dlclose(module);
}

}  // namespace
