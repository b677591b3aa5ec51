/* Runs a Thumb loop from RAM that adds 1 to R0 until it equals R1, then returns through R14. Each
   instruction is compared with RAM before it executes, on every pass, so code overwritten during
   the loop is noticed at the next changed instruction and handed to the dispatcher. */
void nram_0000(void) {
    const uint32_t _ram_base = g_runtime_native_ram_base;
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x03000002u: goto L_03000002;
        case 0x03000004u: goto L_03000004;
        case 0x03000006u: goto L_03000006;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);
    /* 03000000  03000000 T adds r0,r0,#0x1 */
L_03000000: {
    if (!runtime_native_ram_instruction_matches(_ram_base + 0u, 0x00003001u, 2u)) {
        /* The pc is set to the instruction that did not match, which has had no effect yet, so the
           dispatcher can start exactly there. */
        g_cpu.R[15] = _ram_base + 0u;
        TESSEL_TAIL_DISPATCH(_ram_base + 0u);
    }
    TS_INSN(_ram_base);
    uint32_t _cyc = 1u + (uint32_t)g_runtime_waits.s16[(_ram_base >> 24) & 15u];
    uint32_t _op2 = 0x00000001u;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn + _op2;
    /* The compare replaces these flags, but they must be right here because a mismatch at the next
       instruction leaves with them visible. */
    arm_set_nzcv_add(_rn, _op2, _r);
    g_cpu.R[0] = _r;
    TS_NEXT((_ram_base + 0x2u), _cyc);
    }
    /* 03000002  03000002 T cmps r0,r1 */
L_03000002: {
    if (!runtime_native_ram_instruction_matches(_ram_base + 2u, 0x00004288u, 2u)) {
        g_cpu.R[15] = _ram_base + 2u;
        TESSEL_TAIL_DISPATCH(_ram_base + 2u);
    }
    TS_INSN((_ram_base + 0x2u));
    uint32_t _cyc = 1u + (uint32_t)g_runtime_waits.s16[(_ram_base >> 24) & 15u];
    uint32_t _v = g_cpu.R[1];
    uint32_t _op2 = _v;
    uint32_t _rn = g_cpu.R[0];
    /* The add comes before the test: R0 = 4 and R1 = 5 ends after one pass, while equal values at
       the start take 2^32 passes. */
    uint32_t _r = _rn - _op2;
    arm_set_nzcv_sub(_rn, _op2, _r);
    TS_NEXT((_ram_base + 0x4u), _cyc);
    }
    /* 03000004  03000004 T bne 0x03000000 */
L_03000004: {
    if (!runtime_native_ram_instruction_matches(_ram_base + 4u, 0x0000D1FCu, 2u)) {
        g_cpu.R[15] = _ram_base + 4u;
        TESSEL_TAIL_DISPATCH(_ram_base + 4u);
    }
    TS_INSN((_ram_base + 0x4u));
    uint32_t _cyc = 1u + (uint32_t)g_runtime_waits.s16[(_ram_base >> 24) & 15u];
    if (arm_cond_passes(0x1u)) {
        /* The cost of a taken branch replaces the 1-cycle figure above instead of adding to it,
           and includes refilling the pipeline at the loop head. */
        _cyc = 3u + (uint32_t)g_runtime_waits.s16[(_ram_base >> 24) & 15u] + runtime_refill_cycles(_ram_base, 1u);
        g_cpu.R[15] = _ram_base;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, (_ram_base + 0x4u), _ram_base, 0u, 0u);
        runtime_tick(_cyc);
        goto L_03000000;
    }
    TS_NEXT((_ram_base + 0x6u), _cyc);
    }
    /* 03000006  03000006 T bx r14 */
L_03000006: {
    if (!runtime_native_ram_instruction_matches(_ram_base + 6u, 0x00004770u, 2u)) {
        g_cpu.R[15] = _ram_base + 6u;
        TESSEL_TAIL_DISPATCH(_ram_base + 6u);
    }
    TS_INSN((_ram_base + 0x6u));
    uint32_t _cyc = 3u + (uint32_t)g_runtime_waits.s16[(_ram_base >> 24) & 15u];
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
