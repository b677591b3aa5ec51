/* Carries out a Thumb bl in two halves: the first puts 0x08000504 in R14, the second adds the low
   offset, records the return address and calls the target. A callee that comes back elsewhere ends
   this function; otherwise it goes on at 0x08000504. */
void tfunc_08000500(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000502u < 0x2u && ((_resume - 0x08000502u) & 1u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000502u: goto L_08000502;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000500u);
    TS_INSN(0x08000500u);
    /* 08000500  08000500 T bl.hi 0x08000504 */
L_08000500: {
    uint32_t _cyc = 1u + TS_S16(8);
    g_cpu.R[14] = 0x08000504u;
    TS_STEP(0x08000502u, _cyc);
    }
    /* 08000502  08000502 T bl.lo 0x00000000 */
L_08000502: {
    uint32_t _cyc = 3u + TS_S16(8);
    /* Normally 0x08000504 + 4 = 0x08000508. It is taken from R14 because a resume can enter at
       this half. */
    uint32_t _t = (g_cpu.R[14] + 0x4u) & ~1u;
    g_cpu.R[14] = 0x08000504u | 1u;
    g_cpu.R[15] = _t;
    runtime_call_push_return(0x08000504u);
    _cyc += runtime_refill_cycles(_t, 1u);
    runtime_tick(_cyc);
    _cyc = 0u;
    TESSEL_CALL_DISPATCH(_t);
    if (g_cpu.R[15] != 0x08000504u) { runtime_call_cancel_return(0x08000504u); return; }
    TS_NEXT(0x08000504u, _cyc);
    }
    /* fall-through to 0x08000504 */
    g_cpu.R[15] = 0x08000504u;
    TESSEL_TAIL_DISPATCH(0x08000504u);
}
