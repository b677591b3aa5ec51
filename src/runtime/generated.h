/* Included by every generated unit and run-time overlay: the runtime
   interface generated code may use, its macros and inline helpers.
   Compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_GENERATED_H
#define TESSEL_RUNTIME_GENERATED_H

#include <stdbool.h>
#include <stdint.h>

#include "base/state_entry.h"
#include "machine/runtime_waits.h"
#include "runtime/bus_view.h"
#include "runtime/call_return_stack.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch_site.h"
#include "runtime/native_tables.h"
#include "runtime/runtime_trace.h"

/* A test shim in front of the frame's calls turns their inline fast paths off. */
#if defined(runtime_tick) || defined(runtime_should_yield) || defined(runtime_insn_fp)
#define TESSEL_FRAME_SHIMMED 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Generated units link into the same executable or library as the runtime:
   its symbols are hidden there, and hidden declarations reach them without
   the GOT. tcc builds and builds that define TESSEL_OUT_OF_LINE_RUNTIME (code
   loaded apart from the runtime) keep default visibility and plain calls. */
#if !defined(__TINYC__) && !defined(TESSEL_OUT_OF_LINE_RUNTIME)
#define TESSEL_GENERATED_INLINE 1
#pragma GCC visibility push(hidden)
#endif

extern CpuState g_cpu;
extern int g_runtime_trace_enabled;
extern int g_runtime_insn_trace;
void runtime_insn_fp(void);
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux);

/* CPSR_T_BIT, CPSR_Z_BIT and CPSR_N_BIT come from cpu_state.h;
   RUNTIME_TRACE_MEM_WRITE (4) and RUNTIME_TRACE_BRANCH (5) from runtime_trace.h. */

extern uint32_t g_runtime_resume_pc;
extern void (*g_runtime_fn_entry_hook)(uint32_t entry_pc);
extern RuntimeWaits g_runtime_waits;
#if !defined(__TINYC__)
/* Per thread; read only by RAM-resident functions (tcc has no thread-local
   storage, and no overlay needs it). */
extern __thread uint32_t g_runtime_native_ram_base;
#endif

uint8_t runtime_should_yield(void);
void runtime_tick(uint32_t cycles);
uint32_t runtime_mem_cycles(uint32_t addr, uint32_t size, uint32_t seq);
uint32_t runtime_mul_cycles(uint32_t rs, uint32_t is_signed, uint32_t extra);
uint32_t runtime_prefetch_adjust_slow(uint32_t cycles, uint32_t pc, uint32_t thumb);

uint32_t bus_read_u8(uint32_t addr);
uint32_t bus_read_u16(uint32_t addr);
uint32_t bus_read_u32(uint32_t addr);
void bus_write_u8(uint32_t addr, uint8_t value);
void bus_write_u16(uint32_t addr, uint16_t value);
void bus_write_u32(uint32_t addr, uint32_t value);

void runtime_dispatch(uint32_t target);
void runtime_dispatch_with_exchange(uint32_t target);
void runtime_dispatch_site(RuntimeDispatchSite* site, uint32_t target);
void runtime_dispatch_site_with_exchange(RuntimeDispatchSite* site, uint32_t target);
void runtime_call_push_return(uint32_t ret);
uint32_t runtime_call_should_return(uint32_t pc);
void runtime_call_cancel_return(uint32_t ret);
void runtime_idle_backedge(uint32_t site);
void runtime_tail_swi(uint32_t imm);
void runtime_exception_return(uint32_t pc);
uint32_t runtime_exception_return_refill(uint32_t pc);

typedef int (*GbaModHookFn)(uint32_t pc, uint32_t thumb, CpuState* cpu);
uint32_t gba_mod_function_entry(uint32_t pc, uint32_t thumb, CpuState* cpu);

uint32_t runtime_native_ram_instruction_matches(uint32_t addr, uint32_t expected, uint32_t size);
uint32_t runtime_native_ram_instruction_matches_masked(uint32_t addr, uint32_t expected,
                                                       uint32_t size, uint32_t mask);
uint32_t runtime_native_arm_immediate(uint32_t addr);

#ifdef TESSEL_GENERATED_INLINE
extern uint32_t g_runtime_probe_mode;
/* runtime_prefetch_adjust_slow inline: RuntimeWaits::prefetch_cycles on the
   runtime's record, less the access's cycles; probe mode keeps the call. */
static inline uint32_t runtime_inline_prefetch_adjust(uint32_t c, uint32_t pc, uint32_t thumb) {
  if (g_runtime_probe_mode != 0u) return runtime_prefetch_adjust_slow(c, pc, thumb);
  RuntimeWaits* w = &g_runtime_waits;
  const uint32_t r = pc >> 24;
  if (r < 0x8u || r > 0xDu || w->prefetch_enabled == 0u) return 0u;
  const uint32_t d = w->s16[r];
  const uint32_t f = pc + (thumb != 0u ? 4u : 8u);
  const uint32_t diff = w->prefetch_head - f;
  uint32_t buffered = 0u, capacity = 8u;
  if (diff < 16u) {
    buffered = diff / 2u;
    capacity = 8u - buffered;
  }
  uint32_t count = 1u, t = d + 1u;
  while (t < c && count < capacity) {
    t += d;
    ++count;
  }
  w->prefetch_head = f - 2u + 2u * (count + buffered);
  const uint32_t longest = c > t ? c : t;
  return longest - t + (uint32_t)w->s16[r] - (uint32_t)w->n16[r] - c;
}
#define TS_PREFETCH_SLOW(cycles, pc, thumb) runtime_inline_prefetch_adjust(cycles, pc, thumb)

/* A site's last prefetch correction. With the probe mode off, the correction
   and the head it leaves follow from the access's cycles, the head it finds,
   the instruction and the fetch waits of its region alone; an access of a site
   (its instruction fixed) that finds the cycles, head and waits of the last
   again takes that result. key is 0 while the site has none. */
