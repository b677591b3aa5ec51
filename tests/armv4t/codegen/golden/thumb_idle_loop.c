/* Runs a guest Thumb loop that loads the word at R1 into R0 and repeats while it is zero, then
   leaves through R14. The guest code is present twice: a fast copy that sums cycles in _rc over
   many turns, and one labelled block per instruction that accounts for each step by itself. Both
   work on the same g_cpu registers, so control can drop from the fast copy into the blocks at an
   instruction boundary. A pending g_runtime_resume_pc enters at a block in the middle instead of
   at the top. */
void tfunc_08000800(void) {
    if (g_runtime_resume_pc) {
        /* The request is cleared before it is acted on, so it is used once and a later call starts
           at the top. */
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        /* One unsigned compare checks both ends: 0x08000804 gives 2 and passes, while 0x08000800
           wraps to 0xFFFFFFFE and fails. */
        if (_resume - 0x08000802u < 0x6u && ((_resume - 0x08000802u) & 1u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000802u: goto L_08000802;
        case 0x08000804u: goto L_08000804;
        case 0x08000806u: goto L_08000806;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000800u);
    if (TS_ENTRY_FAST(7u + 2u * TS_N16(8) + TS_N32(2) + TS_N32(3) + 4u * TS_S16(8))) { g_cpu.R[15] = 0x08000800u; goto E_08000800; }
    TS_INSN(0x08000800u);
    /* 08000800  08000800 T ldr r0,[r1] */
L_08000800: {
    /* The bound is _st, _tk and the untaken branch's 1u + TS_S16(8) added up, plus the two TS_N32
       terms. */
    if (runtime_run_fast(7u + 2u * TS_N16(8) + TS_N32(2) + TS_N32(3) + 4u * TS_S16(8))) {
        E_08000800: ;
        const uint32_t _bd = 7u + 2u * TS_N16(8) + TS_N32(2) + TS_N32(3) + 4u * TS_S16(8);
        const uint32_t _st = 3u + TS_N16(8) + TS_S16(8);
        const int64_t _bi = TS_RUN_IDLE_BOUND(_bd);
        const uint32_t _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        const int64_t _lim = TS_RUN_LIMIT(_bi);
        TS_FLAGS_IN();
        uint32_t _lp = 0u;
        TS_TURN_MEMO(_pm0);
        uint32_t _rc = 0u;
        F_08000800: ;
        {
            uint32_t _cyc = 0u;
            uint32_t _b = g_cpu.R[1];
            uint32_t _o = 0x00000000u;
            uint32_t _w = _b + _o;
            uint32_t _a = _w;
            uint32_t _mc;
            const uint8_t* _p = runtime_fast_read_mc(_a & ~3u, 4u, &_mc);
            /* Without a direct pointer nothing of this load has been applied yet, so the turns
               already summed in _rc are ticked and S_08000800 does the whole load again over the
               bus. */
            if (__builtin_expect(_p == 0, 0)) {
                if (_lp) runtime_fast_read_state(0x08000800u, 1u);
                TS_FLAGS_OUT();
                runtime_run_tick(_rc);
                goto S_08000800;
            }
            _cyc += _mc;
            TS_PREFETCH_TURN(_cyc, _mc + 1u, _a, 0x08000800u, 1u, _pm0);
            uint32_t _v = runtime_fast_load32(_p, _a & ~3u, 0x08000800u, 1u);
            /* An unaligned load rotates the aligned word: 0x44332211 read at offset 1 becomes
               0x11443322. The test also keeps the left shift from reaching 32, which C leaves
               undefined. */
            if (_a & 3u) _v = (_v >> ((_a & 3u) * 8u)) | (_v << (32u - (_a & 3u) * 8u));
            g_cpu.R[0] = _v;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000000u;
            uint32_t _rn = g_cpu.R[0];
            uint32_t _r = _rn - _op2;
            TS_FLAGS_NZCV_SUB(_rn, _op2, _r);
            _rc += _cyc;
        }
        /* _st holds the fixed cost of the load and the compare together, 2u + TS_N16(8) and 1u +
           TS_S16(8) in the blocks below. */
        _rc += _st;
        if (TS_FLAGS_COND(0x0u)) {
            _rc += _tk;
            g_cpu.R[15] = 0x08000800u;
            _lp = 1u;
            TS_RUN_AGAIN_IDLE(_rc, 0x08000800u, _lim, F_08000800, L_08000800, (runtime_fast_read_state(0x08000800u, 1u), TS_FLAGS_OUT()));
        }
        _rc += 1u + TS_S16(8);
        runtime_fast_read_state(0x08000800u, 1u);
        TS_FLAGS_OUT();
        /* R15 must name the bx before the handoff, since the loop above left it at the head or
           untouched. */
        g_cpu.R[15] = 0x08000806u;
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
    /* Reached when the fast run is refused, or from inside it when the direct read fails. */
    S_08000800: ;
    uint32_t _cyc = 2u + TS_N16(8);
    uint32_t _b = g_cpu.R[1];
    uint32_t _o = 0x00000000u;
    uint32_t _w = _b + _o;
    uint32_t _a = _w;
    uint32_t _mc = runtime_mem_cycles(_a, 4u, 0u);
    _cyc += _mc;
    TS_PREFETCH(_cyc, _mc + 1u, _a, 0x08000800u, 1u);
    uint32_t _v = bus_read_u32(_a & ~3u);
    if (_a & 3u) _v = (_v >> ((_a & 3u) * 8u)) | (_v << (32u - (_a & 3u) * 8u));
    g_cpu.R[0] = _v;
    TS_RUN_STEP(0x08000802u, _cyc);
    }
    /* 08000802  08000802 T cmps r0,#0x0 */
L_08000802: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000000u;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn - _op2;
    arm_set_nzcv_sub(_rn, _op2, _r);
    TS_RUN_STEP(0x08000804u, _cyc);
    }
    /* 08000804  08000804 T beq 0x08000800 */
L_08000804: {
    uint32_t _cyc = 1u + TS_S16(8);
    if (arm_cond_passes(0x0u)) {
        /* The taken cost replaces the untaken one set above, it is not added to it. */
        _cyc = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        g_cpu.R[15] = 0x08000800u;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000804u, 0x08000800u, 0u, 0u);
        runtime_tick(_cyc);
        TS_IDLE(0x08000800u);
        TS_POLL();
        goto L_08000800;
    }
    TS_RUN_STEP(0x08000806u, _cyc);
    }
    /* 08000806  08000806 T bx r14 */
L_08000806: {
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
