#include "runtime/runtime_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int g_runtime_trace_enabled = 0;
int g_runtime_insn_trace = 0;
}

namespace {

RuntimeTraceEntry g_ring[RUNTIME_TRACE_RING_SIZE];
uint32_t g_ring_index = 0;
uint32_t g_ring_count = 0;
uint32_t g_ring_seq = 0;

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

extern "C" {

bool runtime_trace_env_enabled(void) {
  return env_flag("TESSEL_RUNTIME_TRACE") || env_present("TESSEL_TRACE_ON_DISPATCH_MISS") ||
         env_present("TESSEL_ABORT_ON_BIOS_WRITE") || env_present("TESSEL_ABORT_ON_MEM_WRITE_ADDR") ||
         env_present("TESSEL_ABORT_ON_MEM_READ_HIGH") || env_present("TESSEL_ABORT_AFTER_BRANCHES") ||
         env_present("TESSEL_ABORT_ON_BRANCH_PC");
}

const char* runtime_trace_kind_name(uint32_t kind) {
  static const char* const names[] = {"unknown", "dispatch", "exchange", "swi",  "mem_w",
                                      "branch",  "irq",      "call",     "mem_r", "code_mismatch"};
  return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "unknown";
}

void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux) {
  if (g_runtime_trace_enabled == 0) return;
  RuntimeTraceEntry& e = g_ring[g_ring_index];
  e = RuntimeTraceEntry{};
  e.seq = ++g_ring_seq;
  e.kind = kind;
  e.pc = pc;
  e.a = a;
  e.v = v;
  e.aux = aux;
  g_ring_index = (g_ring_index + 1) % RUNTIME_TRACE_RING_SIZE;
  if (g_ring_count < RUNTIME_TRACE_RING_SIZE) ++g_ring_count;
}

void runtime_trace_dump(uint32_t n) {
  if (n > g_ring_count) n = g_ring_count;
  std::fprintf(stderr, "runtime_trace: last %u event(s)\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    const RuntimeTraceEntry& e =
        g_ring[(g_ring_index + RUNTIME_TRACE_RING_SIZE - n + i) % RUNTIME_TRACE_RING_SIZE];
    std::fprintf(stderr,
                 "  #%u %-8s pc=0x%08X%s cpsr=0x%08X addr=0x%08X%s value=0x%08X aux=0x%X r0=0x%08X "
                 "r1=0x%08X r2=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r12=0x%08X sp=0x%08X lr=0x%08X\n",
                 e.seq, runtime_trace_kind_name(e.kind), e.pc, "", e.cpsr, e.a, "", e.v, e.aux, e.r0,
                 e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
  }
  std::fflush(stderr);
}

uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n) {
  if (out == nullptr || n == 0 || g_runtime_trace_enabled == 0) return 0;
  if (n > g_ring_count) n = g_ring_count;
  for (uint32_t i = 0; i < n; ++i)
    out[i] = g_ring[(g_ring_index + RUNTIME_TRACE_RING_SIZE - n + i) % RUNTIME_TRACE_RING_SIZE];
  return n;
}

void runtime_trace_reset(void) {
  g_ring_index = 0;
  g_ring_count = 0;
  g_ring_seq = 0;
  g_runtime_trace_enabled = runtime_trace_env_enabled() ? 1 : 0;
  g_runtime_insn_trace = env_flag("TESSEL_INSN_TRACE") ? 1 : 0;
}

void runtime_unimplemented_op(const char* name, uint32_t pc) {
  std::fprintf(stderr,
               "runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — "
               "NOT self-healed). Add the lowering in src/armv4t/arm_codegen.\n",
               name ? name : "(null)", pc);
  std::fflush(stderr);
  runtime_trace_dump(96);
  std::abort();
}

}  // extern "C"