typedef struct RuntimePrefetchMemo {
  uint64_t key; /* cycles | s16 << 32 | n16 << 40 | 1 << 48 */
  uint32_t head;
  uint32_t head_out;
  uint32_t adjust;
} RuntimePrefetchMemo;
static __attribute__((noinline, unused)) uint32_t runtime_prefetch_memo_fill(RuntimePrefetchMemo* m, uint64_t key,
                                                                             uint32_t c, uint32_t pc,
                                                                             uint32_t thumb) {
  const uint32_t head = g_runtime_waits.prefetch_head;
  const uint32_t v = runtime_inline_prefetch_adjust(c, pc, thumb);
  m->key = key;
  m->head = head;
  m->head_out = g_runtime_waits.prefetch_head;
  m->adjust = v;
  return v;
}
static inline uint32_t runtime_prefetch_memo(RuntimePrefetchMemo* m, uint32_t c, uint32_t pc, uint32_t thumb) {
  RuntimeWaits* w = &g_runtime_waits;
  const uint32_t r = pc >> 24;
  if (g_runtime_probe_mode != 0u || r < 0x8u || r > 0xDu) return runtime_inline_prefetch_adjust(c, pc, thumb);
  const uint64_t key = (uint64_t)c | (uint64_t)w->s16[r] << 32 | (uint64_t)w->n16[r] << 40 | (uint64_t)1 << 48;
  if (__builtin_expect(m->key == key && m->head == w->prefetch_head, 1)) {
    w->prefetch_head = m->head_out;
    return m->adjust;
  }
  return runtime_prefetch_memo_fill(m, key, c, pc, thumb);
}
/* The correction in a looping fast copy, remembered in a local of the copy (m)
   from the site's last turn: the probe mode is off there and the wait states
   hold while the loop turns, so the cycles and head alone decide it. key is the
   cycles + 1, 0 before the first turn. */
#define TS_TURN_MEMO(m) RuntimePrefetchMemo m = {0u, 0u, 0u, 0u}
/* Forgets what the memo remembers (a device stop may have changed the wait states). */
#define TS_TURN_MEMO_RESET(m) ((m).key = 0u)
static inline uint32_t runtime_turn_prefetch(RuntimePrefetchMemo* m, uint32_t c, uint32_t pc, uint32_t thumb) {
  RuntimeWaits* w = &g_runtime_waits;
  const uint64_t key = (uint64_t)c + 1u;
  if (__builtin_expect(m->key == key && m->head == w->prefetch_head, 1)) {
    w->prefetch_head = m->head_out;
    return m->adjust;
  }
  m->key = key;
  m->head = w->prefetch_head;
  m->adjust = runtime_inline_prefetch_adjust(c, pc, thumb);
  m->head_out = w->prefetch_head;
  return m->adjust;
}
#define TS_PREFETCH_TURN(cyc, cycles, addr, pc, thumb, m)                             \
  do {                                                                               \
    if (TS_PREFETCH_APPLIES(addr)) (cyc) += runtime_turn_prefetch(&(m), cycles, pc, thumb); \
  } while (0)
/* TS_PREFETCH with a memo per site where the instruction is known when compiling. */
#define TS_PREFETCH(cyc, cycles, addr, pc, thumb)                                    \
  do {                                                                               \
    if (TS_PREFETCH_APPLIES(addr)) {                                                 \
      if (__builtin_constant_p(pc) && __builtin_constant_p(thumb)) {                 \
        static RuntimePrefetchMemo tessel_pm_;                                       \
        TESSEL_STATE_C(tessel_pm_, 0);                                               \
        (cyc) += runtime_prefetch_memo(&tessel_pm_, cycles, pc, thumb);              \
      } else {                                                                       \
        (cyc) += TS_PREFETCH_SLOW(cycles, pc, thumb);                                \
      }                                                                              \
    }                                                                                \
  } while (0)
#endif

#include "runtime/generated_tail.h"

/* Generated cartridge and BIOS functions poll where the poll can find
   something: at their entry and resumption, after inner branches, and after a
   tick that is not plain (an event fell in it, or a poll, trace, break or forced
   interpretation is pending), which is every instruction start the runtime can
   have changed something at. TS_STEP closes such an instruction: the next PC,
   then the tick and that poll; a yield returns to the caller, which resumes at
   the next PC. */
#define TS_STEP(pc, cycles)                       \
  do {                                            \
    g_cpu.R[15] = (pc);                           \
    if (runtime_tick_poll(cycles)) return;        \
  } while (0)
#define TS_POLL()                                 \
  do {                                            \
    if (runtime_should_yield()) return;           \
    if (g_runtime_insn_trace) runtime_insn_fp();  \
  } while (0)
/* After a call came back: TS_STEP with no cycles left to tick. */
#define TS_CALLED(pc)                             \
  do {                                            \
    g_cpu.R[15] = (pc);                           \
    TS_POLL();                                    \
  } while (0)
/* The same at the start of a run: its fast copy (fast) when the copy's test holds,
   which covers the poll, as a function entry takes it. */
#define TS_CALLED_INTO(pc, bound, fast)           \
  do {                                            \
    g_cpu.R[15] = (pc);                           \
    if (TS_ENTRY_FAST(bound)) goto fast;          \
    TS_POLL();                                    \
  } while (0)

/* A loop back-edge that may be idle; the call only when idle elision is on. */
#ifdef TESSEL_GENERATED_INLINE
extern uint8_t g_runtime_idle_elision;
#define TS_IDLE(site)                                      \
  do {                                                     \
    if (g_runtime_idle_elision) runtime_idle_backedge(site); \
  } while (0)
#else
#define TS_IDLE(site) runtime_idle_backedge(site)
#endif

/* The out-of-line part of runtime_tick_poll, one copy per unit. */
static __attribute__((noinline, unused)) uint8_t runtime_tick_poll_slow(uint32_t n) {
  runtime_tick(n);
  if (runtime_should_yield()) return 1u;
  if (g_runtime_insn_trace) runtime_insn_fp();
  return 0u;
}

