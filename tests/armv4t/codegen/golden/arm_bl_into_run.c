/* Calls 0x08000300, then sets r0 to 1, adds 2 and returns through r14. The code after the call
   exists twice: a fast copy that charges both data instructions in one sum, and single steps that
   account for each one and can be resumed at its address. Both copies must leave the same
   registers and charge the same cycles. */
void afunc_08000E00(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        /* The unsigned subtraction also rejects addresses below the range, as they wrap to large
           values. 0x08000E08 gives 4, which is under 0xC and a multiple of 4, so it counts as an
           instruction here. */
        if (_resume - 0x08000E04u < 0xCu && ((_resume - 0x08000E04u) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000E04u: goto L_08000E04;
        case 0x08000E08u: goto L_08000E08;
        case 0x08000E0Cu: goto L_08000E0C;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000E00u);
    TS_INSN(0x08000E00u);
    /* 08000E00  08000e00 A bl 0x08000300 */
L_08000E00: {
    uint32_t _cyc = 3u + TS_S32(8) + TS_N32(8) + TS_S32(8);
    g_cpu.R[14] = 0x08000E04u;
    g_cpu.R[15] = 0x08000300u;
    runtime_call_push_return(0x08000E04u);
    runtime_tick(_cyc);
    _cyc = 0u;
    afunc_08000300();
    if (g_cpu.R[15] != 0x08000E04u) { runtime_call_cancel_return(0x08000E04u); return; }
    /* The cost passed here must equal the one given to runtime_run_fast below, as both stand for
       the same run. */
    TS_CALLED_INTO(0x08000E04u, 2u + 2u * TS_S32(8), E_08000E04);
    }
    /* 08000E04  08000e04 A mov r0,#0x1 */
L_08000E04: {
    if (runtime_run_fast(2u + 2u * TS_S32(8))) {
        E_08000E04: ;
        uint32_t _rc = 0u;
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            uint32_t _r = _op2;
            g_cpu.R[0] = _r;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000002u;
            uint32_t _rn = g_cpu.R[0];
            uint32_t _r = _rn + _op2;
            g_cpu.R[0] = _r;
            _rc += _cyc;
        }
        /* Both instructions left _cyc at 0; their cost is added here at once, 1 + TS_S32(8) for
           each. */
        _rc += 2u + 2u * TS_S32(8);
        /* R15 was not updated during the run, so it is set to the BX address before the handoff. */
        g_cpu.R[15] = 0x08000E0Cu;
        TS_RUN_HANDOFF(_rc);
        {
            /* The BX has its own cost, joined by whatever part of the run's cycles is carried over
               to it. */
            uint32_t _cyc = 3u + TS_S32(8) + TS_RUN_CARRIED(_rc);
            uint32_t _v = g_cpu.R[14];
            g_cpu.R[15] = _v & ~1u;
            if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
            _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
            runtime_tick(_cyc);
            if (runtime_call_should_return(g_cpu.R[15])) return;
            TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
        }
    }
    uint32_t _cyc = 1u + TS_S32(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _r = _op2;
    g_cpu.R[0] = _r;
    TS_RUN_STEP(0x08000E08u, _cyc);
    }
    /* 08000E08  08000e08 A add r0,r0,#0x2 */
L_08000E08: {
    uint32_t _cyc = 1u + TS_S32(8);
    uint32_t _op2 = 0x00000002u;
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn + _op2;
    g_cpu.R[0] = _r;
    TS_RUN_STEP(0x08000E0Cu, _cyc);
    }
    /* 08000E0C  08000e0c A bx r14 */
L_08000E0C: {
    uint32_t _cyc = 3u + TS_S32(8);
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    /* Bit 0 of the target selects Thumb or ARM state and is masked out of R15. */
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
