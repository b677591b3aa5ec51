/* Computes R1 = R4 * R3 + R2 modulo 2^32, sets N and Z from the result, then returns through R14
   in the state its bit 0 selects. */
void afunc_08000900(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000904u < 0x4u && ((_resume - 0x08000904u) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000904u: goto L_08000904;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000900u);
    TS_INSN(0x08000900u);
    /* 08000900  08000900 A mlas r1,r4,r3,r2 */
L_08000900: {
    uint32_t _cyc = 1u + TS_N32(8);
    uint32_t _m = g_cpu.R[4];
    uint32_t _s = g_cpu.R[3];
    /* The multiply time depends on the value in R3, so it must be worked out at run time. */
    uint32_t _mw = runtime_mul_cycles(_s, 1u, 1u);
    _cyc += _mw;
    TS_PREFETCH(_cyc, _mw, 0u, 0x08000900u, 0u);
    uint32_t _r = _m * _s + g_cpu.R[2];
    g_cpu.R[1] = _r;
    arm_set_nz(_r);
    TS_STEP(0x08000904u, _cyc);
    }
    /* 08000904  08000904 A bx r14 */
L_08000904: {
    uint32_t _cyc = 3u + TS_S32(8);
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    /* Bit 0 picks the state: 0x08001235 sets T and continues at 0x08001234 in Thumb. */
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
