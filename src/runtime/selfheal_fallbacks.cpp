// Stand-ins for the self-heal path, used only when a program links none:
// a miss is reported and the process stops, never silently skipped.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/state_entry.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"

extern "C" {

// Gets the finished message before anything is printed. If it returns, runtime_fatal goes on to
// print and abort.
void (*g_runtime_fatal_hook)(const char* message) = nullptr;
TESSEL_PROCESS_LIFETIME(g_runtime_fatal_hook, "set once by a program that runs untrusted guests");
// While nonzero, runtime_trace_dump stays silent and the yield poll ignores the break PC.
int g_runtime_trial = 0;
TESSEL_STATE(g_runtime_trial);

// Weak, so a normal definition elsewhere in the program replaces it at link time. The order
// matters: the message is flushed before the trace dump, and the abort comes last.
__attribute__((weak)) void runtime_fatal(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  // Cuts a longer message to 1023 characters and always terminates it.
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (g_runtime_fatal_hook != nullptr) g_runtime_fatal_hook(message);
  std::fputs(message, stderr);
  std::fflush(stderr);
  runtime_trace_dump(96);
  std::abort();
}

__attribute__((weak)) bool self_heal_run_overlay(uint32_t, uint32_t) { return false; }

__attribute__((weak)) void runtime_dispatch_miss(uint32_t target) {
  // Bit 0 is masked for the report, so 0x08000101 prints as 0x08000100; the instruction set is
  // taken from CPSR.
  runtime_fatal("runtime_arm: no generated code for pc=0x%08X (%s) and no self-heal path linked\n", target & ~1u,
                (g_cpu.cpsr & CPSR_T_BIT) ? "thumb" : "arm");
}

__attribute__((weak)) void runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t, uint32_t) {
  runtime_fatal("runtime_arm: interpreter bridge requested for pc=0x%08X (%s) but no self-heal path linked\n", pc,
                thumb ? "thumb" : "arm");
}

__attribute__((weak)) void runtime_force_interpret_step(void) {
  runtime_fatal("runtime_arm: force-interpret step requested at pc=0x%08X but no self-heal path linked\n",
                g_cpu.R[15]);
}

}  // extern "C"
