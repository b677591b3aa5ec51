// The per-instruction yield poll, the present decision and the session callbacks.
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "machine/env_switch.h"
#include "machine/state_registry.h"
#include "runtime/callback_slot.h"
#include "runtime/hang_dump.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"

namespace {

tessel::detail::CallbackSlot<bool> g_runtime_present_callback;
TESSEL_STATE_OBJECT(g_runtime_present_callback);

// Base-prefixed number (0x hex, leading 0 octal); false when unset or malformed.
bool env_number(const char* name, unsigned long long* out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 0);
  // Trailing text makes the value malformed, so "12k" is refused and the caller keeps its default.
  if (end == v || *end != '\0') return false;
  *out = n;
  return true;
}

// reference is the moment of the last accepted progress, and the hang time is measured from it.
// fired limits the report to one for the process.
struct HangWatchdog {
  bool enabled = false;
  uint64_t seconds = 4;
  bool started = false;
  std::chrono::steady_clock::time_point reference{};
  uint64_t reference_vblanks = 0;
  uint64_t reference_elisions = 0;
  uint64_t polls = 0;
  bool fired = false;
};

// Values outside the accepted ranges are ignored, not clamped: a depth of 2000 leaves the limit at
// 512.
struct YieldSwitches {
  bool presenting = true;
  uint32_t depth_limit = 512;
  size_t stack_budget = size_t{1} << 20;
  HangWatchdog watchdog;

  YieldSwitches() {
    const char* y = std::getenv("TESSEL_YIELD_ON_VBLANK");
    // Only the exact string "0" turns presenting off; unset, empty and "00" leave it on.
    presenting = !(y != nullptr && y[0] == '0' && y[1] == '\0');
    unsigned long long n = 0;
    if (env_number("TESSEL_PRESENT_IN_PLACE_CALL_DEPTH", &n) && n >= 1 && n <= 1023) {
      depth_limit = static_cast<uint32_t>(n);
    }
    if (env_number("TESSEL_PRESENT_IN_PLACE_STACK_KB", &n) && n >= 64 && n <= 65536) {
      stack_budget = static_cast<size_t>(n) * 1024u;
    }
    watchdog.enabled = gba::env_flag("TESSEL_HANG_WATCHDOG");
    if (env_number("TESSEL_HANG_SECONDS", &n)) watchdog.seconds = n;
  }
};

YieldSwitches& switches() {
  // Built at the first call, so later changes to the environment have no effect.
  static YieldSwitches s;
  TESSEL_PROCESS_LIFETIME(s, "yield switches and the hang watchdog, for the process");
  return s;
}

// The debug server sets the break PC from its own thread.
inline uint32_t break_pc_now() { return __atomic_load_n(&g_runtime_break_pc, __ATOMIC_RELAXED); }

uint64_t g_depth_unwinds = 0;
TESSEL_PROCESS_LIFETIME(g_depth_unwinds, "unwind counters, for the process");
uint64_t g_stack_unwinds = 0;
TESSEL_PROCESS_LIFETIME(g_stack_unwinds, "unwind counters, for the process");

