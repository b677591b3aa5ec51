/* Adds 1 to R0 until it equals R1, then continues at 0x08000C06. The fast run repeats inside
   itself from its F_ label, with cycles summed in _rc and flags held apart from the CPU state
   until it exits. The single-step copy does the same work one instruction at a time and provides
   the resume points. */
void tfunc_08000C00(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000C02u < 0x4u && ((_resume - 0x08000C02u) & 1u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000C02u: goto L_08000C02;
        case 0x08000C04u: goto L_08000C04;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000C00u);
    if (TS_ENTRY_FAST(5u + TS_N16(8) + 4u * TS_S16(8))) { g_cpu.R[15] = 0x08000C00u; goto E_08000C00; }
    TS_INSN(0x08000C00u);
    /* 08000C00  08000c00 T adds r0,r0,#0x1 */
L_08000C00: {
    if (runtime_run_fast(5u + TS_N16(8) + 4u * TS_S16(8))) {
        E_08000C00: ;
        /* The budget is one full pass, _st + _tk: 2 + 3 fixed cycles, one N16 and four S16 waits. */
        const uint32_t _bd = 5u + TS_N16(8) + 4u * TS_S16(8);
        const uint32_t _st = 2u + 2u * TS_S16(8);
        const int64_t _bi = TS_RUN_IDLE_BOUND(_bd);
        const uint32_t _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        const int64_t _lim = TS_RUN_LIMIT(_bi);
        TS_FLAGS_IN();
        uint32_t _rc = 0u;
        F_08000C00: ;
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            uint32_t _rn = g_cpu.R[0];
            uint32_t _r = _rn + _op2;
            /* The add's flags are not computed here, because the compare overwrites all four
               before anything reads them. The single-step copy must set them, as it can be left
               between the two. */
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
        _rc += _st;
        /* Condition 1 is NE: with R0 = 6 after the add and R1 = 6 the result is 0 and the loop
           ends. */
        if (TS_FLAGS_COND(0x1u)) {
            _rc += _tk;
            g_cpu.R[15] = 0x08000C00u;
            /* The flag write-back is passed along because the CPU state does not hold the new
               flags while the run is looping. */
            TS_RUN_AGAIN_IDLE(_rc, 0x08000C00u, _lim, F_08000C00, L_08000C00, TS_FLAGS_OUT());
        }
        _rc += 1u + TS_S16(8);
        /* Flags and pc must be stored before the dispatcher takes over. */
        TS_FLAGS_OUT();
        g_cpu.R[15] = 0x08000C06u;
        TS_RUN_LEAVE(_rc);
        TESSEL_TAIL_DISPATCH(0x08000C06u);
    }
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn + _op2;
    arm_set_nzcv_add(_rn, _op2, _r);
    g_cpu.R[0] = _r;
    TS_RUN_STEP(0x08000C02u, _cyc);
    }
    /* 08000C02  08000c02 T cmps r0,r1 */
L_08000C02: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _v = g_cpu.R[1];
    uint32_t _op2 = _v;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn - _op2;
    arm_set_nzcv_sub(_rn, _op2, _r);
    TS_RUN_STEP(0x08000C04u, _cyc);
    }
    /* 08000C04  08000c04 T bne 0x08000c00 */
L_08000C04: {
    uint32_t _cyc = 1u + TS_S16(8);
    if (arm_cond_passes(0x1u)) {
        _cyc = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        g_cpu.R[15] = 0x08000C00u;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000C04u, 0x08000C00u, 0u, 0u);
        runtime_tick(_cyc);
        /* The pc already points to the loop head here, so the idle and poll steps see a consistent
           position before the next pass. */
        TS_IDLE(0x08000C00u);
        TS_POLL();
        goto L_08000C00;
    }
    TS_NEXT(0x08000C06u, _cyc);
    }
    /* fall-through to 0x08000C06 */
    g_cpu.R[15] = 0x08000C06u;
    TESSEL_TAIL_DISPATCH(0x08000C06u);
}
