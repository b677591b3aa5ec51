/* Runs a Thumb loop in two parts. The first adds 1 to R0 and, unless R0 is then above R1, adds 1
   again; the second counts R2 down, goes back while it is not zero, then returns through R14. The
   second part can also be called by itself, through a small function that enters here with a
   resume pc. Jumps between the parts use the P_ labels, which repeat the entry work, while the L_
   labels are single-instruction resume points. */
void tfunc_08000D04(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        /* 0x08000D0C is left out because its P_ label does its own TS_INSN or fast entry;
           announcing it here too would do that work twice. */
        if (_resume - 0x08000D06u < 0xCu && ((_resume - 0x08000D06u) & 1u) == 0u && _resume != 0x08000D0Cu) TS_INSN(_resume);
        switch (_resume) {
        /* This case goes to the P_ label, not the L_ one, so the entry hook runs as it would for a
           called function. */
        case 0x08000D0Cu: goto P_08000D0C;
        case 0x08000D06u: goto L_08000D06;
        case 0x08000D08u: goto L_08000D08;
        case 0x08000D0Au: goto L_08000D0A;
        case 0x08000D0Eu: goto L_08000D0E;
        case 0x08000D10u: goto L_08000D10;
        default: break;
        }
    }
P_08000D04: ;
    /* The branch back from the second part lands just above, so the hook runs on every pass, not
       just on the first call. */
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000D04u);
    if (TS_ENTRY_FAST(5u + TS_N16(8) + 4u * TS_S16(8))) { g_cpu.R[15] = 0x08000D04u; goto E_08000D04; }
    TS_INSN(0x08000D04u);
    /* 08000D04  08000d04 T adds r0,r0,#0x1 */
L_08000D04: {
    if (runtime_run_fast(5u + TS_N16(8) + 4u * TS_S16(8))) {
        E_08000D04: ;
        TS_FLAGS_IN();
        uint32_t _rc = 0u;
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            uint32_t _rn = g_cpu.R[0];
            uint32_t _r = _rn + _op2;
            /* The add's flags are skipped because the compare below replaces all four. */
            g_cpu.R[0] = _r;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _v = g_cpu.R[1];
            uint32_t _op2 = _v;
            uint32_t _rn = g_cpu.R[0];
            uint32_t _r = _rn - _op2;
            TS_FLAGS_NZCV_SUB(_rn, _op2, _r);
            _rc += _cyc;
        }
        _rc += 2u + 2u * TS_S16(8);
        /* Condition 8 is HI, unsigned higher: after the add, R0 = 7 with R1 = 5 branches, while R0
           = 5 is equal and goes on to the second add. */
        if (TS_FLAGS_COND(0x8u)) {
            _rc += 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
            g_cpu.R[15] = 0x08000D0Cu;
            /* Flags, pc and cycles are all written out before the switch, since the other part
               reads its flags in afresh. */
            TS_FLAGS_OUT();
            TS_RUN_LEAVE(_rc);
            /* The budget is one pass of the second part: 1 + S16 for the subtract and 3 + N16 + 2
               * S16 for the taken branch. If the run is not entered, control goes on to the P_
               label. */
            TS_RUN_ENTER(4u + TS_N16(8) + 3u * TS_S16(8), E_08000D0C);
            goto P_08000D0C;
        }
        _rc += 1u + TS_S16(8);
        TS_FLAGS_OUT();
        g_cpu.R[15] = 0x08000D0Au;
        /* The run stops before the second add, which has just a single-step form. */
        TS_RUN_END(_rc);
        goto L_08000D0A;
    }
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn + _op2;
    arm_set_nzcv_add(_rn, _op2, _r);
    g_cpu.R[0] = _r;
    TS_RUN_STEP(0x08000D06u, _cyc);
    }
    /* 08000D06  08000d06 T cmps r0,r1 */
L_08000D06: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _v = g_cpu.R[1];
    uint32_t _op2 = _v;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn - _op2;
    arm_set_nzcv_sub(_rn, _op2, _r);
    TS_RUN_STEP(0x08000D08u, _cyc);
    }
    /* 08000D08  08000d08 T bhi 0x08000d0c */
