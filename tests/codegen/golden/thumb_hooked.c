/* Runs a Thumb function of three instructions that pushes r14, sets r0 to 1 and pops the saved
   word into the program counter. gba_mod_function_entry is asked first, and a nonzero answer
   replaces the whole body. A call resumed at the second or third instruction jumps past that
   question and the entry hook, so neither runs again halfway through the function. */
void tfunc_08000400(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000402u: goto L_08000402;
        case 0x08000404u: goto L_08000404;
        default: break;
        }
    }
    if (gba_mod_function_entry(0x08000400u, 1u, &g_cpu)) return;
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000400u);
    /* 08000400  08000400 T stm r13!,{r14} */
L_08000400:
    g_cpu.R[15] = 0x08000400u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000400 = 1u + (uint32_t)g_runtime_waits.n16[8u];
    uint32_t _b_08000400 = g_cpu.R[13];
    /* The stack grows downwards and the store goes to the new top: from 0x03007F00 the word lands
       at 0x03007EFC, where R[13] then points. */
    uint32_t _f_08000400 = _b_08000400 - 0x4u;
    uint32_t _mc_08000400 = 0u;
    _mc_08000400 += runtime_mem_cycles((_b_08000400 - 0x4u) & ~3u, 4u, 0u);
    uint32_t _s14_08000400 = g_cpu.R[14];
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000400u, (_b_08000400 - 0x4u) & ~3u, _s14_08000400, 4u);
    bus_write_u32((_b_08000400 - 0x4u) & ~3u, _s14_08000400);
    _cyc_08000400 += _mc_08000400;
    _cyc_08000400 += runtime_prefetch_adjust(_mc_08000400, _b_08000400 - 0x4u, 0x08000400u, 1u);
    g_cpu.R[13] = _f_08000400;
    g_cpu.R[15] = 0x08000402u;
    runtime_tick(_cyc_08000400);
    /* 08000402  08000402 T movs r0,#0x1 */
L_08000402:
    g_cpu.R[15] = 0x08000402u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000402 = 1u + (uint32_t)g_runtime_waits.s16[8u];
    uint32_t _op2_08000402 = 0x00000001u;
    /* The move has no shift to produce a carry, so the current C flag is handed back in and
       survives the flag update. */
    uint32_t _sc_08000402 = cpsr_c();
    uint32_t _r_08000402 = _op2_08000402;
    arm_set_nzc_logic(_r_08000402, _sc_08000402);
    g_cpu.R[0] = _r_08000402;
    g_cpu.R[15] = 0x08000404u;
    runtime_tick(_cyc_08000402);
    /* 08000404  08000404 T ldm r13!,{r15} */
L_08000404:
    g_cpu.R[15] = 0x08000404u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000404 = 4u + (uint32_t)g_runtime_waits.n16[8u];
    uint32_t _b_08000404 = g_cpu.R[13];
    uint32_t _f_08000404 = _b_08000404 + 0x4u;
    uint32_t _mc_08000404 = 0u;
    _mc_08000404 += runtime_mem_cycles((_b_08000404) & ~3u, 4u, 0u);
    uint32_t _p_08000404 = bus_read_u32((_b_08000404) & ~3u);
    _cyc_08000404 += _mc_08000404;
    /* The load passes one cycle more than its memory cost, where the push above passes the bare
       cost. */
    _cyc_08000404 += runtime_prefetch_adjust(_mc_08000404 + 1u, _b_08000404, 0x08000404u, 1u);
    g_cpu.R[13] = _f_08000404;
    /* Bit 0 is dropped without touching the T bit, since a pop into the program counter does not
       switch state on this processor. A saved 0x08000201 thus continues at 0x08000200 in Thumb. */
    g_cpu.R[15] = _p_08000404 & ~1u;
    _cyc_08000404 += runtime_refill_cycles(g_cpu.R[15], 1u);
    runtime_tick(_cyc_08000404);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
}