// Present decision at the first USR/SYS poll after a new vblank; -1 when no
// decision was due, else the poll's answer.
__attribute__((noinline)) int present_decision() {
  YieldSwitches& sw = switches();
  if (!sw.presenting || g_runtime_irq_depth != 0 ||
      g_runtime_last_presented_vblank == g_runtime_vblank_count) {
    return -1;
  }
  const uint32_t mode = g_cpu.cpsr & CPSR_MODE_MASK;
  if (mode != CPU_MODE_USR && mode != CPU_MODE_SYS) return -1;
  // Marked before the callback runs, so this vblank gets one decision. The early returns above
  // leave it unmarked, and the vblank stays due for a later poll.
  g_runtime_last_presented_vblank = g_runtime_vblank_count;
  // With no callback to present in place, the answer is to yield.
  if (!g_runtime_present_callback.installed()) return 1;
  // runtime_request_present_unwind records a request only while this flag is set.
  g_runtime_in_present_callback = 1;
  const bool stop = g_runtime_present_callback();
  g_runtime_in_present_callback = 0;
  if (stop) {
    // The stop stays in force: later polls yield too, until a callback is set or the session state
    // is reset. The poll bit keeps the fast path from skipping it.
    g_runtime_stop_requested = 1;
    tessel::detail::poll_set(tessel::detail::kPollStop);
    return 1;
  }
  // A request made during the callback is used up by this one yield.
  if (g_runtime_deferred_unwind) {
    g_runtime_deferred_unwind = 0;
    return 1;
  }
  const uint32_t depth = runtime_call_return_depth();
  if (depth >= sw.depth_limit) {
    // Reports only when the count is a power of two (1, 2, 4, 8 and so on), so repeated unwinds do
    // not flood stderr.
    if (std::has_single_bit(++g_depth_unwinds)) {
      std::fprintf(stderr, "runtime: present-in-place call-depth unwind depth=%u limit=%u count=%llu pc=0x%08X\n",
                   depth, sw.depth_limit, static_cast<unsigned long long>(g_depth_unwinds), g_cpu.R[15]);
    }
    return 1;
  }
  // The address of a local stands for the current stack position. The stack grows downward, so use
  // is the mark minus this address: a mark of 0x5000 and a local at 0x1000 give 0x4000 bytes. With
  // no mark, or a mark below the local, use counts as 0 and the budget never forces an unwind.
  volatile char here = 0;
  const uintptr_t local = reinterpret_cast<uintptr_t>(&here);
  const size_t used =
      (g_runtime_host_stack_mark != 0 && g_runtime_host_stack_mark > local) ? g_runtime_host_stack_mark - local : 0;
  if (used < sw.stack_budget) return 0;
  if (std::has_single_bit(++g_stack_unwinds)) {
    std::fprintf(stderr,
                 "runtime: present-in-place host-stack unwind used=%zu budget=%zu guest_depth=%u count=%llu pc=0x%08X\n",
                 used, sw.stack_budget, depth, static_cast<unsigned long long>(g_stack_unwinds), g_cpu.R[15]);
  }
  return 1;
}

// The clock is read only when a reference moves or every 1,048,576 polls.
void watchdog_check(bool halted) {
  using Clock = std::chrono::steady_clock;
  HangWatchdog& w = switches().watchdog;
  if (!w.started) {
    w.started = true;
    w.reference = Clock::now();
    w.reference_vblanks = g_runtime_vblank_count;
    w.reference_elisions = 0;
  }
  // A halted CPU is idle and not hung, so the measured time starts over.
  if (halted) {
    w.reference = Clock::now();
  } else if (g_runtime_vcount_spin_elisions != w.reference_elisions &&
             g_runtime_vblank_count != w.reference_vblanks) {
    w.reference_elisions = g_runtime_vcount_spin_elisions;
    w.reference_vblanks = g_runtime_vblank_count;
    w.reference = Clock::now();
  } else if (!w.fired) {
    // The mask lets every 1,048,576th counted poll through, so a hang is reported at the first
    // such poll after the limit has passed, not exactly at it.
    if ((++w.polls & 0xFFFFFu) == 0) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - w.reference).count();
      // The sign is tested first because a negative count would turn into a huge unsigned one.
      if (secs >= 0 && static_cast<uint64_t>(secs) >= w.seconds) {
        runtime_hang_dump("guest has not HALTed for several seconds — likely a busy-spin freeze (MC-HP-002 class)");
        w.fired = true;
      }
    }
  }
}

}  // namespace