/* A run of straight-line instructions (no bus access, runtime call or PC
   write; a B may close it) is lowered twice. Its fast copy runs when
   runtime_run_fast of the run's cycle bound holds (no poll, trace or pending
   device work, and the next device event beyond the bound): nothing but the
   effects, so values stay in host registers, and one tick of the summed
   cycles where the run leaves: TS_RUN_END continuing in the function,
   TS_RUN_LEAVE before a tail call, TS_RUN_IDLE at a loop back-edge that may be
   idle, TS_RUN_AGAIN(_IDLE) at a back-edge to the run's own start, TS_RUN_ENTER
   before a jump to an entry of the same host function that opens a fast run. Otherwise,
   and when resumed inside the run, its per-instruction copy ticks and polls
   each instruction through the unit's out-of-line copy (TS_RUN_STEP).
   Lock-step builds define TESSEL_TRACE_AT_RUNS: a fast run's cycles then go
   to runtime_tick as one tick, and the trace sees the instruction after it. */
#define TS_RUN_STEP(pc, cycles)                               \
  do {                                                        \
    g_cpu.R[15] = (pc);                                       \
    if (runtime_tick_poll_call(cycles)) return;               \
  } while (0)
#if defined(TESSEL_TRACE_AT_RUNS) || !defined(TESSEL_GENERATED_INLINE)
#define TS_RUN_END(cycles)                                    \
  do {                                                        \
    if (runtime_tick_poll_slow(cycles)) return;               \
  } while (0)
#define TS_RUN_LEAVE(cycles) runtime_tick(cycles)
#define TS_RUN_HANDOFF(cycles) TS_RUN_END(cycles)
#define TS_RUN_CARRIED(cycles) 0u
#define TS_RUN_IDLE(cycles, site) \
  do {                            \
    runtime_tick(cycles);         \
    TS_IDLE(site);                \
    TS_POLL();                    \
  } while (0)
#define TS_RUN_AGAIN(cycles, bound, fast, full, store) \
  do {                                                 \
    (void)(bound);                                     \
    store;                                             \
    TS_RUN_END(cycles);                                \
    if (0) goto fast;                                  \
    goto full;                                         \
  } while (0)
#define TS_RUN_IDLE_BOUND(bound) ((int64_t)(bound))
#define TS_RUN_LIMIT(bound) ((int64_t)(bound))
#define TS_RUN_AGAIN_IDLE(cycles, site, bound, fast, full, store) \
  do {                                                            \
    (void)(bound);                                                \
    store;                                                        \
    TS_RUN_IDLE(cycles, site);                                    \
    if (0) goto fast;                                             \
    goto full;                                                    \
  } while (0)
#define TS_RUN_AGAIN_SPLIT(cycles, bound, fast, part, full, settle, store) \
  do {                                                                     \
    settle;                                                                \
    if (0) goto part;                                                      \
    TS_RUN_AGAIN(cycles, bound, fast, full, store);                        \
  } while (0)
#define TS_RUN_AGAIN_IDLE_SPLIT(cycles, site, bound, fast, part, full, settle, store) \
  do {                                                                               \
    settle;                                                                          \
    if (0) goto part;                                                                \
    TS_RUN_AGAIN_IDLE(cycles, site, bound, fast, full, store);                       \
  } while (0)
#define TS_RUN_ENTER(bound, fast) \
  do {                            \
    if (0) goto fast;             \
  } while (0)
#else
#define TS_RUN_END(cycles) runtime_run_tick(cycles)
#define TS_RUN_LEAVE(cycles) runtime_run_tick(cycles)
/* A run closed by a leaving transfer copied into its fast copy: TS_RUN_HANDOFF where
   the run ends, and the transfer's tick adds TS_RUN_CARRIED, the run's cycles (the
   lock-step form ticks them where the run ends, as TS_RUN_END). */
#define TS_RUN_HANDOFF(cycles) ((void)0)
#define TS_RUN_CARRIED(cycles) (cycles)
/* No event fell in the run: the poll after the back-edge finds nothing,
   unless idle elision moved time. */
#define TS_RUN_IDLE(cycles, site)           \
  do {                                      \
    runtime_run_tick(cycles);               \
    if (g_runtime_idle_elision) {           \
      runtime_idle_backedge(site);          \
      TS_POLL();                            \
    }                                       \
  } while (0)
/* A fast run branching back to its own start: nothing it did can have set a
   poll, trace or device condition, so only the countdown is tested again, as the
   turns' cycles against lim, TS_RUN_LIMIT of the bound where the copy was entered
   (nothing ticks in the copy). The turns' cycles (cycles, which the copy carries
   from turn to turn; less than the countdown, which fits 32 bits) and its state
   (store: its flags) go back to the runtime and the CPU state only where the loop
   leaves the copy. */
#define TS_RUN_LIMIT(bound) (g_runtime_event_countdown - (int64_t)(bound))
#define TS_RUN_AGAIN(cycles, lim, fast, full, store)  \
  do {                                                \
    if ((int64_t)(cycles) < (lim)) goto fast;         \
    runtime_run_tick(cycles);                         \
    store;                                            \
    goto full;                                        \
  } while (0)
/* A back-edge that may be idle tests the countdown against the bound
   TS_RUN_IDLE_BOUND makes where the copy is entered: past any countdown while
   idle elision is on (which nothing in the copy changes), so one test per turn
   sends the loop to the idle check. */
#define TS_RUN_IDLE_BOUND(bound) (g_runtime_idle_elision != 0u ? INT64_MAX : (int64_t)(bound))
#define TS_RUN_AGAIN_IDLE(cycles, site, lim, fast, full, store)      \
  do {                                                               \
    if ((int64_t)(cycles) < (lim)) goto fast;                        \
    runtime_run_tick(cycles);                                        \
    store;                                                           \
    if (g_runtime_idle_elision) {                                    \
      runtime_idle_backedge(site);                                   \
      TS_POLL();                                                     \
    }                                                                \
    goto full;                                                       \
  } while (0)
