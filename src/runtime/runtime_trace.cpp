/*
 * Keeps a ring of recent runtime events, each with a snapshot of registers, and stops the process
 * when an event matches a switch from the environment. runtime_trace_event stores the entry first
 * and tests the switches afterwards, so the dump printed ahead of an abort ends with the event
 * that caused it. The switches are parsed at the first recorded event and stay for the process,
 * while the two enable flags are read again at each runtime_trace_reset. Readers go through
 * newest(), which depends on their clamping n to the ring's count first.
 */
#include "runtime/runtime_trace.h"

#include <cstdio>
#include <cstdlib>

#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"

extern "C" {
int g_runtime_trace_enabled = 0;
int g_runtime_insn_trace = 0;
}

namespace {

// index is the next slot to write, count stops at the ring size and seq keeps counting. After 5000
// events index is 904 (5000 - 4096), count is 4096 and seq is 5000.
struct TraceRing {
  RuntimeTraceEntry entries[RUNTIME_TRACE_RING_SIZE];
  uint32_t index;
  uint32_t count;
  uint32_t seq;
};
TraceRing g_runtime_trace_ring;
TESSEL_STATE(g_runtime_trace_ring);

// Only the first character decides: unset, empty and anything that starts with '0' are off, so
// "01" is off while "no" is on.
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// An empty value or "0" counts as on here; such a switch is off only when the variable is unset.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Parses an environment number (base prefixes unless base is 10). False when unset
// or when the value holds no number at all.
bool env_number(const char* name, int base, uint64_t* out) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  char* end = nullptr;
  // Text after the number is ignored, so "12abc" gives 12. With base 0, "0x10" gives 16 and "010"
  // gives 8. On failure *out keeps its value.
  const unsigned long long n = std::strtoull(v, &end, base);
  if (end == v) return false;
  *out = n;
  return true;
}

// Abort switches, read once at their first use.
struct AbortSwitches {
  bool loaded = false;
  bool bios_write = false;
  bool write_addr_set = false;
  uint32_t write_addr = 0;
  uint64_t write_min_frame = 0;
  bool write_value_set = false;
  uint32_t write_value = 0;
  uint32_t dump_depth = 160;
  bool read_high = false;
  bool branch_count_set = false;
  // Counts down as branches are recorded. It belongs to the process, so runtime_trace_reset does
  // not refill it.
  uint64_t branches_left = 0;
  bool branch_pc_set = false;
  uint32_t branch_pc = 0;
};
AbortSwitches g_abort;
TESSEL_PROCESS_LIFETIME(g_abort, "abort switches, read once at first use");

void load_abort_switches() {
  AbortSwitches& s = g_abort;
  s.loaded = true;
  s.bios_write = env_present("TESSEL_ABORT_ON_BIOS_WRITE");
  uint64_t n = 0;
  if (env_number("TESSEL_ABORT_ON_MEM_WRITE_ADDR", 0, &n)) {
    s.write_addr_set = true;
    s.write_addr = static_cast<uint32_t>(n);
  }
  if (env_number("TESSEL_ABORT_ON_MEM_WRITE_MIN_FRAME", 0, &n)) s.write_min_frame = n;
  if (env_number("TESSEL_ABORT_ON_MEM_WRITE_VALUE", 0, &n)) {
    s.write_value_set = true;
    s.write_value = static_cast<uint32_t>(n);
  }
  // Zero or an unset variable keeps the default of 160; a value above the ring size is cut to it,
  // since the ring holds no more.
  if (env_number("TESSEL_TRACE_DUMP_DEPTH", 0, &n) && n != 0)
    s.dump_depth = n > RUNTIME_TRACE_RING_SIZE ? RUNTIME_TRACE_RING_SIZE : static_cast<uint32_t>(n);
  s.read_high = env_present("TESSEL_ABORT_ON_MEM_READ_HIGH");
  // Base 10 here, so "010" means ten branches and not eight.
  if (env_number("TESSEL_ABORT_AFTER_BRANCHES", 10, &n)) {
    s.branch_count_set = true;
    s.branches_left = n;
  }
  if (env_number("TESSEL_ABORT_ON_BRANCH_PC", 0, &n)) {
    s.branch_pc_set = true;
    s.branch_pc = static_cast<uint32_t>(n);
  }
}

