/* Hand-written generated functions: resume switch, per-instruction sequence,
   tail dispatch. */
#include "contract_functions.h"

uint32_t g_contract_log[256];
uint32_t g_contract_log_count;
uint32_t g_contract_entry_hook_calls;

void contract_log_reset(void) { g_contract_log_count = 0; }

/* Once 256 entries are in, further ones are dropped and the count stays at 256, so a long run
   keeps its first PCs and never writes past the array. */
static void log_pc(uint32_t pc) {
  if (g_contract_log_count < 256) g_contract_log[g_contract_log_count++] = pc;
}

void contract_entry_hook(uint32_t entry_pc) {
  (void)entry_pc;
  ++g_contract_entry_hook_calls;
}

/* The IRQ vector's second slot, 0x1C: SUBS PC, LR, #4. */
static void irq_vector_return(void) {
  /* R15 names this slot before the yield check. If the function yields here, nothing of the slot
     has run and a later dispatch at 0x1C can start it in full. */
  g_cpu.R[15] = 0x0000001Cu;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    uint32_t _cyc_0000001C = 3u;
    /* LR is read before the exception return, because leaving the exception mode switches to
       another mode's banked LR. IRQ entry leaves LR 4 past the resume address, hence the
       subtraction. */
    const uint32_t v = g_cpu.R[14] - 4u;
    log_pc(0x1Cu);
    _cyc_0000001C += runtime_exception_return_refill(v);
    runtime_tick(_cyc_0000001C);
    runtime_exception_return(v);
  }
}

/* IRQ vector: acknowledge IF (clobbering R0-R3, R12), SUBS PC, LR, #4. */
void afunc_00000018(void) {
  /* The resume PC is used once and cleared on both paths, so a stale value cannot divert a later
     call. A resume jumps past the entry hook, so the hook sees only fresh entries. */
  switch (g_runtime_resume_pc) {
    case 0x0000001Cu: g_runtime_resume_pc = 0; goto L_0000001C;
    default: g_runtime_resume_pc = 0; break;
  }
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000018u);
L_00000018:
  g_cpu.R[15] = 0x00000018u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    uint32_t _cyc_00000018 = 1u;
    const uint32_t v = bus_read_u16(0x04000202u);
    _cyc_00000018 += runtime_mem_cycles(0x04000202u, 2u, 0u);
    /* Writing a 1 to an IF bit clears it, so writing back the value just read acknowledges exactly
       the interrupts that were pending: reading 0x0001 clears bit 0 and no other. */
    bus_write_u16(0x04000202u, (uint16_t)v);
    g_cpu.R[0] = g_cpu.R[1] = g_cpu.R[2] = g_cpu.R[3] = g_cpu.R[12] = 0xBAD0BAD0u;
    log_pc(0x18u);
    /* The PC moves on before the tick, so the finished slot is not run again if the next yield
       check leaves the function. */
    g_cpu.R[15] = 0x0000001Cu;
    runtime_tick(_cyc_00000018);
  }
L_0000001C:
  irq_vector_return();
}

/* SWI vector: MOVS PC, LR. */
void afunc_00000008(void) {
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000008u);
  g_cpu.R[15] = 0x00000008u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    uint32_t _cyc_00000008 = 3u;
    /* Unlike the IRQ vector, this takes LR as it is: SWI entry already leaves the address of the
       following instruction there. */
    const uint32_t v = g_cpu.R[14];
    log_pc(0x08u);
    _cyc_00000008 += runtime_exception_return_refill(v);
    runtime_tick(_cyc_00000008);
    runtime_exception_return(v);
    return;
  }
}

/* A handler that branches to itself at its entry: ticks and returns. */
void afunc_stuck_00000018(void) {
  g_cpu.R[15] = 0x00000018u;
  if (runtime_should_yield()) return;
  /* R15 stays at 0x18 and IF is not acknowledged, so a new dispatch lands here again with nothing
     changed but the cycle count. */
  runtime_tick(3u);
}