/* The same back-edges of a loop whose turn also has a copy that sees where a device
   stop falls (part): the turn the countdown no longer covers whole goes there, with
   its cycles still in cycles and its flags in the locals (settle makes them first).
   With idle elision on, the back-edge takes the idle check as TS_RUN_AGAIN_IDLE. */
#define TS_RUN_AGAIN_SPLIT(cycles, lim, fast, part, full, settle, store) \
  do {                                                                   \
    if ((int64_t)(cycles) < (lim)) goto fast;                            \
    settle;                                                              \
    goto part;                                                           \
  } while (0)
#define TS_RUN_AGAIN_IDLE_SPLIT(cycles, site, lim, fast, part, full, settle, store) \
  do {                                                                             \
    if ((int64_t)(cycles) < (lim)) goto fast;                                      \
    settle;                                                                        \
    if (g_runtime_idle_elision == 0u) goto part;                             \
    runtime_run_tick(cycles);                                                \
    store;                                                                   \
    runtime_idle_backedge(site);                                             \
    TS_POLL();                                                               \
    goto full;                                                               \
  } while (0)
/* A fast run leaving for an entry copied into the same host function, whose
   first run has a fast copy of its own: as at a back-edge, only the countdown
   and, as the entry calls it, the entry hook are tested again. */
#define TS_RUN_ENTER(bound, fast)                                                          \
  do {                                                                                     \
    if (g_runtime_fn_entry_hook == 0 && g_runtime_event_countdown > (int64_t)(bound)) goto fast; \
  } while (0)
#endif

/* An instruction of a turn's stop-seeing copy has ended with cycles not yet ticked:
   where they reach the device stop, the state goes back (store, with the next PC),
   the tick and poll come as the per-instruction copy's (a yield returns), and the
   turn goes on in that copy (full) unless the fast test holds again; then the copy
   reads its locals again (reload) and goes on. TS_RUN_STOP_BACK: the same at the
   back-edge, which goes on at the run's start as the per-instruction branch does. */
#define TS_RUN_STOP(cycles, full, store, reload)                                        \
  do {                                                                                \
    if (__builtin_expect(g_runtime_event_countdown - (int64_t)(cycles) <= 0, 0)) {     \
      store;                                                                          \
      if (runtime_tick_poll_call(cycles)) return;                                     \
      (cycles) = 0u;                                                                  \
      if (!runtime_run_fast(0u)) goto full;                                           \
      reload;                                                                         \
    }                                                                                 \
  } while (0)
#define TS_RUN_STOP_BACK(cycles, full, store, idle)                                     \
  do {                                                                                \
    if (__builtin_expect(g_runtime_event_countdown - (int64_t)(cycles) <= 0, 0)) {     \
      store;                                                                          \
      runtime_tick(cycles);                                                           \
      idle;                                                                           \
      TS_POLL();                                                                      \
      goto full;                                                                      \
    }                                                                                 \
  } while (0)

/* Inline fast paths of the per-instruction calls: the same tests and updates
   as the out-of-line functions, which they call only when there is work. A
   name some includer already redirects (a test shim) keeps its redirection. */
#ifdef TESSEL_GENERATED_INLINE

extern uint32_t g_runtime_poll_flags;
extern uint32_t g_runtime_break_pc;
extern bool (*g_runtime_force_interp_hook)(uint32_t pc, uint32_t thumb);
extern uint32_t g_runtime_probe_mode;
extern uint32_t g_runtime_tick_gate;
extern const uint8_t* g_runtime_tick_irq_regs;
extern const uint32_t* g_runtime_tick_dma_cycles;
extern uint64_t g_runtime_cycles;
extern uint64_t g_runtime_pending_cycles;
extern int64_t g_runtime_event_countdown;
void runtime_tick_events(void);

/* Whether a requested interrupt acts now: IME and the CPSR let it through, or
   the CPU is halted. A masked request acts only once an I/O write, a PSR
   write or an exception changes that. */
uint32_t runtime_irq_open(void);

/* IE AND IF of the attached bus (IE at byte 0, IF at byte 2, little-endian). */
static inline uint32_t runtime_irq_bits(void) {
  uint32_t w;
  __builtin_memcpy(&w, g_runtime_tick_irq_regs, sizeof w);
  return w & (w >> 16) & 0xFFFFu;
}

#ifndef runtime_should_yield
static inline uint8_t runtime_inline_should_yield(void) {
  if (__builtin_expect((g_runtime_poll_flags | __atomic_load_n(&g_runtime_break_pc, __ATOMIC_RELAXED)) == 0u &&
                           g_runtime_force_interp_hook == 0,
                       1)) {
    return 0u;
  }
  return runtime_should_yield();
}
#define runtime_should_yield() runtime_inline_should_yield()
#endif

#ifndef runtime_tick
static inline void runtime_inline_tick(uint32_t n) {
  if (__builtin_expect((g_runtime_tick_gate | g_runtime_probe_mode) == 0u && n != 0u, 1)) {
    g_runtime_pending_cycles += n;
    g_runtime_cycles += n;
    const int64_t countdown = g_runtime_event_countdown - n;
    g_runtime_event_countdown = countdown;
    const uint32_t ie_if = runtime_irq_bits();
    if (__builtin_expect(countdown <= 0 || *g_runtime_tick_dma_cycles != 0u || ie_if != 0u, 0)) {
      runtime_tick_events();
    }
    return;
  }
  runtime_tick(n);
}
#define runtime_tick(n) runtime_inline_tick(n)
#endif

