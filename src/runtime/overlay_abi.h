/* The table of runtime entry points a run-time overlay library is handed in
   overlay_init: the overlay reaches the runtime only through it. The slot
   order and the version change only together. Compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_OVERLAY_ABI_H
#define TESSEL_RUNTIME_OVERLAY_ABI_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "../machine/runtime_waits.h"
#include "cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Overlays are compiled with the slot positions built in: a slot inserted before dispatch under
   the same version would make an existing overlay call whatever then sits at slot 22. */
#define GBA_OVERLAY_ABI_VERSION 6u

/* The numbers beside the fields count slots from 0, not bytes. After the version, data slots hold
   addresses of host variables and function slots are called directly; overlay_runtime_arm.h wraps
   both in macros. */
typedef struct GbaOverlayCallbacks {
  /* Kept first so that its offset stays 0 however the later slots move, and it can be read before
     they are relied on. */
  uint32_t abi_version; /* 0 */
  /* A pointer, not a copy: g_cpu in an overlay is the host's own register state, so writes by
     either side are seen by the other. */
  CpuState* cpu;        /* 1 */
  int* insn_trace;      /* 2 */
  uint64_t* cycles;     /* 3 */
  uint32_t* break_pc;   /* 4 */
  uint32_t (*bus_read_u32)(uint32_t addr); /* 5 */
  uint32_t (*bus_read_u16)(uint32_t addr);
  uint32_t (*bus_read_u8)(uint32_t addr);
  void (*bus_write_u32)(uint32_t addr, uint32_t value);
  void (*bus_write_u16)(uint32_t addr, uint16_t value);
  void (*bus_write_u8)(uint32_t addr, uint8_t value); /* 10 */
  uint32_t (*cond_passes)(uint32_t cond);            /* 11 */
  uint32_t (*shift_lsl_carry)(uint32_t value, uint32_t amount, uint32_t set_carry); /* 12 */
  uint32_t (*shift_lsr_carry)(uint32_t value, uint32_t amount, uint32_t set_carry);
  uint32_t (*shift_asr_carry)(uint32_t value, uint32_t amount, uint32_t set_carry);
  uint32_t (*shift_ror_carry)(uint32_t value, uint32_t amount, uint32_t set_carry); /* 15 */
  void (*set_nz)(uint32_t result);                                                  /* 16 */
  void (*set_nzc_logic)(uint32_t result, uint32_t carry);
  void (*set_nzcv_add)(uint32_t a, uint32_t b, uint32_t result);
  void (*set_nzcv_adc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
  void (*set_nzcv_sub)(uint32_t a, uint32_t b, uint32_t result);
  void (*set_nzcv_sbc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result); /* 21 */
  void (*dispatch)(uint32_t target);                                                /* 22 */
  void (*dispatch_with_exchange)(uint32_t target);
  void (*call_push_return)(uint32_t ret); /* 24 */
  uint32_t (*call_should_return)(uint32_t pc);
  void (*call_cancel_return)(uint32_t ret);
  void (*tick)(uint32_t cycles);   /* 27 */
  /* Returns bool where runtime_should_yield returns uint8_t; the overlay macro turns the result
     into 1u or 0u. */
  bool (*should_yield_bool)(void); /* 28 */
  uint32_t (*mem_cycles)(uint32_t addr, uint32_t size, uint32_t seq); /* 29 */
  uint32_t (*mul_cycles)(uint32_t rs, uint32_t is_signed, uint32_t extra);
  void (*tail_swi)(uint32_t imm); /* 31 */
  void (*irq)(uint32_t ret);      /* 32 */
  uint32_t (*mrs_cpsr)(void);     /* 33 */
  uint32_t (*mrs_spsr)(void);
  void (*msr_cpsr)(uint32_t value, uint32_t fields);
  void (*msr_spsr)(uint32_t value, uint32_t fields);
  uint32_t (*read_user_reg)(uint32_t n); /* 37 */
  void (*write_user_reg)(uint32_t n, uint32_t value);
  void (*exception_return)(uint32_t pc); /* 39 */
  void (*restore_cpsr_from_spsr)(void);  /* 40 */
  void (*insn_fp)(void);                 /* 41 */
  void (*trace_event)(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux); /* 42 */
  /* The overlay form of runtime_native_arm_immediate also reports through this slot, then yields 0
     as the immediate. */
  void (*unimplemented_op)(const char* name, uint32_t pc);                               /* 43 */
  /* Address of the hook variable, not the hook itself: the overlay loads it at each use, so a hook
     set or cleared after overlay_init takes effect. */
  void (**fn_entry_hook)(uint32_t entry_pc); /* 44 */
  void (*idle_backedge)(uint32_t site);      /* 45 */
  /* Nonzero means a named hook handled the function; on 0 the registers are as they were at entry. */
  uint32_t (*mod_function_entry)(uint32_t pc, uint32_t thumb, CpuState* cpu); /* 46 */
  int* trace_enabled;        /* 47 */
  RuntimeWaits* waits;       /* 48 */
  uint32_t (*exception_return_refill)(uint32_t pc); /* 49 */
  uint32_t (*prefetch_adjust_slow)(uint32_t cycles, uint32_t pc, uint32_t thumb); /* 50 */
} GbaOverlayCallbacks;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