/* IRQ vector that halts: acknowledge IF and write HALTCNT, then SUBS PC, LR, #4. */
void afunc_halt_00000018(void) {
  switch (g_runtime_resume_pc) {
    case 0x0000001Cu: g_runtime_resume_pc = 0; goto L_0000001C;
    default: g_runtime_resume_pc = 0; break;
  }
  g_cpu.R[15] = 0x00000018u;
  if (runtime_should_yield()) return;
  {
    uint32_t _cyc_00000018 = 1u;
    const uint32_t v = bus_read_u16(0x04000202u);
    bus_write_u16(0x04000202u, (uint16_t)v);
    /* The halt comes after the acknowledge. With the IF bit still set, the same interrupt would
       end the halt at once. R15 then moves to 0x1C, so execution picks up at the return slot after
       the halt. */
    bus_write_u8(0x04000301u, 0);
    log_pc(0x18u);
    g_cpu.R[15] = 0x0000001Cu;
    runtime_tick(_cyc_00000018);
  }
L_0000001C:
  irq_vector_return();
}

/* A 1 in the third field marks an address inside a function. Such a row names the enclosing
   function, whose resume switch must have a case for that address, as 0x1C has here. */
const NativeDispatchEntry g_contract_bios_table[] = {
    {0x00000008u, 0, 0, 0, afunc_00000008},
    {0x00000018u, 0, 0, 0, afunc_00000018},
    {0x0000001Cu, 0, 1, 0, afunc_00000018},
};
/* Counts are written by hand in this file and must change together with their tables. */
const uint32_t g_contract_bios_count = 3;

const NativeDispatchEntry g_contract_stuck_bios_table[] = {
    {0x00000018u, 0, 0, 0, afunc_stuck_00000018},
};
const uint32_t g_contract_stuck_bios_count = 1;

const NativeDispatchEntry g_contract_halt_bios_table[] = {
    {0x00000018u, 0, 0, 0, afunc_halt_00000018},
    {0x0000001Cu, 0, 1, 0, afunc_halt_00000018},
};
const uint32_t g_contract_halt_bios_count = 2;

/* One ADD R0, #1 slot. It contains a return, so it leaves the function that uses it when the
   runtime yields. The cost is one cycle plus the sequential 16-bit wait for region 8, the top byte
   of a 0x08 address: a wait of 2 ticks 3 cycles. */
#define SLOT_THUMB_ADD_R0(pc, next)                 \
  g_cpu.R[15] = pc;                                 \
  if (runtime_should_yield()) return;               \
  if (g_runtime_insn_trace) runtime_insn_fp();      \
  {                                                 \
    uint32_t _cyc = 1u + (uint32_t)g_runtime_waits.s16[8]; \
    g_cpu.R[0] = g_cpu.R[0] + 1u;                   \
    arm_set_nz(g_cpu.R[0]);                         \
    log_pc(pc);                                     \
    g_cpu.R[15] = next;                             \
    runtime_tick(_cyc);                             \
  }

void tfunc_08000100(void) {
  switch (g_runtime_resume_pc) {
    case 0x08000102u: g_runtime_resume_pc = 0; goto L_08000102;
    case 0x08000104u: g_runtime_resume_pc = 0; goto L_08000104;
    case 0x08000106u: g_runtime_resume_pc = 0; goto L_08000106;
    default: g_runtime_resume_pc = 0; break;
  }
  /* A nonzero answer ends the call before the entry hook and the body. Resumes jump past this
     line, so a function that yielded halfway is not offered again. */
  if (gba_mod_function_entry(0x08000100u, 1u, &g_cpu)) return;
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);
L_08000100:
  SLOT_THUMB_ADD_R0(0x08000100u, 0x08000102u)
L_08000102:
  SLOT_THUMB_ADD_R0(0x08000102u, 0x08000104u)
L_08000104:
  SLOT_THUMB_ADD_R0(0x08000104u, 0x08000106u)
L_08000106:
  g_cpu.R[15] = 0x08000106u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    uint32_t _cyc_08000106 = 3u + (uint32_t)g_runtime_waits.s16[8];
    const uint32_t v = g_cpu.R[14];
    log_pc(0x08000106u);
    g_cpu.R[15] = v & ~1u;
    /* BX takes the new state from bit 0 of the target. This code already runs in Thumb state, so
       only the change to ARM needs a write: LR = 0x08000200 clears T, while 0x08000301 keeps it
       and gives R15 = 0x08000300. */
    if (!(v & 1u)) g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000106 += runtime_refill_cycles(v & ~1u, v & 1u);
    runtime_tick(_cyc_08000106);
    /* If the address is on the call-return stack, a plain C return unwinds towards the caller
       waiting for it. Otherwise the target is dispatched as an ordinary jump. R15 and T must be
       final before either path. */
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v);
  }
}