/* What runtime_dispatch_lookup consults before the cartridge table. */
extern uint32_t g_runtime_pc_hook_list[4];
extern uint32_t g_runtime_pc_hook_count;
extern const NativeDispatchEntry* (*g_runtime_ram_dispatch_hook)(uint32_t pc, uint32_t thumb);
extern uint32_t g_runtime_native_ram_function_count;
extern uint32_t g_runtime_native_ram_key_count;
extern const NativeDispatchEntry* g_runtime_cart_dispatch_table;
extern uint32_t g_runtime_cart_dispatch_count;

/* Whether the PC hook list names pc; one copy per unit. */
static __attribute__((noinline, unused)) int runtime_dispatch_pc_hooked(uint32_t pc) {
  for (uint32_t i = 0; i < g_runtime_pc_hook_count && i < 4u; ++i) {
    if (g_runtime_pc_hook_list[i] == pc) return 1;
  }
  return 0;
}

/* The function a dispatch site's cache names for key (target PC | Thumb), or
   null: then the site takes the full dispatch. The cache stands for the
   lookup only while the lookup would reach the same cartridge table with
   nothing before it: no trace, no PC hook at the target, no forced
   interpretation hook, no native-RAM keys or functions, no RAM dispatch hook.
   A filled site's target lies past the BIOS (no BIOS table, no BIOS poll). */
static inline TS_ALWAYS_INLINE NativeHostFn runtime_dispatch_site_fn(const RuntimeDispatchSite* s, uint32_t key) {
  const uintptr_t busy =
      (uintptr_t)(s->key ^ key) | ((uintptr_t)s->table ^ (uintptr_t)g_runtime_cart_dispatch_table) |
      (uintptr_t)(s->count ^ g_runtime_cart_dispatch_count) | (uintptr_t)(uint32_t)g_runtime_trace_enabled |
      (uintptr_t)g_runtime_force_interp_hook | (uintptr_t)g_runtime_ram_dispatch_hook |
      (uintptr_t)(g_runtime_native_ram_key_count | g_runtime_native_ram_function_count);
  if (__builtin_expect(busy != 0u, 0)) return 0;
  if (__builtin_expect(g_runtime_pc_hook_count != 0u, 0) && runtime_dispatch_pc_hooked(key & ~1u)) return 0;
  return s->fn;
}

/* Whether a run of at most n cycles can take its fast copy: nothing to poll
   or trace, the plain tick path open, no stolen DMA cycles or interrupt that
   acts, and the event countdown past its end. Nothing in a fast copy writes
   I/O or a PSR, so a masked request stays masked through it. */
static inline int runtime_run_fast(uint32_t n) {
  const uint32_t ie_if = runtime_irq_bits();
  uint32_t busy = g_runtime_poll_flags | __atomic_load_n(&g_runtime_break_pc, __ATOMIC_RELAXED) |
                  g_runtime_tick_gate | g_runtime_probe_mode | *g_runtime_tick_dma_cycles |
                  (uint32_t)g_runtime_trace_enabled;
#ifndef TESSEL_TRACE_AT_RUNS
  busy |= (uint32_t)g_runtime_insn_trace;
#endif
  if (__builtin_expect(ie_if != 0u, 0)) busy |= runtime_irq_open();
  return busy == 0u && g_runtime_force_interp_hook == 0 && g_runtime_event_countdown > (int64_t)n;
}

/* runtime_tick followed by the poll of the instruction after it, when the
   tick is not plain; 1 when the guest yields there. */
#ifndef TESSEL_FRAME_SHIMMED
static inline uint8_t runtime_tick_poll(uint32_t n) {
  if (__builtin_expect((g_runtime_tick_gate | g_runtime_probe_mode | g_runtime_poll_flags |
                        __atomic_load_n(&g_runtime_break_pc, __ATOMIC_RELAXED) | (uint32_t)g_runtime_insn_trace) == 0u &&
                           g_runtime_force_interp_hook == 0 && n != 0u,
                       1)) {
    g_runtime_pending_cycles += n;
    g_runtime_cycles += n;
    const int64_t countdown = g_runtime_event_countdown - n;
    g_runtime_event_countdown = countdown;
    const uint32_t ie_if = runtime_irq_bits();
    if (__builtin_expect(countdown > 0 && *g_runtime_tick_dma_cycles == 0u && ie_if == 0u, 1)) return 0u;
    runtime_tick_events();
    if (runtime_should_yield()) return 1u;
    if (g_runtime_insn_trace) runtime_insn_fp();
    return 0u;
  }
  return runtime_tick_poll_slow(n);
}
#else
#define runtime_tick_poll(n) runtime_tick_poll_slow(n)
#endif

/* The call-return stack pushed and searched inline: a push that fits, and a
   return with no trace to record it, no interrupt levels being left and no
   BIOS frame to return into. Anything else takes the runtime's call. */
extern RuntimeCallStack g_runtime_call_stack;
extern bool g_runtime_irq_leaving;
#ifndef runtime_call_push_return
static inline void runtime_inline_call_push_return(uint32_t ret) {
  RuntimeCallStack* s = &g_runtime_call_stack;
  const uint32_t n = s->count;
  if (__builtin_expect(n < RUNTIME_CALL_STACK_CAPACITY && g_runtime_trace_enabled == 0, 1)) {
    s->entries[n] = ret & ~1u;
    s->count = n + 1u;
    return;
  }
  runtime_call_push_return(ret);
}
#define runtime_call_push_return(ret) runtime_inline_call_push_return(ret)
#endif
#ifndef runtime_call_should_return
static inline uint32_t runtime_inline_call_should_return(uint32_t pc) {
  const uint32_t p = pc & ~1u;
  if (__builtin_expect(p >= 0x4000u && !g_runtime_irq_leaving && g_runtime_trace_enabled == 0, 1)) {
    RuntimeCallStack* s = &g_runtime_call_stack;
    for (uint32_t i = s->count; i > s->floor; --i) {
      if (s->entries[i - 1u] == p) {
        s->count = i - 1u;
        if (s->low_water > i - 1u) s->low_water = i - 1u;
        return 1u;
      }
    }
    return 0u;
  }
  return runtime_call_should_return(pc);
}
#define runtime_call_should_return(pc) runtime_inline_call_should_return(pc)
#endif