// While g_runtime_trial is nonzero runtime_trace_dump prints nothing, but the abort still follows.
[[noreturn]] void dump_and_abort(uint32_t depth) {
  std::fflush(stderr);
  runtime_trace_dump(depth);
  std::abort();
}

void apply_abort_checks(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux) {
  if (!g_abort.loaded) load_abort_switches();
  const AbortSwitches& s = g_abort;
  if (s.bios_write && kind == RUNTIME_TRACE_MEM_WRITE && a < 0x4000u) {
    std::fprintf(stderr,
                 "runtime_trace: generated BIOS-region write pc=0x%08X addr=0x%08X value=0x%08X "
                 "width=%u\n",
                 pc, a, v, aux);
    dump_and_abort(96);
  }
  // The address must equal the event's own start address. The minimum frame defaults to 0 and the
  // value test drops out when no value was set, so an address alone matches its first write.
  if (kind == RUNTIME_TRACE_MEM_WRITE && s.write_addr_set && a == s.write_addr &&
      g_runtime_vblank_count >= s.write_min_frame && (!s.write_value_set || v == s.write_value)) {
    std::fprintf(stderr,
                 "runtime_trace: mem-write-addr abort pc=0x%08X%s addr=0x%08X%s value=0x%08X "
                 "width=%u (vblanks=%llu)\n",
                 pc, "", a, "", v, aux, static_cast<unsigned long long>(g_runtime_vblank_count));
    dump_and_abort(s.dump_depth);
  }
  // Compares the top address byte: 0x0E000000 matches, 0x0DFFFFFF does not.
  if (s.read_high && kind == RUNTIME_TRACE_MEM_READ && (a >> 24) >= 0x0Eu) {
    std::fprintf(stderr,
                 "runtime_trace: high mem-read abort pc=0x%08X addr=0x%08X value=0x%08X width=%u\n",
                 pc, a, v, aux);
    dump_and_abort(160);
  }
  // With the switch at N, the first N branches pass and the next one aborts; 0 aborts at the first
  // branch.
  if (kind == RUNTIME_TRACE_BRANCH && s.branch_count_set) {
    if (g_abort.branches_left == 0) {
      std::fprintf(stderr, "runtime_trace: branch abort at pc=0x%08X target=0x%08X\n", pc, a);
      dump_and_abort(96);
    }
    // s is a const view of the same object, so the decrement goes through g_abort itself.
    --g_abort.branches_left;
  }
  if (kind == RUNTIME_TRACE_BRANCH && s.branch_pc_set && pc == s.branch_pc) {
    std::fprintf(stderr, "runtime_trace: branch-pc abort at pc=0x%08X target=0x%08X\n", pc, a);
    dump_and_abort(160);
  }
}

// Entry i of the newest n, oldest first; n must not exceed the ring size. Adding the size before
// subtracting keeps the unsigned sum from wrapping. With index 2 and n 5, i = 0 gives slot 4093
// and i = 4 gives slot 1, the one written last.
const RuntimeTraceEntry& newest(uint32_t n, uint32_t i) {
  const TraceRing& r = g_runtime_trace_ring;
  return r.entries[(r.index + RUNTIME_TRACE_RING_SIZE - n + i) % RUNTIME_TRACE_RING_SIZE];
}

// Tracing must work before the first game session.
struct TraceEnvInit {
  // Runs during dynamic initialization. The flag itself is initialized with a constant, which
  // happens earlier, so this value is not overwritten.
  TraceEnvInit() { g_runtime_trace_enabled = runtime_trace_env_enabled() ? 1 : 0; }
};
TraceEnvInit g_trace_env_init;

// As runtime_trace_reset sets them.
int trace_enabled_start() { return runtime_trace_env_enabled() ? 1 : 0; }
int insn_trace_start() { return env_flag("TESSEL_INSN_TRACE") ? 1 : 0; }
TESSEL_STATE_START(g_runtime_trace_enabled, trace_enabled_start);
TESSEL_STATE_START(g_runtime_insn_trace, insn_trace_start);

}  // namespace