/* Shares address 0x08000100 with the Thumb function but counts in R1 instead of R0, so the
   registers show which state's code ran. */
void afunc_08000100(void) {
  switch (g_runtime_resume_pc) {
    case 0x08000104u: g_runtime_resume_pc = 0; goto L_08000104;
    default: g_runtime_resume_pc = 0; break;
  }
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);
L_08000100:
  g_cpu.R[15] = 0x08000100u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];
    g_cpu.R[1] = g_cpu.R[1] + 1u;
    log_pc(0x08000100u);
    g_cpu.R[15] = 0x08000104u;
    runtime_tick(_cyc_08000100);
  }
L_08000104:
  g_cpu.R[15] = 0x08000104u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    uint32_t _cyc_08000104 = 3u + (uint32_t)g_runtime_waits.s32[8];
    const uint32_t v = g_cpu.R[14];
    log_pc(0x08000104u);
    g_cpu.R[15] = v & ~1u;
    /* The mirror of the Thumb case: T is clear in ARM code, so only an odd target needs a write. */
    if (v & 1u) g_cpu.cpsr |= CPSR_T_BIT;
    _cyc_08000104 += runtime_refill_cycles(v & ~1u, v & 1u);
    runtime_tick(_cyc_08000104);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v);
  }
}

/* LDR R2, [R3] ; CMP R2, #0 ; BEQ 0x08000200 (idle back-edge) ; BX LR */
void afunc_08000200(void) {
  switch (g_runtime_resume_pc) {
    case 0x08000204u: g_runtime_resume_pc = 0; goto L_08000204;
    case 0x08000208u: g_runtime_resume_pc = 0; goto L_08000208;
    case 0x0800020Cu: g_runtime_resume_pc = 0; goto L_0800020C;
    default: g_runtime_resume_pc = 0; break;
  }
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000200u);
L_08000200:
  g_cpu.R[15] = 0x08000200u;
  if (runtime_should_yield()) return;
  {
    uint32_t _cyc_08000200 = 2u;
    const uint32_t a = g_cpu.R[3];
    _cyc_08000200 += runtime_mem_cycles(a, 4u, 0u);
    g_cpu.R[2] = bus_read_u32(a);
    g_cpu.R[15] = 0x08000204u;
    runtime_tick(_cyc_08000200);
  }
L_08000204:
  g_cpu.R[15] = 0x08000204u;
  if (runtime_should_yield()) return;
  {
    /* The difference serves only the flags and R2 is kept. A loaded word of zero sets Z, which
       makes the branch below loop again. */
    const uint32_t r = g_cpu.R[2] - 0u;
    arm_set_nzcv_sub(g_cpu.R[2], 0u, r);
    g_cpu.R[15] = 0x08000208u;
    runtime_tick(1u);
  }
L_08000208:
  g_cpu.R[15] = 0x08000208u;
  if (runtime_should_yield()) return;
  {
    uint32_t _cyc_08000208 = 1u;
    /* Condition 0 is EQ. The taken branch costs 3 cycles and the fall-through 1. */
    if (arm_cond_passes(0x0u)) {
      _cyc_08000208 = 3u;
      g_cpu.R[15] = 0x08000200u;
      if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000208u, 0x08000200u, 0u, 0u);
      runtime_tick(_cyc_08000208);
      /* Called once R15 is at the loop head and the branch is paid for, so the runtime sees a
         finished iteration. While the word stays zero, the yield checks are the only way out of
         this loop. */
      runtime_idle_backedge(0x08000200u);
      goto L_08000200;
    }
    g_cpu.R[15] = 0x0800020Cu;
    runtime_tick(_cyc_08000208);
  }
L_0800020C:
  g_cpu.R[15] = 0x0800020Cu;
  if (runtime_should_yield()) return;
  {
    const uint32_t v = g_cpu.R[14];
    g_cpu.R[15] = v & ~1u;
    runtime_tick(3u);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v);
  }
}

/* B 0x08000100 (a known Thumb entry): a direct tail call. */
void tfunc_08000300(void) {
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000300u);
  g_cpu.R[15] = 0x08000300u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  {
    /* A taken branch pays its own cycles plus waits for two sequential and one non-sequential
       fetch: with s16[8] = 1 and n16[8] = 3 that is 3 + 2 + 3 = 8. */
    uint32_t _cyc_08000300 = 3u + 2u * (uint32_t)g_runtime_waits.s16[8] + (uint32_t)g_runtime_waits.n16[8];
    log_pc(0x08000300u);
    g_cpu.R[15] = 0x08000100u;
    runtime_tick(_cyc_08000300);
    /* Target and state are fixed, so no table lookup or T change is needed. Nothing is pushed and
       LR is untouched, so the target's BX LR goes back to this function's caller. */
    TESSEL_TAIL_CALL(tfunc_08000100);
  }
}

