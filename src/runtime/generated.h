/* Included by every generated unit and run-time overlay: the runtime
   interface generated code may use, its macros and inline helpers.
   Compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_GENERATED_H
#define TESSEL_RUNTIME_GENERATED_H

#include <stdint.h>

#include "machine/runtime_waits.h"
#include "runtime/cpu_state.h"
#include "runtime/native_tables.h"
#include "runtime/runtime_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#define TESSEL_TAIL_DISPATCH(pc) \
  do {                           \
    runtime_dispatch(pc);        \
    return;                      \
  } while (0)
#define TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v) \
  do {                                        \
    runtime_dispatch_with_exchange(v);        \
    return;                                   \
  } while (0)
#define TESSEL_TAIL_CALL(fn) \
  do {                       \
    fn();                    \
    return;                  \
  } while (0)
#define TESSEL_TAIL_SWI(imm) \
  do {                       \
    runtime_tail_swi(imm);   \
    return;                  \
  } while (0)

static inline uint32_t cpsr_c(void) { return (g_cpu.cpsr >> 29) & 1u; }

/* Pipeline refill after a jump to pc: both fetches of the entered state. */
static inline uint32_t runtime_refill_cycles(uint32_t pc, uint32_t thumb) {
  if (pc > 0x0FFFFFFFu) return 0u;
  const uint32_t r = pc >> 24;
  return thumb ? (uint32_t)g_runtime_waits.n16[r] + (uint32_t)g_runtime_waits.s16[r]
               : (uint32_t)g_runtime_waits.n32[r] + (uint32_t)g_runtime_waits.s32[r];
}

/* Game-pak prefetch correction of a data access; only accesses below the
   cartridge space let the buffer run on. */
static inline uint32_t runtime_prefetch_adjust(uint32_t cycles, uint32_t addr, uint32_t pc,
                                               uint32_t thumb) {
  if (g_runtime_waits.prefetch_enabled != 0u && addr < 0x08000000u) {
    return runtime_prefetch_adjust_slow(cycles, pc, thumb);
  }
  return 0u;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