/* The tick of a fast run: no event can fall inside it. */
static inline TS_ALWAYS_INLINE void runtime_run_tick(uint32_t n) {
  g_runtime_pending_cycles += n;
  g_runtime_cycles += n;
  g_runtime_event_countdown -= n;
}

/* The attached bus's wait-table pointer; it points at null without a bus. */
extern RuntimeWaits* const* g_runtime_bus_waits;

/* runtime_mem_cycles: GbaBus::mem_cycles of the attached bus, or 1 without one. */
#ifndef runtime_mem_cycles
static inline uint32_t runtime_inline_mem_cycles(uint32_t addr, uint32_t size, uint32_t seq) {
  const RuntimeWaits* w = *g_runtime_bus_waits;
  if (w == 0 || addr > 0x0FFFFFFFu) return 1u;
  const uint32_t r = addr >> 24;
  if (r >= 0xEu) return (uint32_t)w->n16[r] + 1u;
  if ((uint8_t)size == 4u) return (uint32_t)(seq != 0u ? w->s32[r] : w->n32[r]) + 1u;
  return (uint32_t)(seq != 0u ? w->s16[r] : w->n16[r]) + 1u;
}
#define runtime_mem_cycles(addr, size, seq) runtime_inline_mem_cycles(addr, size, seq)
#endif

extern RuntimeBusView g_runtime_bus_view;
extern uint64_t g_runtime_side_effect_count;

/* Host address of w bytes of work RAM at addr, or null. */
static inline uint8_t* runtime_inline_ram(uint32_t addr, uint32_t w) {
  const uint32_t r = addr >> 24;
  if (r == 3u) {
    const uint32_t off = addr & 0x7FFFu;
    return off <= 0x8000u - w && g_runtime_bus_view.iwram != 0 ? g_runtime_bus_view.iwram + off : 0;
  }
  if (r == 2u) {
    const uint32_t off = addr & 0x3FFFFu;
    return off <= 0x40000u - w && g_runtime_bus_view.ewram != 0 ? g_runtime_bus_view.ewram + off : 0;
  }
  return 0;
}

/* Host address of a read without side effects: work RAM, or cartridge ROM
   outside the GPIO port's words (0xC0-0xCB), the page mapper's window while
   it is active, and the EEPROM's region 0x0D. Null otherwise: the runtime's
   bus path reads it. */
/* The cartridge part of that rule, for addr in regions 0x08-0x0C of an attached bus. */
static inline TS_ALWAYS_INLINE const uint8_t* runtime_inline_rom_at(uint32_t addr, uint32_t w) {
  const uint32_t off = addr & 0x1FFFFFFu;
  if (off < 0x2000u && (*g_runtime_bus_view.mapper_active != 0u || (off + w > 0xC0u && off < 0xCCu))) return 0;
  const uint8_t* rom = *g_runtime_bus_view.rom;
  return rom != 0 && (uint64_t)off + w <= *g_runtime_bus_view.rom_size ? rom + off : 0;
}
static inline const uint8_t* runtime_inline_read_at(uint32_t addr, uint32_t w) {
  const uint32_t r = addr >> 24;
  if (r == 3u || r == 2u) return runtime_inline_ram(addr, w);
  if (r >= 0x8u && r <= 0xCu) return g_runtime_bus_view.rom != 0 ? runtime_inline_rom_at(addr, w) : 0;
  return 0;
}

/* What bus_read_* records of the access: the reading instruction and state. */
static inline void runtime_set_read_state(uint32_t pc, uint32_t thumb) {
  *g_runtime_bus_view.bios_readable = pc < 0x4000u ? 1u : 0u;
  *g_runtime_bus_view.access_pc = pc;
  *g_runtime_bus_view.access_thumb = (uint8_t)thumb;
}
static inline void runtime_inline_read_state(void) {
  runtime_set_read_state(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0u ? 1u : 0u);
}

#define TS_INLINE_READ(name, w, type)                              \
  static inline uint32_t runtime_inline_##name(uint32_t addr) {    \
    const uint8_t* p = runtime_inline_read_at(addr, w);            \
    if (__builtin_expect(p != 0, 1)) {                             \
      type v;                                                      \
      runtime_inline_read_state();                                 \
      __builtin_memcpy(&v, p, w);                                  \
      return v;                                                    \
    }                                                              \
    return name(addr);                                             \
  }
#define TS_INLINE_WRITE(name, w, type)                                      \
  static inline void runtime_inline_##name(uint32_t addr, type value) {     \
    uint8_t* p = runtime_inline_ram(addr, w);                               \
    if (__builtin_expect(p != 0, 1)) {                                      \
      __builtin_memcpy(p, &value, w);                                       \
      ++g_runtime_side_effect_count;                                        \
      return;                                                               \
    }                                                                       \
    name(addr, value);                                                      \
  }
#ifndef bus_read_u8
TS_INLINE_READ(bus_read_u8, 1, uint8_t)
#define bus_read_u8(addr) runtime_inline_bus_read_u8(addr)
#endif
#ifndef bus_read_u16
TS_INLINE_READ(bus_read_u16, 2, uint16_t)
#define bus_read_u16(addr) runtime_inline_bus_read_u16(addr)
#endif
#ifndef bus_read_u32
TS_INLINE_READ(bus_read_u32, 4, uint32_t)
#define bus_read_u32(addr) runtime_inline_bus_read_u32(addr)
#endif
#ifndef bus_write_u8
TS_INLINE_WRITE(bus_write_u8, 1, uint8_t)
#define bus_write_u8(addr, value) runtime_inline_bus_write_u8(addr, value)
#endif
#ifndef bus_write_u16
TS_INLINE_WRITE(bus_write_u16, 2, uint16_t)
#define bus_write_u16(addr, value) runtime_inline_bus_write_u16(addr, value)
#endif
#ifndef bus_write_u32
TS_INLINE_WRITE(bus_write_u32, 4, uint32_t)
#define bus_write_u32(addr, value) runtime_inline_bus_write_u32(addr, value)
#endif
#undef TS_INLINE_READ
#undef TS_INLINE_WRITE

