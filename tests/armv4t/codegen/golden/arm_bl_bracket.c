/* Runs a BL to 0x08000300 and the BX r14 after it, as a C call bracketed by a pushed return
   address. Entry is either fresh, from the top, or a resume at 0x08000204, which skips the call. */
void afunc_08000200(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000204u < 0x4u && ((_resume - 0x08000204u) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000204u: goto L_08000204;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000200u);
    TS_INSN(0x08000200u);
    /* 08000200  08000200 A bl 0x08000300 */
L_08000200: {
    uint32_t _cyc = 3u + TS_S32(8) + TS_N32(8) + TS_S32(8);
    g_cpu.R[14] = 0x08000204u;
    g_cpu.R[15] = 0x08000300u;
    runtime_call_push_return(0x08000204u);
    runtime_tick(_cyc);
    _cyc = 0u;
    afunc_08000300();
    /* The callee may leave with R15 elsewhere; then the pushed return is withdrawn and the caller
       unwinds, since going on would run 0x08000204 at the wrong time. */
    if (g_cpu.R[15] != 0x08000204u) { runtime_call_cancel_return(0x08000204u); return; }
    TS_CALLED(0x08000204u);
    }
    /* 08000204  08000204 A bx r14 */
L_08000204: {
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