extern "C" {

// The abort switches turn tracing on as well, because their checks run only from
// runtime_trace_event, which returns early while tracing is off. The minimum frame, value and dump
// depth only refine other switches and enable nothing by themselves.
bool runtime_trace_env_enabled(void) {
  return env_flag("TESSEL_RUNTIME_TRACE") || env_present("TESSEL_TRACE_ON_DISPATCH_MISS") ||
         env_present("TESSEL_ABORT_ON_BIOS_WRITE") || env_present("TESSEL_ABORT_ON_MEM_WRITE_ADDR") ||
         env_present("TESSEL_ABORT_ON_MEM_READ_HIGH") || env_present("TESSEL_ABORT_AFTER_BRANCHES") ||
         env_present("TESSEL_ABORT_ON_BRANCH_PC");
}

const char* runtime_trace_kind_name(uint32_t kind) {
  // Indexed by the RUNTIME_TRACE_ values, so the order must follow them; a new kind needs its name
  // appended here or it prints as "unknown".
  static const char* const names[] = {"unknown", "dispatch", "exchange", "swi",  "mem_w",
                                      "branch",  "irq",      "call",     "mem_r", "code_mismatch"};
  return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "unknown";
}

void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux) {
  if (g_runtime_trace_enabled == 0) return;
  TraceRing& r = g_runtime_trace_ring;
  RuntimeTraceEntry& e = r.entries[r.index];
  e.seq = ++r.seq;
  e.cycles = g_runtime_cycles;
  e.kind = kind;
  e.pc = pc;
  e.cpsr = g_cpu.cpsr;
  e.a = a;
  e.v = v;
  e.aux = aux;
  e.r0 = g_cpu.R[0];
  e.r1 = g_cpu.R[1];
  e.r2 = g_cpu.R[2];
  e.r3 = g_cpu.R[3];
  e.r4 = g_cpu.R[4];
  e.r5 = g_cpu.R[5];
  e.r12 = g_cpu.R[12];
  e.sp = g_cpu.R[13];
  e.lr = g_cpu.R[14];
  // The entry is complete and counted before the checks below, which may dump the ring and never
  // return.
  r.index = (r.index + 1) % RUNTIME_TRACE_RING_SIZE;
  if (r.count < RUNTIME_TRACE_RING_SIZE) ++r.count;
  apply_abort_checks(kind, pc, a, v, aux);
}

void runtime_trace_dump(uint32_t n) {
  if (g_runtime_trial != 0) return;  // a trial's end is reported by its caller
  if (n > g_runtime_trace_ring.count) n = g_runtime_trace_ring.count;
  std::fprintf(stderr, "runtime_trace: last %u event(s)\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    const RuntimeTraceEntry& e = newest(n, i);
    std::fprintf(stderr,
                 "  #%u %-8s pc=0x%08X%s cpsr=0x%08X addr=0x%08X%s value=0x%08X aux=0x%X r0=0x%08X "
                 "r1=0x%08X r2=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r12=0x%08X sp=0x%08X lr=0x%08X\n",
                 e.seq, runtime_trace_kind_name(e.kind), e.pc, "", e.cpsr, e.a, "", e.v, e.aux, e.r0,
                 e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
  }
  std::fflush(stderr);
}

uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n) {
  // Unlike the dump, this gives nothing once tracing is off, even if the ring still holds events.
  if (out == nullptr || n == 0 || g_runtime_trace_enabled == 0) return 0;
  if (n > g_runtime_trace_ring.count) n = g_runtime_trace_ring.count;
  for (uint32_t i = 0; i < n; ++i) out[i] = newest(n, i);
  return n;
}

// Old entries stay in memory; a zero count is what hides them from the readers. Numbering starts
// again at 1.
void runtime_trace_reset(void) {
  g_runtime_trace_ring.index = 0;
  g_runtime_trace_ring.count = 0;
  g_runtime_trace_ring.seq = 0;
  g_runtime_cycles = 0;
  g_runtime_trace_enabled = runtime_trace_env_enabled() ? 1 : 0;
  g_runtime_insn_trace = env_flag("TESSEL_INSN_TRACE") ? 1 : 0;
  runtime_insn_fp_clear();
}

void runtime_unimplemented_op(const char* name, uint32_t pc) {
  runtime_fatal(
      "runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — NOT "
      "self-healed). Add the lowering in src/armv4t/arm_codegen.\n",
      name ? name : "(null)", pc);
}

}  // extern "C"
