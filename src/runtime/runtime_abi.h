/* The flat C interface that generated code, overlays, the interpreter
   bridges and host hooks call. Compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_RUNTIME_ABI_H
#define TESSEL_RUNTIME_RUNTIME_ABI_H

#include <stdint.h>

#include "machine/runtime_waits.h"
#include "runtime/bus_view.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch_site.h"
#include "runtime/native_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared globals ---- */
extern uint32_t g_runtime_resume_pc;
extern __thread uint32_t g_runtime_native_ram_base;
extern __thread NativeDispatchEntry g_runtime_dispatch_scratch;
extern RuntimeWaits g_runtime_waits;
extern uint64_t g_runtime_cycles;
extern uint64_t g_runtime_vblank_count;
extern void (*g_runtime_fn_entry_hook)(uint32_t entry_pc);

/* Host view of guest bytes (read-only), or null where none exists. */
typedef const uint8_t* (*RuntimeMemoryViewFn)(uint32_t addr, uint32_t size);
extern RuntimeMemoryViewFn g_runtime_memory_view;
extern void (*g_runtime_pc_hook)(uint32_t pc, uint32_t thumb);
extern uint32_t g_runtime_pc_hook_list[4];
extern uint32_t g_runtime_pc_hook_count;
extern int (*g_runtime_swi_hle_hook)(uint32_t number);

extern uint32_t g_runtime_irq_depth;
extern uint32_t g_runtime_irq_return_marker;
extern uint64_t g_runtime_irq_entries;
extern uint64_t g_runtime_irq_max_depth;
extern uint32_t g_runtime_irq_from_halt;

/* Nonzero: every guest instruction runs through runtime_force_interpret_step. */
extern int g_force_interp_all;
/* Set by the force-interpret step around its own yield poll. */
extern uint32_t g_runtime_force_interp_marker;
extern const char* g_runtime_cycle_probe_source;
extern uint32_t g_runtime_break_pc;
extern uint32_t g_runtime_probe_mode;
extern uint64_t g_runtime_probe_cycles;

/* ---- Dispatch ---- */
void runtime_dispatch(uint32_t target);
void runtime_dispatch_with_exchange(uint32_t target);
/* runtime_dispatch(_with_exchange) that also fills the site on a cartridge-table hit. */
void runtime_dispatch_site(RuntimeDispatchSite* site, uint32_t target);
void runtime_dispatch_site_with_exchange(RuntimeDispatchSite* site, uint32_t target);
const NativeDispatchEntry* runtime_dispatch_lookup(uint32_t target);
const NativeDispatchEntry* runtime_dispatch_table_find(const NativeDispatchEntry* table,
                                                       uint32_t count, uint32_t pc,
                                                       uint8_t thumb);
const NativeRamKey* runtime_native_ram_lookup(uint32_t pc, uint8_t thumb, uint32_t* base);
uint32_t runtime_has_native_entry(uint32_t pc, uint32_t thumb);
uint32_t runtime_native_ram_instruction_matches(uint32_t addr, uint32_t expected, uint32_t size);
uint32_t runtime_native_ram_instruction_matches_masked(uint32_t addr, uint32_t expected,
                                                       uint32_t size, uint32_t mask);
uint32_t runtime_native_arm_immediate(uint32_t addr);
void runtime_mp2k_pc_hook(uint32_t pc, uint32_t thumb);

/* ---- Call-return stack ---- */
void runtime_call_push_return(uint32_t ret);
uint32_t runtime_call_should_return(uint32_t pc);
void runtime_call_cancel_return(uint32_t ret);
const uint32_t* runtime_call_return_stack(void);
uint32_t runtime_call_return_depth(void);
uint32_t runtime_call_return_floor(void);
void runtime_call_return_restore(const uint32_t* src, uint32_t n);
void runtime_arm_begin(void);
void runtime_arm_end(void);

/* ---- Memory and cycles ---- */
uint32_t bus_read_u8(uint32_t addr);
uint32_t bus_read_u16(uint32_t addr);
uint32_t bus_read_u32(uint32_t addr);
void bus_write_u8(uint32_t addr, uint8_t value);
void bus_write_u16(uint32_t addr, uint16_t value);
void bus_write_u32(uint32_t addr, uint32_t value);
/* Parenthesised names: generated.h may define function-like macros of them. */
uint32_t (runtime_mem_cycles)(uint32_t addr, uint32_t size, uint32_t seq);
uint32_t (runtime_mul_cycles)(uint32_t rs, uint32_t is_signed, uint32_t extra);
uint32_t runtime_prefetch_adjust_slow(uint32_t cycles, uint32_t pc, uint32_t thumb);
void (runtime_tick)(uint32_t cycles);
/* The rest of a tick whose cycles are already counted: device events, stolen
   DMA cycles, a pending IRQ (the inline tick of generated.h calls it). */
void runtime_tick_events(void);
/* Whether a requested interrupt acts now: IME and the CPSR let it through, or
   the CPU is halted (generated.h's fast-run test). */
uint32_t runtime_irq_open(void);
void runtime_io_write_resync(void);
void runtime_cycle_probe(const char* name, uint32_t n);

/* State the inline tick of generated.h reads: nonzero gate = out of line; the
   attached bus's IE/IF bytes (I/O 0x200-0x203) and stolen DMA cycles. */
extern uint32_t g_runtime_tick_gate;
extern const uint8_t* g_runtime_tick_irq_regs;
extern const uint32_t* g_runtime_tick_dma_cycles;
extern uint64_t g_runtime_pending_cycles;
extern int64_t g_runtime_event_countdown;
/* The attached bus's wait-table pointer (inline runtime_mem_cycles); it
   points at null without a bus. */
extern RuntimeWaits* const* g_runtime_bus_waits;
/* The attached bus's work RAM, cartridge image and access state (inline bus_read_* and bus_write_*). */
extern RuntimeBusView g_runtime_bus_view;

/* ---- Yield ---- */
/* Nonzero: the poll has work beyond its fast path. */
extern uint32_t g_runtime_poll_flags;
uint8_t (runtime_should_yield)(void);

/* ---- Interrupts, SWIs, exception return ---- */
void runtime_irq(uint32_t ret);
uint8_t runtime_swi_enter(uint32_t imm);
void runtime_tail_swi(uint32_t imm);
void runtime_exception_return(uint32_t pc);
uint32_t runtime_exception_return_refill(uint32_t pc);
void runtime_note_exception_return(uint32_t mode_left);
uint8_t runtime_swi_ledger_pop(uint32_t pc, uint32_t* out);

/* ---- Idle-loop elision ---- */
void runtime_idle_backedge(uint32_t site);

/* ---- Named guest hooks ---- */
typedef int (*GbaModHookFn)(uint32_t pc, uint32_t thumb, CpuState* cpu);
int gba_mod_register_hook(const char* name, uint32_t pc, uint32_t mode, GbaModHookFn callback);
int gba_mod_enable_hook(const char* name, int enable);
uint32_t gba_mod_function_entry(uint32_t pc, uint32_t thumb, CpuState* cpu);

/* ---- Provided by the self-heal path (the runtime carries fallbacks) ---- */
void runtime_dispatch_miss(uint32_t target);
void runtime_force_interpret_step(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