L_08000D08: {
    uint32_t _cyc = 1u + TS_S16(8);
    if (arm_cond_passes(0x8u)) {
        /* A taken branch pays for its own fetch plus an N16 and an S16 refill at the target. */
        _cyc = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        g_cpu.R[15] = 0x08000D0Cu;
        runtime_tick(_cyc);
        goto P_08000D0C;
    }
    TS_RUN_STEP(0x08000D0Au, _cyc);
    }
    /* 08000D0A  08000d0a T adds r0,r0,#0x1 */
L_08000D0A: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn + _op2;
    arm_set_nzcv_add(_rn, _op2, _r);
    g_cpu.R[0] = _r;
    TS_NEXT(0x08000D0Cu, _cyc);
    }
    /* fall-through to 0x08000D0C */
    g_cpu.R[15] = 0x08000D0Cu;
    /* The pc is already at the second part, whose code follows directly, so both the function and
       the local label are named here. */
    TESSEL_FALL_INTO(0x08000D0Cu, tfunc_08000D0C, P_08000D0C);
    /* entry 0x08000D0C, a function of its own too */
P_08000D0C: ;
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000D0Cu);
    if (TS_ENTRY_FAST(4u + TS_N16(8) + 3u * TS_S16(8))) { g_cpu.R[15] = 0x08000D0Cu; goto E_08000D0C; }
    TS_INSN(0x08000D0Cu);
    /* 08000D0C  08000d0c T subs r2,r2,#0x1 */
L_08000D0C: {
    if (runtime_run_fast(4u + TS_N16(8) + 3u * TS_S16(8))) {
        E_08000D0C: ;
        TS_FLAGS_IN();
        uint32_t _rc = 0u;
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            uint32_t _rn = g_cpu.R[2];
            /* R2 = 1 gives 0 and ends the loop; R2 = 0 wraps to 0xFFFFFFFF, so a start value of 0
               means 2^32 passes. */
            uint32_t _r = _rn - _op2;
            TS_FLAGS_NZCV_SUB(_rn, _op2, _r);
            g_cpu.R[2] = _r;
            _rc += _cyc;
        }
        _rc += 1u + TS_S16(8);
        if (TS_FLAGS_COND(0x1u)) {
            _rc += 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
            g_cpu.R[15] = 0x08000D04u;
            /* As in the first part, the state must be complete before the jump back. */
            TS_FLAGS_OUT();
            TS_RUN_LEAVE(_rc);
            TS_RUN_ENTER(5u + TS_N16(8) + 4u * TS_S16(8), E_08000D04);
            goto P_08000D04;
        }
        _rc += 1u + TS_S16(8);
        TS_FLAGS_OUT();
        g_cpu.R[15] = 0x08000D10u;
        /* The return still has to be charged, so the run's cycles are handed on and join the bx
           cost in a single tick. */
        TS_RUN_HANDOFF(_rc);
        {
            uint32_t _cyc = 3u + TS_S16(8) + TS_RUN_CARRIED(_rc);
            uint32_t _v = g_cpu.R[14];
            g_cpu.R[15] = _v & ~1u;
            if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
            _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
            runtime_tick(_cyc);
            if (runtime_call_should_return(g_cpu.R[15])) return;
            TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
        }
    }
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _rn = g_cpu.R[2];
    uint32_t _r = _rn - _op2;
    arm_set_nzcv_sub(_rn, _op2, _r);
    g_cpu.R[2] = _r;
    TS_RUN_STEP(0x08000D0Eu, _cyc);
    }
    /* 08000D0E  08000d0e T bne 0x08000d04 */
L_08000D0E: {
    uint32_t _cyc = 1u + TS_S16(8);
    if (arm_cond_passes(0x1u)) {
        _cyc = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        g_cpu.R[15] = 0x08000D04u;
        runtime_tick(_cyc);
        goto P_08000D04;
    }
    /* Reached when R2 hit zero; the next step is the return. */
    TS_RUN_STEP(0x08000D10u, _cyc);
    }
    /* 08000D10  08000d10 T bx r14 */
L_08000D10: {
    uint32_t _cyc = 3u + TS_S16(8);
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
/* Entry for the second part, which has no body of its own. It goes through the resume switch of
   the host function, so the first part's entry hook is not run. */
void tfunc_08000D0C(void) {
    /* a part of tfunc_08000D04 */
    if (g_runtime_resume_pc == 0u) g_runtime_resume_pc = 0x08000D0Cu;
    TESSEL_TAIL_CALL(tfunc_08000D04);
}
