/* Computes r0 = r1 & (r2 << r3) with flags, then returns through r14. The shift amount is known
   only at run time, so the shifted operand and its carry are worked out together, and the flags
   take that carry because an AND has none. Both instructions work on g_cpu and can resume after a
   yield. */
void afunc_08000700(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000704u: goto L_08000704;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000700u);
    /* 08000700  08000700 A ands r0,r1,r2,lsl r3 */
L_08000700:
    g_cpu.R[15] = 0x08000700u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000700 = 2u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _v_08000700 = g_cpu.R[2];
    /* Only the low byte counts: r3 = 0x101 shifts by 1. */
    uint32_t _n_08000700 = g_cpu.R[3] & 0xFFu;
    uint32_t _op2_08000700;
    uint32_t _sc_08000700;
    /* C leaves shifts by 32 or more undefined, hence the separate ranges. With r2 = 0x80000001, 0
       keeps the current carry, 1 gives 2 with carry 1, 32 gives 0 with carry 1, and 33 gives 0
       with carry 0. */
    if (_n_08000700 == 0u) { _op2_08000700 = _v_08000700; _sc_08000700 = cpsr_c(); }
    else if (_n_08000700 < 32u) { _op2_08000700 = _v_08000700 << _n_08000700; _sc_08000700 = (_v_08000700 >> (32u - _n_08000700)) & 1u; }
    else if (_n_08000700 == 32u) { _op2_08000700 = 0u; _sc_08000700 = _v_08000700 & 1u; }
    else { _op2_08000700 = 0u; _sc_08000700 = 0u; }
    uint32_t _rn_08000700 = g_cpu.R[1];
    uint32_t _r_08000700 = _rn_08000700 & _op2_08000700;
    arm_set_nzc_logic(_r_08000700, _sc_08000700);
    g_cpu.R[0] = _r_08000700;
    g_cpu.R[15] = 0x08000704u;
    runtime_tick(_cyc_08000700);
    /* 08000704  08000704 A bx r14 */
L_08000704:
    g_cpu.R[15] = 0x08000704u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000704 = 3u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _v_08000704 = g_cpu.R[14];
    g_cpu.R[15] = _v_08000704 & ~1u;
    if (_v_08000704 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000704 += runtime_refill_cycles(_v_08000704 & ~1u, _v_08000704 & 1u);
    runtime_tick(_cyc_08000704);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_08000704);
}