/* SWI 0x0B, the last slot of its function. */
void tfunc_08000310(void) {
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000310u);
  g_cpu.R[15] = 0x08000310u;
  if (runtime_should_yield()) return;
  if (g_runtime_insn_trace) runtime_insn_fp();
  log_pc(0x08000310u);
  /* R15 holds the address after the SWI before control leaves. The cart table has no row for
     0x08000312, so this function has no slot to resume at. */
  g_cpu.R[15] = 0x08000312u;
  TESSEL_TAIL_SWI(0x0Bu);
}

/* BX R2 and MOV PC, R2: computed jumps through the dispatch site cache. */
void tfunc_08000400(void) {
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000400u);
  g_cpu.R[15] = 0x08000400u;
  if (runtime_should_yield()) return;
  {
    const uint32_t v = g_cpu.R[2];
    log_pc(0x08000400u);
    g_cpu.R[15] = v & ~1u;
    runtime_tick(3u);
    /* No return check here, since a jump through R2 is not treated as a return. The value is
       passed with bit 0 intact because that bit selects the target's state. */
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v);
  }
}

void afunc_08000410(void) {
  if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000410u);
  g_cpu.R[15] = 0x08000410u;
  if (runtime_should_yield()) return;
  {
    const uint32_t v = g_cpu.R[2];
    log_pc(0x08000410u);
    /* MOV PC does not change state, so the target is aligned to an ARM word: 0x08000103 becomes
       0x08000100. */
    g_cpu.R[15] = v & ~3u;
    runtime_tick(3u);
    TESSEL_TAIL_DISPATCH(v);
  }
}

/* Sorted by (guest_pc, thumb): at 0x08000100 and 0x08000104 the ARM entry first. */
const NativeDispatchEntry g_contract_cart_table[] = {
    {0x08000100u, 0, 0, 0, afunc_08000100},
    {0x08000100u, 1, 0, 0, tfunc_08000100},
    {0x08000102u, 1, 1, 0, tfunc_08000100},
    {0x08000104u, 0, 1, 0, afunc_08000100},
    {0x08000104u, 1, 1, 0, tfunc_08000100},
    {0x08000106u, 1, 1, 0, tfunc_08000100},
    {0x08000200u, 0, 0, 0, afunc_08000200},
    {0x08000204u, 0, 1, 0, afunc_08000200},
    {0x08000208u, 0, 1, 0, afunc_08000200},
    {0x0800020Cu, 0, 1, 0, afunc_08000200},
    {0x08000300u, 1, 0, 0, tfunc_08000300},
    {0x08000310u, 1, 0, 0, tfunc_08000310},
    {0x08000400u, 1, 0, 0, tfunc_08000400},
    {0x08000410u, 0, 0, 0, afunc_08000410},
};
const uint32_t g_contract_cart_count = 14;

/* Thumb window: ADD R0, #1 (0x3001) twice, BX LR (0x4770); each slot guarded. */
const uint8_t g_contract_thumb_window[6] = {0x01, 0x30, 0x01, 0x30, 0x70, 0x47};

static void thumb_window_ram(void) {
  /* Taken once at entry, so every slot of this call works from the same base even if the global
     changes meanwhile. */
  const uint32_t base = g_runtime_native_ram_base;
  switch (g_runtime_resume_pc) {
    case 0x03000002u: g_runtime_resume_pc = 0; goto L_2;
    case 0x03000004u: g_runtime_resume_pc = 0; goto L_4;
    default: g_runtime_resume_pc = 0; break;
  }
  g_cpu.R[15] = base;
  /* RAM code can be overwritten at any time, so each slot compares the live halfword before
     acting. On a mismatch only R15 has been set, and dispatch carries on at the same address with
     whatever is there now. */
  if (!runtime_native_ram_instruction_matches(base, 0x3001u, 2u)) TESSEL_TAIL_DISPATCH(base);
  if (runtime_should_yield()) return;
  g_cpu.R[0] += 1u;
  log_pc(base);
  g_cpu.R[15] = base + 2u;
  /* The wait comes from the region the copy runs in: base 0x03000000 gives index 3. */
  runtime_tick(1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u]);
