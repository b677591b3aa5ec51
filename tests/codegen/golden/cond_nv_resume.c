/* Runs four ARM instructions from 0x08000100: r0 becomes 1, r1 becomes 2 if the Z flag is set, a
   third move has no effect, and a BX leaves through r14. Each one moves R[15] on and ticks its
   cycles even if its condition fails, so time and position advance either way. */
void afunc_08000100(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000104u: goto L_08000104;
        case 0x08000108u: goto L_08000108;
        case 0x0800010Cu: goto L_0800010C;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000100u);
    /* 08000100  08000100 A mov r0,#0x1 */
L_08000100:
    g_cpu.R[15] = 0x08000100u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _op2_08000100 = 0x00000001u;
    uint32_t _r_08000100 = _op2_08000100;
    g_cpu.R[0] = _r_08000100;
    g_cpu.R[15] = 0x08000104u;
    runtime_tick(_cyc_08000100);
    /* 08000104  08000104 A moveq r1,#0x2 */
L_08000104:
    g_cpu.R[15] = 0x08000104u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000104 = 1u + (uint32_t)g_runtime_waits.s32[8u];
    /* Condition 0 is EQ. The move before it sets no flags, so the outcome depends on the Z flag as
       it stood on entry. */
    if (arm_cond_passes(0x0u)) {
        _cyc_08000104 = 1u + (uint32_t)g_runtime_waits.s32[8u];
        uint32_t _op2_08000104 = 0x00000002u;
        uint32_t _r_08000104 = _op2_08000104;
        g_cpu.R[1] = _r_08000104;
    }
    g_cpu.R[15] = 0x08000108u;
    runtime_tick(_cyc_08000104);
    /* 08000108  08000108 A movnv r1,#0x3 */
L_08000108:
    /* cond NV: never executes */
    g_cpu.R[15] = 0x08000108u;
    /* There is no yield poll at this instruction, so a pending yield is noticed at 0x0800010C. */
    if (g_runtime_insn_trace) runtime_insn_fp();
    g_cpu.R[15] = 0x0800010Cu;
    runtime_tick(1u + (uint32_t)g_runtime_waits.s32[8u]);
    /* 0800010C  0800010c A bx r14 */
L_0800010C:
    g_cpu.R[15] = 0x0800010Cu;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_0800010C = 3u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _v_0800010C = g_cpu.R[14];
    g_cpu.R[15] = _v_0800010C & ~1u;
    /* Bit 0 of the target picks the state: 0x08000201 goes to 0x08000200 in Thumb, 0x08000200 goes
       there in ARM. */
    if (_v_0800010C & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_0800010C += runtime_refill_cycles(_v_0800010C & ~1u, _v_0800010C & 1u);
    runtime_tick(_cyc_0800010C);
    /* On true, R[15] already holds the target, so a plain C return lets the C caller carry on from
       it; otherwise the target is dispatched from here. */
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_0800010C);
}
