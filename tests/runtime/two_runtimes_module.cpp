// A second runtime in a shared library: only these entry points are exported.
#include "runtime/runtime.h"

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

MODULE_EXPORT const CpuState* two_runtimes_cpu(void) { return &g_cpu; }

// Runs a few runtime operations on this copy: R0 = value, flags from it, a
// mode switch to IRQ with its own banks.
MODULE_EXPORT void two_runtimes_touch(uint32_t value) {
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[0] = value;
  arm_set_nz(value);
  g_cpu.R[13] = value + 1;
  runtime_msr_cpsr(CPU_MODE_IRQ, 1);
  runtime_call_push_return(value);
}

MODULE_EXPORT uint32_t two_runtimes_depth(void) { return runtime_call_return_depth(); }
