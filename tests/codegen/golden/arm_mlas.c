/* Multiplies r4 by r3, adds r2, puts the result in r1 and sets N and Z from it, then returns
   through r14. The multiply adds its own cycles, worked out from r3, to those of the fetch. Both
   instructions share g_cpu and can resume after a yield, the first through the default case and
   the second through its label. */
void afunc_08000900(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000904u: goto L_08000904;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000900u);
    /* 08000900  08000900 A mlas r1,r4,r3,r2 */
L_08000900:
    g_cpu.R[15] = 0x08000900u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000900 = 1u + (uint32_t)g_runtime_waits.n32[8u];
    uint32_t _m_08000900 = g_cpu.R[4];
    uint32_t _s_08000900 = g_cpu.R[3];
    uint32_t _mw_08000900 = runtime_mul_cycles(_s_08000900, 1u, 1u);
    _cyc_08000900 += _mw_08000900;
    _cyc_08000900 += runtime_prefetch_adjust(_mw_08000900, 0u, 0x08000900u, 0u);
    /* Unsigned arithmetic wraps like the register: 0x80000000 * 2 + 5 leaves 5. */
    uint32_t _r_08000900 = _m_08000900 * _s_08000900 + g_cpu.R[2];
    g_cpu.R[1] = _r_08000900;
    arm_set_nz(_r_08000900);
    g_cpu.R[15] = 0x08000904u;
    runtime_tick(_cyc_08000900);
    /* 08000904  08000904 A bx r14 */
L_08000904:
    g_cpu.R[15] = 0x08000904u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000904 = 3u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _v_08000904 = g_cpu.R[14];
    g_cpu.R[15] = _v_08000904 & ~1u;
    /* Bit 0 of r14 selects the state: 0x08000301 continues at 0x08000300 in Thumb. */
    if (_v_08000904 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000904 += runtime_refill_cycles(_v_08000904 & ~1u, _v_08000904 & 1u);
    runtime_tick(_cyc_08000904);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_08000904);
}
