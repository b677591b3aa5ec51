/* Runs four ARM instructions: R0 becomes 1, R1 becomes 2 if Z is set, a never-executed move just
   costs its cycles, and the last returns through R14. The first two also exist as one fast run,
   which joins the single steps at 0x08000108. */
void afunc_08000100(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        /* Accepts the three word addresses after the entry; 0x08000110 gives 0xC and fails. */
        if (_resume - 0x08000104u < 0xCu && ((_resume - 0x08000104u) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000104u: goto L_08000104;
        case 0x08000108u: goto L_08000108;
        case 0x0800010Cu: goto L_0800010C;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);
    if (TS_ENTRY_FAST(2u + 2u * TS_S32(8))) { g_cpu.R[15] = 0x08000100u; goto E_08000100; }
    TS_INSN(0x08000100u);
    /* 08000100  08000100 A mov r0,#0x1 */
L_08000100: {
    if (runtime_run_fast(2u + 2u * TS_S32(8))) {
        E_08000100: ;
        TS_FLAGS_IN();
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
            /* Condition 0 is EQ. Nothing before it in this run writes flags, so it tests the Z the
               function was entered with, and no flags need writing back afterwards. */
            if (TS_FLAGS_COND(0x0u)) {
                uint32_t _op2 = 0x00000002u;
                uint32_t _r = _op2;
                g_cpu.R[1] = _r;
            }
            _rc += _cyc;
        }
        /* Two instructions at 1 + S32 each, charged the same whether or not the condition held. */
        _rc += 2u + 2u * TS_S32(8);
        g_cpu.R[15] = 0x08000108u;
        TS_RUN_END(_rc);
        goto L_08000108;
    }
    uint32_t _cyc = 1u + TS_S32(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _r = _op2;
    g_cpu.R[0] = _r;
    TS_RUN_STEP(0x08000104u, _cyc);
    }
    /* 08000104  08000104 A moveq r1,#0x2 */
L_08000104: {
    uint32_t _cyc = 1u + TS_S32(8);
    if (arm_cond_passes(0x0u)) {
        /* A passed condition costs the same as a failed one, since the move needs no extra cycles. */
        _cyc = 1u + TS_S32(8);
        uint32_t _op2 = 0x00000002u;
        uint32_t _r = _op2;
        g_cpu.R[1] = _r;
    }
    TS_RUN_STEP(0x08000108u, _cyc);
    }
    /* 08000108  08000108 A movnv r1,#0x3 */
L_08000108: {
    /* cond NV: never executes */
    TS_STEP(0x0800010Cu, 1u + TS_S32(8));
    }
    /* 0800010C  0800010c A bx r14 */
L_0800010C: {
    uint32_t _cyc = 3u + TS_S32(8);
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
