// IRQ entry through the BIOS vector, SWI entry, exception return, the
// SWI-return ledger and the IRQ and SWI logs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "machine/env_switch.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"

namespace tessel::detail {
uint32_t& call_stack_count();
uint32_t& call_stack_floor();
uint32_t& call_stack_low_water();
}  // namespace tessel::detail

namespace {

using tessel::detail::call_stack_count;
using tessel::detail::call_stack_floor;
using tessel::detail::call_stack_low_water;

constexpr uint32_t kLedgerCapacity = 64;
constexpr uint32_t kLogCapacity = 131072;
constexpr uint32_t kIrqDispatchLimit = 4000000;
constexpr uint32_t kHaltedBudget = 280896;  // one frame

struct SwiReturnLedger {
  uint64_t entries[kLedgerCapacity];  // (swi_pc << 32) | return_pc, oldest first
  uint32_t count;
};

template <typename Record>
struct LogRing {
  Record* records = nullptr;
  uint32_t write = 0;
  uint32_t count = 0;
  bool failed = false;

  // The combat module's runtime is unloaded with its library: free the ring then.
  ~LogRing() {
    std::free(records);
    records = nullptr;
    count = 0;
  }

  bool ensure() {
    if (records != nullptr) return true;
    if (failed) return false;
    records = static_cast<Record*>(std::calloc(kLogCapacity, sizeof(Record)));
    failed = records == nullptr;
    return !failed;
  }
  void append(const Record& r) {
    if (!ensure()) return;
    records[write] = r;
    write = (write + 1) % kLogCapacity;
    if (count < kLogCapacity) ++count;
  }
  uint32_t copy_recent(Record* out, uint32_t n) const {
    if (out == nullptr || n == 0 || records == nullptr || count == 0) return 0;
    if (n > count) n = count;
    for (uint32_t i = 0; i < n; ++i) out[i] = records[(write + kLogCapacity - n + i) % kLogCapacity];
    return n;
  }
};

LogRing<IrqLogRecord> g_runtime_irq_log;
TESSEL_PROCESS_LIFETIME(g_runtime_irq_log, "interrupt log, grows until the process ends");
LogRing<SwiLogRecord> g_runtime_swi_log;
TESSEL_PROCESS_LIFETIME(g_runtime_swi_log, "SWI log, grows until the process ends");

// A handler that goes on in User or System mode without its exception return
// (back to a main loop, say) leaves its interrupt level behind, as on the
// hardware; so does one the host cannot go on with inside its level (a halt
// nothing wakes, a break PC, a stop), and one another interrupt nests in, whose
// entry is made at once. The host leaves every level then: each runtime_irq
// hands the code it interrupted that code's own state, which only runs on to
// its next poll, and once no level is left the guest's state is put back and
// the host unwinds to its run loop. Host stack stays bounded whatever the
// guest does.
struct LeftLevels {
  CpuState guest;     // where the guest goes on
  uint64_t restores;  // g_runtime_restore_count when it was taken
};

// What the exception paths keep for a session beside the interrupt counters: the
// SWI continuations and the levels left behind. Plain data at a fixed address, which
// the session's reset brings back to zero as a whole.
struct InterruptRecord {
  SwiReturnLedger ledger;
  LeftLevels left;
};
InterruptRecord g_interrupts{};
TESSEL_STATE(g_interrupts);

inline bool user_or_system(uint32_t cpsr) {
  const uint32_t mode = cpsr & CPSR_MODE_MASK;
  return mode == CPU_MODE_USR || mode == CPU_MODE_SYS;
}

void leave_levels() {
  g_interrupts.left.guest = g_cpu;
  g_interrupts.left.restores = g_runtime_restore_count;
  g_runtime_irq_leaving = true;
  tessel::detail::poll_set(tessel::detail::kPollIrqLeave);
}

// No level is left: the guest's own state again (unless a state load replaced it).
void settle_left_levels() {
  g_runtime_irq_leaving = false;
  tessel::detail::poll_clear(tessel::detail::kPollIrqLeave);
  if (g_interrupts.left.restores != g_runtime_restore_count) return;
  g_cpu = g_interrupts.left.guest;
  if (g_cpu.R[15] < 0x4000u) tessel::detail::poll_set(tessel::detail::kPollBios);
}

uint32_t abort_irq_depth() {
  static const uint32_t depth = [] {
    const char* v = std::getenv("TESSEL_ABORT_ON_IRQ_DEPTH");
    if (v == nullptr || *v == '\0') return 0u;
    return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  }();
  TESSEL_PROCESS_LIFETIME(depth, "TESSEL_ABORT_ON_IRQ_DEPTH, read once");
  return depth;
}

bool swi_log_on() {
  static const bool on = gba::env_present("TESSEL_SWI_LOG");
  TESSEL_PROCESS_LIFETIME(on, "TESSEL_SWI_LOG, read once");
  return on && !g_runtime_swi_log.failed;
}

inline bool thumb_state() { return (g_cpu.cpsr & CPSR_T_BIT) != 0; }

// An exception return passes no dispatch: one into the BIOS keeps its latch upkeep armed.
inline void return_to(uint32_t pc) {
  g_cpu.R[15] = pc;
  if (pc < 0x4000u) tessel::detail::poll_set(tessel::detail::kPollBios);
}

// One step of an interrupt handler: the forced interpreter or a dispatch of R15.
inline void run_handler_step() {
  const uint32_t pc = g_cpu.R[15];
  if (g_force_interp_all != 0 ||
      (g_runtime_force_interp_hook != nullptr &&
       g_runtime_force_interp_hook(pc & ~1u, thumb_state() ? 1u : 0u))) {
    runtime_force_interpret_step();
    return;
  }
  if (const NativeDispatchEntry* e = runtime_dispatch_lookup(pc)) e->fn();
}

}  // namespace

