/* Runs a Thumb return made of two instructions: the return address is popped into r0, then BX r0
   jumps to it. Since the address waits in g_cpu.R[0], a yield between the two can resume at
   0x08000A02 without popping again. Unlike a pop straight into the program counter, the BX obeys
   bit 0 of the address, so it can return to ARM code. */
void tfunc_08000A00(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x08000A02u: goto L_08000A02;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000A00u);
    /* 08000A00  08000a00 T ldm r13!,{r0} */
L_08000A00:
    g_cpu.R[15] = 0x08000A00u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000A00 = 2u + (uint32_t)g_runtime_waits.n16[8u];
    uint32_t _b_08000A00 = g_cpu.R[13];
    uint32_t _f_08000A00 = _b_08000A00 + 0x4u;
    uint32_t _mc_08000A00 = 0u;
    _mc_08000A00 += runtime_mem_cycles((_b_08000A00) & ~3u, 4u, 0u);
    g_cpu.R[0] = bus_read_u32((_b_08000A00) & ~3u);
    _cyc_08000A00 += _mc_08000A00;
    _cyc_08000A00 += runtime_prefetch_adjust(_mc_08000A00 + 1u, _b_08000A00, 0x08000A00u, 1u);
    g_cpu.R[13] = _f_08000A00;
    g_cpu.R[15] = 0x08000A02u;
    runtime_tick(_cyc_08000A00);
    /* 08000A02  08000a02 T bx r0 */
L_08000A02:
    g_cpu.R[15] = 0x08000A02u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000A02 = 3u + (uint32_t)g_runtime_waits.s16[8u];
    uint32_t _v_08000A02 = g_cpu.R[0];
    g_cpu.R[15] = _v_08000A02 & ~1u;
    /* A popped 0x08000123 continues at 0x08000122 in Thumb, while 0x08000120 clears the T bit and
       continues in ARM. */
    if (_v_08000A02 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000A02 += runtime_refill_cycles(_v_08000A02 & ~1u, _v_08000A02 & 1u);
    runtime_tick(_cyc_08000A02);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_08000A02);
}
