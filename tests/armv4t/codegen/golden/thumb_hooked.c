/* Pushes R14, sets R0 to 1 and pops the saved address into the pc. A mod hook gets the first
   chance and can replace the whole function. The fast run covers all three instructions, with
   separate fallbacks for the push and the pop, so whichever stack access has no direct pointer is
   done over the bus. */
void tfunc_08000400(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000402u < 0x4u && ((_resume - 0x08000402u) & 1u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000402u: goto L_08000402;
        case 0x08000404u: goto L_08000404;
        default: break;
        }
    }
    /* A nonzero result skips everything below, including the entry hook. Resumes jump past this
       point, so a function continued midway is not offered to the mod a second time. */
    if (gba_mod_function_entry(0x08000400u, 1u, &g_cpu)) return;
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000400u);
    if (TS_ENTRY_FAST(3u + TS_N16(8) + TS_N32(2) + TS_N32(3) + 2u * TS_S16(8))) { g_cpu.R[15] = 0x08000400u; goto E_08000400; }
    TS_INSN(0x08000400u);
    /* 08000400  08000400 T stm r13!,{r14} */
L_08000400: {
    if (runtime_run_fast(3u + TS_N16(8) + TS_N32(2) + TS_N32(3) + 2u * TS_S16(8))) {
        E_08000400: ;
        TS_FLAGS_IN();
        uint32_t _rc = 0u;
        {
            uint32_t _cyc = 0u;
            uint32_t _b = g_cpu.R[13];
            /* The stack grows down: R13 = 0x03007F00 stores at 0x03007EFC, which becomes the new
               R13. */
            uint32_t _f = _b - 0x4u;
            uint8_t* _p = runtime_fast_ram((_b - 0x4u) & ~3u, 4u);
            if (__builtin_expect(_p == 0, 0)) {
                /* Neither memory nor R13 has changed yet, so the slow copy can do the whole push. */
                goto S_08000400;
            }
            uint32_t _mc = runtime_fast_block_cycles((_b - 0x4u) & ~3u, 1u);
            uint32_t _s14 = g_cpu.R[14];
            runtime_fast_store32(_p + 0, (_b - 0x4u) & ~3u, _s14);
            _cyc += _mc;
            TS_PREFETCH(_cyc, _mc, _b - 0x4u, 0x08000400u, 1u);
            g_cpu.R[13] = _f;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            /* A move of this immediate does not shift, so the old carry is passed through
               unchanged. */
            uint32_t _sc = _fc;
            uint32_t _r = _op2;
            TS_FLAGS_NZC_LOGIC(_r, _sc);
            g_cpu.R[0] = _r;
            _rc += _cyc;
        }
        /* The push costs 1 + N16 and the move 1 + S16; the stack access cycles are already in _rc. */
        _rc += 2u + TS_N16(8) + TS_S16(8);
        TS_FAST_STORES(1u);
        TS_FLAGS_OUT();
        /* Store count, flags and pc are brought up to date before the pop, because the pop may
           leave for the slow path or the dispatcher. */
        g_cpu.R[15] = 0x08000404u;
        {
            uint32_t _cyc = 4u + TS_N16(8);
            uint32_t _b = g_cpu.R[13];
            uint32_t _f = _b + 0x4u;
            uint8_t* _p = runtime_fast_ram((_b) & ~3u, 4u);
            /* Push and move are complete, so their cycles are settled and just the pop is
               repeated. */
            if (__builtin_expect(_p == 0, 0)) {
                g_cpu.R[15] = 0x08000404u;
                TS_RUN_END(_rc);
                goto L_08000404;
            }
            uint32_t _mc = runtime_fast_block_cycles((_b) & ~3u, 1u);
            TS_RUN_HANDOFF(_rc);
            /* The pop's count also takes in the cycles carried over from the two earlier
               instructions, so one tick covers them. */
            _cyc += TS_RUN_CARRIED(_rc);
            uint32_t _pv = runtime_fast_load32(_p + 0, (_b) & ~3u, 0x08000404u, 1u);
            runtime_fast_read_state(0x08000404u, 1u);
            _cyc += _mc;
            TS_PREFETCH(_cyc, _mc + 1u, _b, 0x08000404u, 1u);
            g_cpu.R[13] = _f;
            /* A Thumb pop into the pc on ARMv4T drops bit 0 and does not switch state, so T stays
               as it is. */
            g_cpu.R[15] = _pv & ~1u;
            _cyc += runtime_refill_cycles(g_cpu.R[15], 1u);
            runtime_tick(_cyc);
            if (runtime_call_should_return(g_cpu.R[15])) return;
            TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
        }
    }
    S_08000400: ;
    uint32_t _cyc = 1u + TS_N16(8);
    uint32_t _b = g_cpu.R[13];
    uint32_t _f = _b - 0x4u;
    uint32_t _mc = 0u;
    _mc += runtime_mem_cycles((_b - 0x4u) & ~3u, 4u, 0u);
    uint32_t _s14 = g_cpu.R[14];
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000400u, (_b - 0x4u) & ~3u, _s14, 4u);
    bus_write_u32((_b - 0x4u) & ~3u, _s14);
    _cyc += _mc;
    TS_PREFETCH(_cyc, _mc, _b - 0x4u, 0x08000400u, 1u);
    g_cpu.R[13] = _f;
    TS_RUN_STEP(0x08000402u, _cyc);
    }
    /* 08000402  08000402 T movs r0,#0x1 */
L_08000402: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _sc = cpsr_c();
    uint32_t _r = _op2;
    /* With a result of 1 this clears N and Z; C is written back with its own value. */
    arm_set_nzc_logic(_r, _sc);
    g_cpu.R[0] = _r;
    TS_RUN_STEP(0x08000404u, _cyc);
    }
    /* 08000404  08000404 T ldm r13!,{r15} */
L_08000404: {
    uint32_t _cyc = 4u + TS_N16(8);
    uint32_t _b = g_cpu.R[13];
    uint32_t _f = _b + 0x4u;
    uint32_t _mc = 0u;
    _mc += runtime_mem_cycles((_b) & ~3u, 4u, 0u);
    /* Here _p is the loaded return address, not a host pointer as in the fast run. */
    uint32_t _p = bus_read_u32((_b) & ~3u);
    _cyc += _mc;
    TS_PREFETCH(_cyc, _mc + 1u, _b, 0x08000404u, 1u);
    g_cpu.R[13] = _f;
    g_cpu.R[15] = _p & ~1u;
    _cyc += runtime_refill_cycles(g_cpu.R[15], 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
    }
}