namespace tessel::detail {

bool irq_leave_poll() {
  if (g_runtime_irq_leaving) {
    if (g_runtime_irq_depth == 0) settle_left_levels();
    return true;
  }
  if (g_runtime_irq_depth == 0) {
    poll_clear(kPollIrqLeave);
    return false;
  }
  if (!user_or_system(g_cpu.cpsr)) return false;
  leave_levels();
  return true;
}

}  // namespace tessel::detail

extern "C" {

uint32_t g_runtime_irq_depth = 0;
bool g_runtime_irq_leaving = false;
uint32_t g_runtime_irq_return_marker = 0;
uint64_t g_runtime_irq_entries = 0;
uint64_t g_runtime_swi_entries = 0;
uint64_t g_runtime_irq_max_depth = 0;
uint32_t g_runtime_irq_from_halt = 0;
int g_force_interp_all = 0;
uint32_t g_runtime_force_interp_marker = 0;
TESSEL_STATE(g_runtime_irq_depth);
TESSEL_STATE(g_runtime_irq_leaving);
TESSEL_STATE(g_runtime_irq_return_marker);
TESSEL_STATE(g_runtime_irq_entries);
TESSEL_STATE(g_runtime_swi_entries);
TESSEL_STATE(g_runtime_irq_max_depth);
TESSEL_STATE(g_runtime_irq_from_halt);
TESSEL_STATE(g_force_interp_all);
TESSEL_STATE(g_runtime_force_interp_marker);
int (*g_runtime_swi_hle_hook)(uint32_t number) = nullptr;
TESSEL_STATE_POINTERS(g_runtime_swi_hle_hook);

void runtime_irq(uint32_t ret) {
  // The guest's state is not its own while levels are being left: the
  // request stays pending for the tick after.
  if (g_runtime_irq_leaving) return;
  // An interrupt taken inside a handler this host runs nests only in the
  // guest: its entry is made and the host leaves its levels, so the handler
  // runs from the run loop and guest nesting never deepens the host stack.
  const bool nested = g_runtime_irq_depth != 0;
  CpuState interrupted = g_cpu;
  interrupted.R[15] = ret;
  const uint32_t depth = g_runtime_irq_depth + 1;
  if (!nested) g_runtime_irq_depth = depth;
  ++g_runtime_irq_entries;
  if (depth > g_runtime_irq_max_depth) g_runtime_irq_max_depth = depth;

  const uint32_t limit = abort_irq_depth();
  if (limit >= 1 && depth >= limit) {
    std::fprintf(stderr, "runtime_irq: nesting depth %u reached (entries=%llu) ret=0x%08X cpsr=0x%08X\n",
                 depth, static_cast<unsigned long long>(g_runtime_irq_entries), ret, g_cpu.cpsr);
    std::fflush(stderr);
    runtime_trace_dump(160);
    std::abort();
  }

  const uint32_t r0 = g_cpu.R[0], r1 = g_cpu.R[1], r2 = g_cpu.R[2], r3 = g_cpu.R[3];
  const uint32_t r12 = g_cpu.R[12];
  const uint32_t old = g_cpu.cpsr;

  const uint32_t src = bus_read_u16(0x04000200u) & bus_read_u16(0x04000202u);
  if (g_runtime_trace_enabled) runtime_trace_event(RUNTIME_TRACE_IRQ, ret, src, old, depth);
  g_runtime_irq_log.append(IrqLogRecord{g_runtime_cycles, src, ret, old, g_runtime_irq_from_halt});

  const uint32_t next = (old & ~0x2Du) | 0x92u;
  if (runtime_bank_slot(old) != 2) runtime_switch_mode(old, next);

  if (nested) {
    g_cpu.cpsr = next;
    g_cpu.spsr_bank[2] = old;
    g_cpu.R[14] = ret + 4;
    g_cpu.R[15] = 0x00000018u;
    tessel::detail::poll_set(tessel::detail::kPollBios);
    leave_levels();
    return;
  }

  const uint32_t kept_marker = g_runtime_irq_return_marker;
  const uint32_t kept_count = call_stack_count();
  const uint32_t kept_floor = call_stack_floor();
  g_cpu.cpsr = next;
  g_runtime_irq_return_marker = 0;
  call_stack_floor() = kept_count;
  g_cpu.spsr_bank[2] = old;
  g_cpu.R[14] = ret + 4;
  g_cpu.R[15] = 0x00000018u;
  tessel::detail::poll_set(tessel::detail::kPollBios);
  const uint32_t my_depth = g_runtime_irq_depth;

  for (uint32_t dispatches = 1;; ++dispatches) {
    const uint32_t pc = g_cpu.R[15];
    const uint32_t cpsr = g_cpu.cpsr;
    const uint64_t cycles = g_runtime_cycles;
    run_handler_step();
    if (g_runtime_irq_return_marker == my_depth) break;
    if (!g_runtime_irq_leaving) {
      if (tessel::detail::cpu_halted()) {
        // Halted inside the handler: on to the interrupt that wakes it.
        runtime_advance_halted(kHaltedBudget);
        if (tessel::detail::cpu_halted()) leave_levels();
      } else if (user_or_system(g_cpu.cpsr) ||
                 (g_cpu.R[15] == pc && g_cpu.cpsr == cpsr && g_runtime_cycles == cycles)) {
        // Left IRQ mode, or the poll holds the handler where it stands.
        leave_levels();
      }
    }
    if (g_runtime_irq_leaving) {
      g_cpu = interrupted;
      if (ret < 0x4000u) tessel::detail::poll_set(tessel::detail::kPollBios);
      g_runtime_irq_return_marker = kept_marker;
      call_stack_count() = kept_count;
      if (call_stack_low_water() > kept_count) call_stack_low_water() = kept_count;
      --g_runtime_irq_depth;
      call_stack_floor() = kept_floor;
      return;
    }
    if (dispatches + 1 >= kIrqDispatchLimit) {
      // Continuing in the interrupted code with the handler's mode and banks
      // would corrupt the guest: the session ends with the fatal report.
      runtime_trace_dump(160);
      runtime_fatal(
          "runtime_irq: handler at depth %u did not iret after %u dispatches (R15=0x%08X, cpsr=0x%08X) — "
          "aborting\n",
          my_depth, dispatches + 1, g_cpu.R[15], g_cpu.cpsr);
    }
  }

  g_cpu.R[1] = r1;
  g_cpu.R[2] = r2;
  g_cpu.R[3] = r3;
  g_cpu.R[12] = r12;
  g_cpu.R[0] = r0;
  g_runtime_irq_return_marker = kept_marker;
  call_stack_count() = kept_count;
  if (call_stack_low_water() > kept_count) call_stack_low_water() = kept_count;
  --g_runtime_irq_depth;
  call_stack_floor() = kept_floor;
}

uint8_t runtime_swi_enter(uint32_t imm) {
  ++g_runtime_swi_entries;
  const uint32_t ret = g_cpu.R[15];
  const uint32_t old = g_cpu.cpsr;
  const bool thumb = (old & CPSR_T_BIT) != 0;
  if (g_runtime_trace_enabled) runtime_trace_event(RUNTIME_TRACE_SWI, ret, imm, old, 0);
  if (swi_log_on()) {
    g_runtime_swi_log.append(SwiLogRecord{g_runtime_cycles, imm, ret, g_cpu.R[0], g_cpu.R[1], g_cpu.R[2],
                                  g_cpu.R[14], bus_read_u32(0x03007FF8u)});
  }
  const uint32_t swi_pc = ret - (thumb ? 2u : 4u);
  const uint32_t region = swi_pc >> 24;
  const uint32_t w = region <= 15 ? (thumb ? g_runtime_waits.s16[region] : g_runtime_waits.s32[region]) : 0u;

  if (g_runtime_swi_hle_hook != nullptr) {
    const uint32_t number = thumb ? (imm & 0xFFu) : ((imm >> 16) & 0xFFu);
    if (g_runtime_swi_hle_hook(number) != 0) {
      runtime_tick(w + 1);
      return 0;
    }
  }

  const uint32_t next = (old & ~0x2Cu) | 0x93u;
  if (runtime_bank_slot(old) != 3) runtime_switch_mode(old, next);
  g_cpu.cpsr = next;
  g_cpu.spsr_bank[3] = old;
  g_cpu.R[14] = ret;
  g_cpu.R[15] = 0x00000008u;
  tessel::detail::poll_set(tessel::detail::kPollBios);
  runtime_tick(w + 3);

  SwiReturnLedger& ledger = g_interrupts.ledger;
  if (ledger.count == kLedgerCapacity) {
    std::memmove(&ledger.entries[0], &ledger.entries[1], (kLedgerCapacity - 1) * sizeof(uint64_t));
    ledger.count = kLedgerCapacity - 1;
  }
  ledger.entries[ledger.count++] = (uint64_t{swi_pc} << 32) | ret;
  return 1;
}

void runtime_tail_swi(uint32_t imm) {
  if (runtime_swi_enter(imm) == 1) {
    if (const NativeDispatchEntry* e = runtime_dispatch_lookup(0x00000008u)) e->fn();
  }
}

uint8_t runtime_swi_ledger_pop(uint32_t pc, uint32_t* out) {
  uint32_t unused = 0;
  if (out == nullptr) out = &unused;
  *out = pc;
  SwiReturnLedger& ledger = g_interrupts.ledger;
  if (ledger.count == 0) return 0;
  const uint64_t e = ledger.entries[--ledger.count];
  const uint32_t recorded = static_cast<uint32_t>(e);
  if ((recorded & ~1u) != (pc & ~1u)) {
    std::fprintf(stderr,
                 "runtime_arm: SWI-return ledger override: SVC return wants pc=0x%08X but the SWI at "
                 "0x%08X recorded continuation 0x%08X — keeping the recorded continuation (issue #30 R1)\n",
                 pc, static_cast<uint32_t>(e >> 32), recorded);
    *out = recorded & ~1u;
    return 1;
  }
  return 0;
}

void runtime_irq_settle(void) {
  if (g_runtime_irq_leaving && g_runtime_irq_depth == 0) settle_left_levels();
}

void runtime_exception_return(uint32_t pc) {
  // Code whose interrupt level was left behind runs no further.
  if (g_runtime_irq_leaving) return;
  const uint32_t old = g_cpu.cpsr;
  const uint32_t mode = old & CPSR_MODE_MASK;
  if (mode == CPU_MODE_USR || mode == CPU_MODE_SYS) {
    return_to(pc);
    return;
  }
  runtime_switch_mode(old, g_cpu.spsr_bank[runtime_bank_slot(old)]);
  if (mode == CPU_MODE_SVC) {
    uint32_t out = pc;
    if (runtime_swi_ledger_pop(pc, &out)) {
      return_to(out);
      return;
    }
  }
  return_to(pc);
  if (mode == CPU_MODE_IRQ) g_runtime_irq_return_marker = g_runtime_irq_depth;
}

uint32_t runtime_exception_return_refill(uint32_t pc) {
  const uint32_t mode = g_cpu.cpsr & CPSR_MODE_MASK;
  const uint32_t target_psr = (mode == CPU_MODE_USR || mode == CPU_MODE_SYS)
                                  ? g_cpu.cpsr
                                  : g_cpu.spsr_bank[runtime_bank_slot(g_cpu.cpsr)];
  if (pc > 0x0FFFFFFFu) return 0;
  const uint32_t r = pc >> 24;
  return (target_psr & CPSR_T_BIT) ? uint32_t{g_runtime_waits.n16[r]} + g_runtime_waits.s16[r]
                                   : uint32_t{g_runtime_waits.n32[r]} + g_runtime_waits.s32[r];
}

void runtime_note_exception_return(uint32_t mode_left) {
  if (mode_left == CPU_MODE_IRQ) {
    g_runtime_irq_return_marker = g_runtime_irq_depth;
  } else if (mode_left == CPU_MODE_SVC) {
    uint32_t out = g_cpu.R[15];
    if (runtime_swi_ledger_pop(g_cpu.R[15], &out)) g_cpu.R[15] = out;
  }
}

void runtime_swi_ledger_save(std::vector<uint64_t>* out) {
  if (out == nullptr) return;
  out->assign(g_interrupts.ledger.entries, g_interrupts.ledger.entries + g_interrupts.ledger.count);
}

void runtime_swi_ledger_restore(const std::vector<uint64_t>& entries) {
  if (entries.size() > kLedgerCapacity) throw std::invalid_argument("invalid SWI continuation depth");
  std::copy(entries.begin(), entries.end(), g_interrupts.ledger.entries);
  g_interrupts.ledger.count = static_cast<uint32_t>(entries.size());
}

uint32_t runtime_swi_ledger_count(void) { return g_interrupts.ledger.count; }

void runtime_arm_begin(void) {
  // A session may start inside the BIOS (reset vector): keep its latch current.
  tessel::detail::poll_set(tessel::detail::kPollBios);
  g_runtime_irq_leaving = false;
  tessel::detail::poll_clear(tessel::detail::kPollIrqLeave);
  call_stack_count() = 0;
  call_stack_low_water() = 0;
  g_interrupts.ledger.count = 0;
}

void runtime_arm_end(void) { runtime_arm_begin(); }

uint32_t runtime_irq_log_count(void) { return g_runtime_irq_log.count; }
uint32_t runtime_irq_log_copy_recent(IrqLogRecord* out, uint32_t n) { return g_runtime_irq_log.copy_recent(out, n); }
uint32_t runtime_swi_log_count(void) { return g_runtime_swi_log.count; }
uint32_t runtime_swi_log_copy_recent(SwiLogRecord* out, uint32_t n) { return g_runtime_swi_log.copy_recent(out, n); }
bool runtime_swi_log_enabled(void) { return swi_log_on(); }

}  // extern "C"
