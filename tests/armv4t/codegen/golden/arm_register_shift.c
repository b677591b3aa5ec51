/* Shifts R2 left by the amount in R3, ands it with R1 into R0, and sets N, Z and the shifter carry
   before returning through R14. */
void afunc_08000700(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000704u < 0x4u && ((_resume - 0x08000704u) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000704u: goto L_08000704;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000700u);
    TS_INSN(0x08000700u);
    /* 08000700  08000700 A ands r0,r1,r2,lsl r3 */
L_08000700: {
    uint32_t _cyc = 2u + TS_S32(8);
    uint32_t _v = g_cpu.R[2];
    /* Just the low byte counts, so R3 = 0x101 shifts by 1. */
    uint32_t _n = g_cpu.R[3] & 0xFFu;
    uint32_t _op2;
    uint32_t _sc;
    /* Shifts of 32 or more are undefined in C, so they get their own cases. Zero keeps the old
       carry. With _v = 0x80000001, a shift of 1 gives 2 with carry 1, and 32 gives 0 with carry 1. */
    if (_n == 0u) { _op2 = _v; _sc = cpsr_c(); }
    else if (_n < 32u) { _op2 = _v << _n; _sc = (_v >> (32u - _n)) & 1u; }
    else if (_n == 32u) { _op2 = 0u; _sc = _v & 1u; }
    else { _op2 = 0u; _sc = 0u; }
    uint32_t _rn = g_cpu.R[1];
    uint32_t _r = _rn & _op2;
    arm_set_nzc_logic(_r, _sc);
    g_cpu.R[0] = _r;
    TS_STEP(0x08000704u, _cyc);
    }
    /* 08000704  08000704 A bx r14 */
L_08000704: {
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