/* Accesses of a fast copy: the host address its check found. The state the
   last read leaves on the bus (its instruction; R15 is not kept up to date
   there) is set once where the copy is left. Lock-step builds make them
   through the recorded bus calls. A fast copy runs only with a bus attached
   (runtime_run_fast tests the tick gate), so the memory views are set and the
   bus's wait table is the runtime's record (the bus binds it on attach). */
static inline TS_ALWAYS_INLINE uint8_t* runtime_fast_nonnull(uint8_t* p) {
  if (p == 0) __builtin_unreachable();
  return p;
}
/* runtime_mem_cycles of a non-sequential access of w bytes in region r. */
static inline TS_ALWAYS_INLINE uint32_t runtime_fast_wait(uint32_t r, uint32_t w) {
  return (uint32_t)(w == 4u ? g_runtime_waits.n32[r] : g_runtime_waits.n16[r]) + 1u;
}
/* Host address of w bytes of work RAM at addr, or null; with mc, the cycles of the
   access go to *mc. */
static inline TS_ALWAYS_INLINE uint8_t* runtime_fast_ram_mc(uint32_t addr, uint32_t w, uint32_t* mc) {
  const uint32_t r = addr >> 24;
  if (__builtin_expect(r == 3u, 1)) {
    const uint32_t off = addr & 0x7FFFu;
    if (off > 0x8000u - w) return 0;
    if (mc != 0) *mc = runtime_fast_wait(3u, w);
    return runtime_fast_nonnull(g_runtime_bus_view.iwram + off);
  }
  if (r == 2u) {
    const uint32_t off = addr & 0x3FFFFu;
    if (off > 0x40000u - w) return 0;
    if (mc != 0) *mc = runtime_fast_wait(2u, w);
    return runtime_fast_nonnull(g_runtime_bus_view.ewram + off);
  }
  return 0;
}
#define runtime_fast_ram(addr, w) runtime_fast_ram_mc(addr, w, 0)
/* Host address of a read of w bytes at addr without side effects (as
   runtime_inline_read_at finds it), with its cycles in *mc, or null. */
static inline TS_ALWAYS_INLINE const uint8_t* runtime_fast_read_mc(uint32_t addr, uint32_t w, uint32_t* mc) {
  const uint32_t r = addr >> 24;
  if (__builtin_expect(r == 3u, 1)) return runtime_fast_ram_mc(addr, w, mc);
  if (r < 0x8u) return runtime_fast_ram_mc(addr, w, mc);
  if (r > 0xCu) return 0;
  const uint8_t* p = runtime_inline_rom_at(addr, w);
  if (p != 0) *mc = runtime_fast_wait(r, w);
  return p;
}
/* runtime_mem_cycles of k sequential words from addr, where the fast copy's check found
   work RAM. */
static inline TS_ALWAYS_INLINE uint32_t runtime_fast_block_cycles(uint32_t addr, uint32_t k) {
  const uint32_t r = addr >> 24;
  return (uint32_t)g_runtime_waits.n32[r] + 1u + (k - 1u) * ((uint32_t)g_runtime_waits.s32[r] + 1u);
}
#ifdef TESSEL_TRACE_AT_RUNS
#define runtime_fast_read_state(pc, thumb) ((void)0)
#define TS_FAST_LOAD(bits, type)                                                                   \
  static inline uint32_t runtime_fast_load##bits(const uint8_t* p, uint32_t addr, uint32_t pc,    \
                                                 uint32_t thumb) {                                 \
    (void)p;                                                                                       \
    (void)thumb;                                                                                   \
    g_cpu.R[15] = pc;                                                                              \
    return (uint32_t)(type)bus_read_u##bits(addr);                                                 \
  }
#define TS_FAST_STORE(bits, type)                                                                  \
  static inline void runtime_fast_store##bits(uint8_t* p, uint32_t addr, type value) {             \
    (void)p;                                                                                       \
    bus_write_u##bits(addr, value);                                                                \
  }
#define TS_FAST_STORES(n) ((void)0)
#else
#define runtime_fast_read_state(pc, thumb) runtime_set_read_state(pc, thumb)
#define TS_FAST_LOAD(bits, type)                                                                   \
  static inline uint32_t runtime_fast_load##bits(const uint8_t* p, uint32_t addr, uint32_t pc,    \
                                                 uint32_t thumb) {                                 \
    type v;                                                                                        \
    (void)addr;                                                                                    \
    (void)pc;                                                                                      \
    (void)thumb;                                                                                   \
    __builtin_memcpy(&v, p, sizeof v);                                                             \
    return v;                                                                                      \
  }
#define TS_FAST_STORE(bits, type)                                                                  \
  static inline void runtime_fast_store##bits(uint8_t* p, uint32_t addr, type value) {             \
    (void)addr;                                                                                    \
    __builtin_memcpy(p, &value, sizeof value);                                                     \
  }
/* The side effects of a fast copy's stores, counted where it is left. */
#define TS_FAST_STORES(n) (g_runtime_side_effect_count += (n))
#endif
TS_FAST_LOAD(8, uint8_t)
TS_FAST_LOAD(16, uint16_t)
TS_FAST_LOAD(32, uint32_t)
TS_FAST_STORE(8, uint8_t)
TS_FAST_STORE(16, uint16_t)
TS_FAST_STORE(32, uint32_t)
#undef TS_FAST_LOAD
#undef TS_FAST_STORE