namespace tessel::detail {

// Sets the bit but never clears it. Without it the fast path would skip the watchdog whenever no
// other condition is pending.
void poll_refresh_watchdog() {
  if (switches().watchdog.enabled) poll_set(kPollWatchdog);
}

bool presenting_enabled() { return switches().presenting; }

// Checks run in order and the first that wants a yield ends the poll. Bits whose condition has
// passed are cleared on the way, which lets later polls take the fast path again.
uint8_t should_yield_slow() {
  // Comes first because, while interrupt levels are being left, the interrupted code must not run
  // further.
  if ((g_runtime_poll_flags & kPollIrqLeave) != 0 && irq_leave_poll()) return 1;
  const uint32_t pc = g_cpu.R[15];
  const bool thumb = (g_cpu.cpsr & CPSR_T_BIT) != 0;
  if (pc < 0x4000u) {
    bios_latch_update(pc, thumb);
  } else {
    poll_clear(kPollBios);
  }
  // The hook is asked only while the marker is 0, and gets the PC without bit 0 plus the
  // instruction set as a separate argument.
  if (g_runtime_force_interp_hook != nullptr && g_runtime_force_interp_marker == 0 &&
      g_runtime_force_interp_hook(pc & ~1u, thumb ? 1u : 0u)) {
    return 1;
  }
  if (g_runtime_stop_requested) return 1;
  const bool halted = cpu_halted();
  // Keeps the bit in step with the CPU, so polls stay on this path for as long as it is halted.
  if (halted) {
    poll_set(kPollHalted);
  } else {
    poll_clear(kPollHalted);
  }
  if (g_runtime_poll_flags & kPollVblank) {
    const int decision = present_decision();
    // The bit drops only once the vblank is marked presented. In an interrupt or outside User and
    // System mode no decision is made, so it stays set and a later poll asks again.
    if (g_runtime_last_presented_vblank == g_runtime_vblank_count) poll_clear(kPollVblank);
    if (decision >= 0) return static_cast<uint8_t>(decision);
  }
  if (switches().watchdog.enabled) watchdog_check(halted);
  // A break PC is the debugged session's: a state on trial runs past it.
  const uint32_t break_pc = g_runtime_trial == 0 ? break_pc_now() : 0;
  // Zero means no break PC. The comparison is exact, with no masking of bit 0.
  if (break_pc != 0 && break_pc == pc) {
    const char* path = std::getenv("TESSEL_BREAK_FP");
    if (path != nullptr && *path != '\0') {
      const uint32_t records = runtime_insn_fp_save(path);
      std::fprintf(stderr, "runtime_break: pc=0x%08X — instruction ring dumped to %s (%u records)\n", pc, path,
                   records);
    }
    return 1;
  }
  return halted ? 1 : 0;
}

}  // namespace tessel::detail

extern "C" {

uint32_t g_runtime_poll_flags = 0;
uint8_t g_runtime_stop_requested = 0;
uint8_t g_runtime_deferred_unwind = 0;
uint8_t g_runtime_in_present_callback = 0;
uintptr_t g_runtime_host_stack_mark = 0;
uint32_t g_runtime_break_pc = 0;
TESSEL_STATE(g_runtime_poll_flags);
TESSEL_STATE(g_runtime_stop_requested);
TESSEL_STATE(g_runtime_deferred_unwind);
TESSEL_STATE(g_runtime_in_present_callback);
TESSEL_STATE_POINTERS(g_runtime_host_stack_mark);
TESSEL_STATE(g_runtime_break_pc);

uint8_t runtime_should_yield(void) {
  // The break PC and the interpreter hook have no poll bit of their own, so they are tested here
  // beside the flags; otherwise they would go unnoticed while no bit is set.
  if (__builtin_expect((g_runtime_poll_flags | break_pc_now()) == 0 &&
                           g_runtime_force_interp_hook == nullptr,
                       1)) {
    return 0;
  }
  return tessel::detail::should_yield_slow();
}

bool runtime_should_yield_bool(void) { return runtime_should_yield() != 0; }

// A stop or unwind asked for under the previous callback must not end the new one's run, so both
// are dropped.
void runtime_set_present_callback(std::function<bool()> callback) {
  g_runtime_present_callback.set(std::move(callback));
  g_runtime_stop_requested = 0;
  g_runtime_deferred_unwind = 0;
  tessel::detail::poll_clear(tessel::detail::kPollStop);
}

// Stores the address of a local in this function's own frame, which lies close to the caller's.
// present_decision measures stack use from there.
void runtime_mark_host_stack(void) {
  volatile char here = 0;
  g_runtime_host_stack_mark = reinterpret_cast<uintptr_t>(&here);
}

// Outside the present callback the request is ignored.
void runtime_request_present_unwind(void) {
  if (g_runtime_in_present_callback) g_runtime_deferred_unwind = 1;
}

size_t runtime_present_stack_budget(void) { return switches().stack_budget; }
uint32_t runtime_present_call_depth_limit(void) { return switches().depth_limit; }

}  // extern "C"
