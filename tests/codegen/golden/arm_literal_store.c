/* Copies a literal word to the address in r1 and returns through r14, one labelled block per ARM
   instruction. Each block sets R[15], may leave at the yield check, then does its work and charges
   its cycles with runtime_tick. A later entry with g_runtime_resume_pc at a block's address jumps
   there, so finished work is not repeated. */
void afunc_08000600(void) {
    if (g_runtime_resume_pc) {
        /* Cleared before the jump so that the next call starts at the top; an address without a
           case starts there too. */
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000604u: goto L_08000604;
        case 0x08000608u: goto L_08000608;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000600u);
    /* 08000600  08000600 A ldr r0,[r15,#0x4] */
L_08000600:
    g_cpu.R[15] = 0x08000600u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000600 = 2u + (uint32_t)g_runtime_waits.n32[8u];
    /* In ARM state r15 reads as the instruction address plus 8: 0x08000600 + 8 + 4 = 0x0800060C. */
    uint32_t _a_08000600 = 0x0800060Cu;
    uint32_t _mc_08000600 = runtime_mem_cycles(_a_08000600, 4u, 0u);
    _cyc_08000600 += _mc_08000600;
    uint32_t _v_08000600 = bus_read_u32(0x0800060Cu);
    g_cpu.R[0] = _v_08000600;
    g_cpu.R[15] = 0x08000604u;
    runtime_tick(_cyc_08000600);
    /* 08000604  08000604 A str r0,[r1] */
L_08000604:
    g_cpu.R[15] = 0x08000604u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000604 = 1u + (uint32_t)g_runtime_waits.n32[8u];
    uint32_t _b_08000604 = g_cpu.R[1];
    uint32_t _o_08000604 = 0x00000000u;
    uint32_t _w_08000604 = _b_08000604 + _o_08000604;
    uint32_t _a_08000604 = _w_08000604;
    (void)_w_08000604;
    uint32_t _mc_08000604 = runtime_mem_cycles(_a_08000604, 4u, 0u);
    _cyc_08000604 += _mc_08000604;
    _cyc_08000604 += runtime_prefetch_adjust(_mc_08000604, _a_08000604, 0x08000604u, 0u);
    uint32_t _sv_08000604 = g_cpu.R[0];
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000604u, _a_08000604 & ~3u, _sv_08000604, 4u);
    /* A word store ignores the low two address bits: r1 = 0x02000006 writes at 0x02000004. */
    bus_write_u32(_a_08000604 & ~3u, _sv_08000604);
    g_cpu.R[15] = 0x08000608u;
    runtime_tick(_cyc_08000604);
    /* 08000608  08000608 A mov r15,r14 */
L_08000608:
    g_cpu.R[15] = 0x08000608u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000608 = 3u + (uint32_t)g_runtime_waits.s32[8u];
    uint32_t _v_08000608 = g_cpu.R[14];
    uint32_t _op2_08000608 = _v_08000608;
    uint32_t _r_08000608 = _op2_08000608;
    /* This mov cannot switch to Thumb: the low two bits are dropped and the T bit stays as it was. */
    g_cpu.R[15] = _r_08000608 & ~3u;
    _cyc_08000608 += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_tick(_cyc_08000608);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
}
