/* Runs three ARM instructions: it loads R0 from the literal at 0x0800060C, stores it at the
   address in R1, then jumps to R14. The load and store exist twice: as one fast run that uses
   direct pointers and sums cycles in _rc, and as single steps over the bus. If a pointer lookup
   gives null, the run drops to the single step of that instruction. A nonzero resume pc skips the
   entry code and continues at a later label. */
void afunc_08000600(void) {
    if (g_runtime_resume_pc) {
        /* Cleared as soon as it is read, so the next call starts at the top instead of resuming
           again. */
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        /* One unsigned compare checks both bounds: 0x08000608 gives 4 and passes, while 0x08000600
           wraps to 0xFFFFFFFC and fails. */
        if (_resume - 0x08000604u < 0x8u && ((_resume - 0x08000604u) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000604u: goto L_08000604;
        case 0x08000608u: goto L_08000608;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000600u);
    /* The jump lands inside the fast block and so skips its runtime_run_fast test, which takes the
       same cycle budget. */
    if (TS_ENTRY_FAST(5u + TS_N32(2) + TS_N32(3) + 3u * TS_N32(8) + 2u * TS_S16(8))) { g_cpu.R[15] = 0x08000600u; goto E_08000600; }
    TS_INSN(0x08000600u);
    /* 08000600  08000600 A ldr r0,[r15,#0x4] */
L_08000600: {
    if (runtime_run_fast(5u + TS_N32(2) + TS_N32(3) + 3u * TS_N32(8) + 2u * TS_S16(8))) {
        E_08000600: ;
        uint32_t _rc = 0u;
        uint32_t _xpc = 0u, _xr = 1u, _xs = 0u;
        {
            uint32_t _cyc = 0u;
            uint32_t _a = 0x0800060Cu;
            uint32_t _mc;
            const uint8_t* _p = runtime_fast_read_mc(0x0800060Cu, 4u, &_mc);
            if (__builtin_expect(_p == 0, 0)) {
                /* R0 and the cycle total are still untouched here, so the slow copy can redo the
                   load from the start. */
                goto S_08000600;
            }
            _cyc += _mc;
            uint32_t _v = runtime_fast_load32(_p, 0x0800060Cu, 0x08000600u, 0u);
            g_cpu.R[0] = _v;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _b = g_cpu.R[1];
            uint32_t _o = 0x00000000u;
            uint32_t _w = _b + _o;
            uint32_t _a = _w;
            uint32_t _mc;
            uint8_t* _p = runtime_fast_ram_mc(_a & ~3u, 4u, &_mc);
            if (__builtin_expect(_p == 0, 0)) {
                /* The load is already done, so its cost is charged and only the store is repeated,
                   at 0x08000604. */
                _rc += 2u + TS_N32(8);
                _xpc = 0x08000604u;
                _xr = 0x08000600u;
                _xs = 0u;
                goto Q_08000600;
            }
            _cyc += _mc;
            TS_PREFETCH(_cyc, _mc, _a, 0x08000604u, 0u);
            uint32_t _sv = g_cpu.R[0];
            runtime_fast_store32(_p, _a & ~3u, _sv);
            _rc += _cyc;
        }
        /* This is 2 + N32 for the load plus 1 + N32 for the store; the data access cycles were
           added in the blocks above. */
        _rc += 3u + 2u * TS_N32(8);
        TS_FAST_STORES(1u);
        runtime_fast_read_state(0x08000600u, 0u);
        g_cpu.R[15] = 0x08000608u;
        TS_RUN_END(_rc);
        goto L_08000608;
        if (0) {
        Q_08000600: ;
            if (_xr != 1u) runtime_fast_read_state(_xr, 0u);
            TS_FAST_STORES(_xs);
            g_cpu.R[15] = _xpc;
            TS_RUN_END(_rc);
            goto L_08000604;
        }
    }
    S_08000600: ;
    uint32_t _cyc = 2u + TS_N32(8);
    uint32_t _a = 0x0800060Cu;
    uint32_t _mc = runtime_mem_cycles(_a, 4u, 0u);
    _cyc += _mc;
    uint32_t _v = bus_read_u32(0x0800060Cu);
    g_cpu.R[0] = _v;
    TS_RUN_STEP(0x08000604u, _cyc);
    }
    /* 08000604  08000604 A str r0,[r1] */
L_08000604: {
    uint32_t _cyc = 1u + TS_N32(8);
    uint32_t _b = g_cpu.R[1];
    uint32_t _o = 0x00000000u;
    uint32_t _w = _b + _o;
    uint32_t _a = _w;
    uint32_t _mc = runtime_mem_cycles(_a, 4u, 0u);
    _cyc += _mc;
    TS_PREFETCH(_cyc, _mc, _a, 0x08000604u, 0u);
    uint32_t _sv = g_cpu.R[0];
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000604u, _a & ~3u, _sv, 4u);
    /* The address is forced to a word boundary, so R1 = 0x03000002 writes at 0x03000000. */
    bus_write_u32(_a & ~3u, _sv);
    TS_RUN_STEP(0x08000608u, _cyc);
    }
    /* 08000608  08000608 A mov r15,r14 */
L_08000608: {
    uint32_t _cyc = 3u + TS_S32(8);
    uint32_t _v = g_cpu.R[14];
    uint32_t _op2 = _v;
    uint32_t _r = _op2;
    /* A mov to R15 clears two bits and leaves the T bit alone, so execution stays in ARM state. */
    g_cpu.R[15] = _r & ~3u;
    _cyc += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
    }
}