/* runtime_mul_cycles: extra plus the significant bytes of rs. */
#ifndef runtime_mul_cycles
static inline uint32_t runtime_inline_mul_cycles(uint32_t rs, uint32_t is_signed, uint32_t extra) {
  /* Signed: high bytes equal to the sign bit count as insignificant, so fold them to zero. */
  const uint32_t x = is_signed != 0u ? rs ^ (uint32_t)((int32_t)rs >> 31) : rs;
  /* Bytes up to the highest set bit, at least one: (index of that bit + 8) / 8, the
     index written as 31 ^ clz, which the compiler takes as the bit-scan it is. */
  return (((uint32_t)(31 ^ __builtin_clz(x | 0xFFu)) + 8u) >> 3) + extra;
}
#define runtime_mul_cycles(rs, is_signed, extra) runtime_inline_mul_cycles(rs, is_signed, extra)
#endif

/* Condition test and flag setters: the rules of cpu_state.cpp, inline, on the
   status word in g_cpu (generated_tail.h holds them on a value). */
#ifndef arm_cond_passes
static inline TS_ALWAYS_INLINE uint32_t arm_inline_cond_passes(uint32_t cond) { return psr_cond(g_cpu.cpsr, cond); }
#define arm_cond_passes(cond) arm_inline_cond_passes(cond)
#endif

#ifndef arm_set_nz
static inline TS_ALWAYS_INLINE void arm_inline_set_nz(uint32_t result) { g_cpu.cpsr = psr_nz(g_cpu.cpsr, result); }
#define arm_set_nz(result) arm_inline_set_nz(result)
#endif

#ifndef arm_set_nzc_logic
static inline TS_ALWAYS_INLINE void arm_inline_set_nzc_logic(uint32_t result, uint32_t carry) {
  g_cpu.cpsr = psr_nzc_logic(g_cpu.cpsr, result, carry);
}
#define arm_set_nzc_logic(result, carry) arm_inline_set_nzc_logic(result, carry)
#endif

#ifndef arm_set_nzcv_add
static inline TS_ALWAYS_INLINE void arm_inline_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result) {
  g_cpu.cpsr = psr_nzcv_add(g_cpu.cpsr, a, b, result);
}
#define arm_set_nzcv_add(a, b, result) arm_inline_set_nzcv_add(a, b, result)
#endif

#ifndef arm_set_nzcv_adc
static inline TS_ALWAYS_INLINE void arm_inline_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  g_cpu.cpsr = psr_nzcv_adc(g_cpu.cpsr, a, b, carry_in, result);
}
#define arm_set_nzcv_adc(a, b, carry_in, result) arm_inline_set_nzcv_adc(a, b, carry_in, result)
#endif

#ifndef arm_set_nzcv_sub
static inline TS_ALWAYS_INLINE void arm_inline_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result) {
  g_cpu.cpsr = psr_nzcv_sub(g_cpu.cpsr, a, b, result);
}
#define arm_set_nzcv_sub(a, b, result) arm_inline_set_nzcv_sub(a, b, result)
#endif

#ifndef arm_set_nzcv_sbc
static inline TS_ALWAYS_INLINE void arm_inline_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  g_cpu.cpsr = psr_nzcv_sbc(g_cpu.cpsr, a, b, carry_in, result);
}
#define arm_set_nzcv_sbc(a, b, carry_in, result) arm_inline_set_nzcv_sbc(a, b, carry_in, result)
#endif

#pragma GCC visibility pop
#else
/* Code loaded apart from the runtime takes every run the per-instruction way. */
#define TS_TURN_MEMO(m) int m = 0
#define TS_TURN_MEMO_RESET(m) ((void)(m))
#define TS_PREFETCH_TURN(cyc, cycles, addr, pc, thumb, m) \
  do {                                                   \
    (void)(m);                                           \
    TS_PREFETCH(cyc, cycles, addr, pc, thumb);           \
  } while (0)
#define runtime_run_fast(n) 0
#define runtime_fast_read_mc(addr, w, mc) ((const uint8_t*)0)
#define runtime_fast_read_state(pc, thumb) ((void)0)
#define runtime_fast_ram_mc(addr, w, mc) ((uint8_t*)0)
#define runtime_fast_ram(addr, w) ((uint8_t*)0)
static inline uint32_t runtime_fast_block_cycles(uint32_t addr, uint32_t k) {
  uint32_t c = runtime_mem_cycles(addr, 4u, 0u);
  for (uint32_t i = 1u; i < k; ++i) c += runtime_mem_cycles(addr + 4u * i, 4u, 1u);
  return c;
}
#define runtime_fast_load8(p, addr, pc, thumb) bus_read_u8(addr)
#define runtime_fast_load16(p, addr, pc, thumb) bus_read_u16(addr)
#define runtime_fast_load32(p, addr, pc, thumb) bus_read_u32(addr)
#define runtime_fast_store8(p, addr, value) bus_write_u8(addr, value)
#define runtime_fast_store16(p, addr, value) bus_write_u16(addr, value)
#define runtime_fast_store32(p, addr, value) bus_write_u32(addr, value)
#define TS_FAST_STORES(n) ((void)0)
#define runtime_run_tick(n) runtime_tick(n)
#define runtime_tick_poll(n) runtime_tick_poll_slow(n)
#endif /* TESSEL_GENERATED_INLINE */

/* Whether a function entry that opens a fast run goes straight into its fast
   copy, skipping the entry poll: the run's test, which outside lock-step builds
   already holds no instruction trace; a lock-step build's test lets the trace
   through, so its entry also asks that no trace wants the entry instruction. */
#if defined(TESSEL_TRACE_AT_RUNS)
#define TS_ENTRY_FAST(n) (runtime_run_fast(n) && !g_runtime_insn_trace)
#else
#define TS_ENTRY_FAST(n) runtime_run_fast(n)
#endif

/* runtime_tick_poll out of line, one copy per unit: the per-instruction ticks of
   a run that cannot take its fast path. */
static __attribute__((noinline, unused)) uint8_t runtime_tick_poll_call(uint32_t n) { return runtime_tick_poll(n); }

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
