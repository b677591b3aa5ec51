/* Included by every run-time overlay instead of generated.h: the same names
   emitted bodies use, each reached through the table the runtime hands to
   overlay_init (g_ovl), since the host exports nothing. Compiles as C (tcc,
   gcc) and as C++ (g++ -x c++). */
#ifndef TESSEL_RUNTIME_OVERLAY_RUNTIME_ARM_H
#define TESSEL_RUNTIME_OVERLAY_RUNTIME_ARM_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "overlay_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const GbaOverlayCallbacks* g_ovl;

#ifdef __cplusplus
}
#endif

#ifndef RUNTIME_TRACE_MEM_WRITE
#define RUNTIME_TRACE_MEM_WRITE 4u
#endif
#ifndef RUNTIME_TRACE_BRANCH
#define RUNTIME_TRACE_BRANCH 5u
#endif

/* Data. An overlay is entered only at its entry: no resume PC ever reaches it,
   and it never runs from a RAM base. */
#define g_cpu (*g_ovl->cpu)
#define g_runtime_insn_trace (*g_ovl->insn_trace)
#define g_runtime_cycles (*g_ovl->cycles)
#define g_runtime_break_pc (*g_ovl->break_pc)
#define g_runtime_fn_entry_hook (*g_ovl->fn_entry_hook)
#define g_runtime_trace_enabled (*g_ovl->trace_enabled)
#define g_runtime_waits (*g_ovl->waits)
static uint32_t tessel_overlay_no_resume_pc = 0u;
#define g_runtime_resume_pc tessel_overlay_no_resume_pc
#define g_runtime_native_ram_base 0u

/* Memory. */
#define bus_read_u32(a) (g_ovl->bus_read_u32(a))
#define bus_read_u16(a) (g_ovl->bus_read_u16(a))
#define bus_read_u8(a) (g_ovl->bus_read_u8(a))
#define bus_write_u32(a, v) (g_ovl->bus_write_u32((a), (v)))
#define bus_write_u16(a, v) (g_ovl->bus_write_u16((a), (v)))
#define bus_write_u8(a, v) (g_ovl->bus_write_u8((a), (v)))

/* Flags and shifts. */
#define arm_cond_passes(c) (g_ovl->cond_passes(c))
#define arm_shift_lsl_carry(v, n, s) (g_ovl->shift_lsl_carry((v), (n), (s)))
#define arm_shift_lsr_carry(v, n, s) (g_ovl->shift_lsr_carry((v), (n), (s)))
#define arm_shift_asr_carry(v, n, s) (g_ovl->shift_asr_carry((v), (n), (s)))
#define arm_shift_ror_carry(v, n, s) (g_ovl->shift_ror_carry((v), (n), (s)))
#define arm_set_nz(r) (g_ovl->set_nz(r))
#define arm_set_nzc_logic(r, c) (g_ovl->set_nzc_logic((r), (c)))
#define arm_set_nzcv_add(a, b, r) (g_ovl->set_nzcv_add((a), (b), (r)))
#define arm_set_nzcv_adc(a, b, c, r) (g_ovl->set_nzcv_adc((a), (b), (c), (r)))
#define arm_set_nzcv_sub(a, b, r) (g_ovl->set_nzcv_sub((a), (b), (r)))
#define arm_set_nzcv_sbc(a, b, c, r) (g_ovl->set_nzcv_sbc((a), (b), (c), (r)))

/* Control transfer and time. */
#define runtime_dispatch(pc) (g_ovl->dispatch(pc))
#define runtime_dispatch_with_exchange(v) (g_ovl->dispatch_with_exchange(v))
#define runtime_call_push_return(r) (g_ovl->call_push_return(r))
#define runtime_call_should_return(pc) (g_ovl->call_should_return(pc))
#define runtime_call_cancel_return(r) (g_ovl->call_cancel_return(r))
#define runtime_tick(n) (g_ovl->tick(n))
#define runtime_should_yield() (g_ovl->should_yield_bool() ? 1u : 0u)
#define runtime_mem_cycles(a, z, s) (g_ovl->mem_cycles((a), (z), (s)))
#define runtime_mul_cycles(rs, s, e) (g_ovl->mul_cycles((rs), (s), (e)))
#define runtime_tail_swi(n) (g_ovl->tail_swi(n))
#define runtime_irq(r) (g_ovl->irq(r))
#define runtime_mrs_cpsr() (g_ovl->mrs_cpsr())
#define runtime_mrs_spsr() (g_ovl->mrs_spsr())
#define runtime_msr_cpsr(v, f) (g_ovl->msr_cpsr((v), (f)))
#define runtime_msr_spsr(v, f) (g_ovl->msr_spsr((v), (f)))
#define runtime_read_user_reg(n) (g_ovl->read_user_reg(n))
#define runtime_write_user_reg(n, v) (g_ovl->write_user_reg((n), (v)))
#define runtime_exception_return(pc) (g_ovl->exception_return(pc))
#define runtime_exception_return_refill(pc) (g_ovl->exception_return_refill(pc))
#define runtime_restore_cpsr_from_spsr() (g_ovl->restore_cpsr_from_spsr())
#define runtime_insn_fp() (g_ovl->insn_fp())
#define runtime_trace_event(k, pc, a, v, x) (g_ovl->trace_event((k), (pc), (a), (v), (x)))
#define runtime_trace_enabled() (g_runtime_trace_enabled != 0)
#define runtime_unimplemented_op(name, pc) (g_ovl->unimplemented_op((name), (pc)))
#define runtime_idle_backedge(t) (g_ovl->idle_backedge(t))
#define gba_mod_function_entry(pc, t, cpu) (g_ovl->mod_function_entry((pc), (t), (cpu)))
#define runtime_prefetch_adjust_slow(c, pc, t) (g_ovl->prefetch_adjust_slow((c), (pc), (t)))

/* RAM-resident forms never reach an overlay; they must still compile. */
#define runtime_native_ram_instruction_matches(a, e, z) 1u
#define runtime_native_ram_instruction_matches_masked(a, e, z, m) 1u
#define runtime_native_arm_immediate(a) (runtime_unimplemented_op("native immediate view", (a)), 0u)
#define runtime_thumb_alu_immediate(pc, d) (d)

#include "generated_tail.h"

#endif
