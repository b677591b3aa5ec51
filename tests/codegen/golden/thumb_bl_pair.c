/* Runs a Thumb BL as its two halves. The first leaves 0x08000504 in r14; the second adds 4 to it
   and dispatches to 0x08000508. A yield may fall between them, so the half-built target has to
   live in r14 and not in a local. */
void tfunc_08000500(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000502u: goto L_08000502;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000500u);
    /* 08000500  08000500 T bl.hi 0x08000504 */
L_08000500:
    g_cpu.R[15] = 0x08000500u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000500 = 1u + (uint32_t)g_runtime_waits.s16[8u];
    g_cpu.R[14] = 0x08000504u;
    g_cpu.R[15] = 0x08000502u;
    runtime_tick(_cyc_08000500);
    /* 08000502  08000502 T bl.lo 0x00000000 */
L_08000502:
    g_cpu.R[15] = 0x08000502u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000502 = 3u + (uint32_t)g_runtime_waits.s16[8u];
    uint32_t _t_08000502 = (g_cpu.R[14] + 0x4u) & ~1u;
    /* This must follow the target computation, which still needs the old r14. The set bit 0 makes
       a later BX r14 come back in Thumb state. */
    g_cpu.R[14] = 0x08000504u | 1u;
    g_cpu.R[15] = _t_08000502;
    runtime_call_push_return(0x08000504u);
    _cyc_08000502 += runtime_refill_cycles(_t_08000502, 1u);
    runtime_tick(_cyc_08000502);
    _cyc_08000502 = 0u;
    runtime_dispatch(_t_08000502);
    /* If the callee stopped anywhere but the return address, the pushed return is withdrawn and
       R[15] is left as it is for the caller. */
    if (g_cpu.R[15] != 0x08000504u) { runtime_call_cancel_return(0x08000504u); return; }
    g_cpu.R[15] = 0x08000504u;
    runtime_tick(_cyc_08000502);
    /* fall-through to 0x08000504 */
    g_cpu.R[15] = 0x08000504u;
    TESSEL_TAIL_DISPATCH(0x08000504u);
}