L_2:
  g_cpu.R[15] = base + 2u;
  /* Placed after the label, so both falling through and resuming repeat the comparison. */
  if (!runtime_native_ram_instruction_matches(base + 2u, 0x3001u, 2u)) TESSEL_TAIL_DISPATCH(base + 2u);
  if (runtime_should_yield()) return;
  g_cpu.R[0] += 1u;
  log_pc(base + 2u);
  g_cpu.R[15] = base + 4u;
  runtime_tick(1u + (uint32_t)g_runtime_waits.s16[(base >> 24) & 15u]);
L_4:
  g_cpu.R[15] = base + 4u;
  if (!runtime_native_ram_instruction_matches(base + 4u, 0x4770u, 2u)) TESSEL_TAIL_DISPATCH(base + 4u);
  if (runtime_should_yield()) return;
  {
    const uint32_t v = g_cpu.R[14];
    log_pc(base + 4u);
    g_cpu.R[15] = v & ~1u;
    if (!(v & 1u)) g_cpu.cpsr &= ~CPSR_T_BIT;
    runtime_tick(3u);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v);
  }
}

/* ARM window: ADD R0, R0, #imm (live immediate) ; BX LR. */
const uint8_t g_contract_arm_window[8] = {0x01, 0x00, 0x80, 0xE2, 0x1E, 0xFF, 0x2F, 0xE1};
/* In little-endian order this is 0xFFFFF000: the low 12 bits, the immediate operand, are left out
   of the match. It has to agree with the mask in the first slot's guard. */
static const uint8_t g_contract_arm_mask[8] = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static void arm_window_ram(void) {
  const uint32_t base = g_runtime_native_ram_base;
  switch (g_runtime_resume_pc) {
    case 0x03000004u: g_runtime_resume_pc = 0; goto L_4;
    default: g_runtime_resume_pc = 0; break;
  }
  g_cpu.R[15] = base;
  if (!runtime_native_ram_instruction_matches_masked(base, 0xE2800000u, 4u, 0xFFFFF000u)) TESSEL_TAIL_DISPATCH(base);
  if (runtime_should_yield()) return;
  /* The operand is read from RAM on each run, so patched code keeps its native function:
     0xE2800005 still matches and adds 5, where the window's own bytes add 1. */
  g_cpu.R[0] += runtime_native_arm_immediate(base);
  log_pc(base);
  g_cpu.R[15] = base + 4u;
  runtime_tick(1u);
L_4:
  g_cpu.R[15] = base + 4u;
  /* BX LR has no live operand, so the full word must match. */
  if (!runtime_native_ram_instruction_matches(base + 4u, 0xE12FFF1Eu, 4u)) TESSEL_TAIL_DISPATCH(base + 4u);
  if (runtime_should_yield()) return;
  {
    const uint32_t v = g_cpu.R[14];
    log_pc(base + 4u);
    g_cpu.R[15] = v & ~1u;
    if (v & 1u) g_cpu.cpsr |= CPSR_T_BIT;
    runtime_tick(3u);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v);
  }
}

/* Each length must equal the size of its byte window. The Thumb row has no mask because both of
   its instructions are matched whole. */
const NativeRamFunction g_contract_ram_functions[] = {
    {g_contract_thumb_window, 6, 1, thumb_window_ram, 0, 0},
    {g_contract_arm_window, 8, 0, arm_window_ram, 0, g_contract_arm_mask},
};
const uint32_t g_contract_ram_function_count = 2;

/* Keys: Thumb 0x3001 (offsets 0, 2), 0x4770 (offset 4); ARM 0xE2800000 masked
   (offset 0), 0xE12FFF1E (offset 4). Sorted by key. */
const NativeRamKey g_contract_ram_keys[] = {
    {(0x3001ull << 1) | 1u, 0, 0},
    {(0x3001ull << 1) | 1u, 0, 2},
    {(0x4770ull << 1) | 1u, 0, 4},
    {0xE12FFF1Eull << 1, 1, 4},
    {0xE2800000ull << 1, 1, 0},
};
/* One key per instruction in the two windows. The opcode is shifted left and the low bit holds the
   Thumb flag, so 0x3001 becomes 0x6003 and cannot equal an ARM key. A shifted ARM opcode needs 33
   bits, hence the 64-bit constants. */
const uint32_t g_contract_ram_key_count = 5;
