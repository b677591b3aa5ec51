/* Runs a bl at 0x08000200 and the bx r14 after it as C on the registers in g_cpu. Each instruction
   puts its address in R[15] before the yield check, so a later entry can resume there through
   g_runtime_resume_pc. The return address is pushed before the callee runs, and execution
   continues here only if the callee leaves that address in R[15]. */
void afunc_08000200(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000204u: goto L_08000204;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000200u);
    /* 08000200  08000200 A bl 0x08000300 */
L_08000200:
    g_cpu.R[15] = 0x08000200u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000200 = 3u + (uint32_t)g_runtime_waits.s32[8u] + (uint32_t)g_runtime_waits.n32[8u] + (uint32_t)g_runtime_waits.s32[8u];
    g_cpu.R[14] = 0x08000204u;
    g_cpu.R[15] = 0x08000300u;
    runtime_call_push_return(0x08000204u);
    runtime_tick(_cyc_08000200);
    /* Already charged before the call, so the tick after it adds nothing. */
    _cyc_08000200 = 0u;
    afunc_08000300();
    /* Any other R[15] means the callee did not return here, so the pushed address is withdrawn and
       this function unwinds too. */
    if (g_cpu.R[15] != 0x08000204u) { runtime_call_cancel_return(0x08000204u); return; }
    g_cpu.R[15] = 0x08000204u;
    runtime_tick(_cyc_08000200);
    /* 08000204  08000204 A bx r14 */
L_08000204:
    g_cpu.R[15] = 0x08000204u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000204 = 3u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _v_08000204 = g_cpu.R[14];
    g_cpu.R[15] = _v_08000204 & ~1u;
    if (_v_08000204 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000204 += runtime_refill_cycles(_v_08000204 & ~1u, _v_08000204 & 1u);
    runtime_tick(_cyc_08000204);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_08000204);
}
