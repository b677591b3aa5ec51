/* Runs a Thumb polling loop: it loads the word at r1, compares it with zero, branches back while
   it is zero and then leaves through r14. The branch is a goto within this function, and each turn
   passes the yield polls, which let the runtime leave a loop whose word stays zero. What one
   instruction hands to the next is kept in g_cpu and not in locals, so any of the four can be the
   entry after a yield. */
void tfunc_08000800(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000802u: goto L_08000802;
        case 0x08000804u: goto L_08000804;
        case 0x08000806u: goto L_08000806;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000800u);
    /* 08000800  08000800 T ldr r0,[r1] */
L_08000800:
    g_cpu.R[15] = 0x08000800u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000800 = 2u + (uint32_t)g_runtime_waits.n16[8u];
    uint32_t _b_08000800 = g_cpu.R[1];
    uint32_t _o_08000800 = 0x00000000u;
    uint32_t _w_08000800 = _b_08000800 + _o_08000800;
    uint32_t _a_08000800 = _w_08000800;
    (void)_w_08000800;
    uint32_t _mc_08000800 = runtime_mem_cycles(_a_08000800, 4u, 0u);
    _cyc_08000800 += _mc_08000800;
    _cyc_08000800 += runtime_prefetch_adjust(_mc_08000800 + 1u, _a_08000800, 0x08000800u, 1u);
    uint32_t _v_08000800 = bus_read_u32(_a_08000800 & ~3u);
    /* A misaligned load rotates the aligned word: with 0x44332211 in memory, an address ending in
       binary 01 gives 0x11443322. The test also keeps the aligned case away from a shift by 32,
       which C leaves undefined. */
    if (_a_08000800 & 3u) _v_08000800 = (_v_08000800 >> ((_a_08000800 & 3u) * 8u)) | (_v_08000800 << (32u - (_a_08000800 & 3u) * 8u));
    g_cpu.R[0] = _v_08000800;
    g_cpu.R[15] = 0x08000802u;
    runtime_tick(_cyc_08000800);
    /* 08000802  08000802 T cmps r0,#0x0 */
L_08000802:
    g_cpu.R[15] = 0x08000802u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000802 = 1u + (uint32_t)g_runtime_waits.s16[8u];
    uint32_t _op2_08000802 = 0x00000000u;
    uint32_t _rn_08000802 = g_cpu.R[0];
    uint32_t _r_08000802 = _rn_08000802 - _op2_08000802;
    /* Z ends up set exactly when r0 is zero, which is what the branch at 0x08000804 tests. */
    arm_set_nzcv_sub(_rn_08000802, _op2_08000802, _r_08000802);
    g_cpu.R[15] = 0x08000804u;
    runtime_tick(_cyc_08000802);
    /* 08000804  08000804 T beq 0x08000800 */
L_08000804:
    g_cpu.R[15] = 0x08000804u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000804 = 1u + (uint32_t)g_runtime_waits.s16[8u];
    if (arm_cond_passes(0x0u)) {
        /* The taken cost replaces the untaken one instead of adding to it. With s16 at 1 and n16
           at 3 it is 3 + 1 + 3 + 1 = 8, against 2 for falling through. */
        _cyc_08000804 = 3u + (uint32_t)g_runtime_waits.s16[8u] + (uint32_t)g_runtime_waits.n16[8u] + (uint32_t)g_runtime_waits.s16[8u];
        g_cpu.R[15] = 0x08000800u;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000804u, 0x08000800u, 0u, 0u);
        runtime_tick(_cyc_08000804);
        /* The tick comes first, so the finished turn is already charged when the runtime hears of
           the back edge. */
        runtime_idle_backedge(0x08000800u);
        /* The label lies after the entry hook, so the hook runs once per entry and not once per
           turn. */
        goto L_08000800;
    }
    g_cpu.R[15] = 0x08000806u;
    runtime_tick(_cyc_08000804);
    /* 08000806  08000806 T bx r14 */
L_08000806:
    g_cpu.R[15] = 0x08000806u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000806 = 3u + (uint32_t)g_runtime_waits.s16[8u];
    uint32_t _v_08000806 = g_cpu.R[14];
    g_cpu.R[15] = _v_08000806 & ~1u;
    if (_v_08000806 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000806 += runtime_refill_cycles(_v_08000806 & ~1u, _v_08000806 & 1u);
    runtime_tick(_cyc_08000806);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_08000806);
}
