/* Pops one word off the guest stack into R0 and branches to it, in two stepped blocks with no fast
   copy. */
void tfunc_08000A00(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x08000A02u < 0x2u && ((_resume - 0x08000A02u) & 1u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000A02u: goto L_08000A02;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000A00u);
    TS_INSN(0x08000A00u);
    /* 08000A00  08000a00 T ldm r13!,{r0} */
L_08000A00: {
    uint32_t _cyc = 2u + TS_N16(8);
    uint32_t _b = g_cpu.R[13];
    uint32_t _f = _b + 0x4u;
    uint32_t _mc = 0u;
    _mc += runtime_mem_cycles((_b) & ~3u, 4u, 0u);
    /* The address is forced to a word boundary and the value is not rotated, while R13 moves on by
       4 from its unmasked value. */
    g_cpu.R[0] = bus_read_u32((_b) & ~3u);
    _cyc += _mc;
    TS_PREFETCH(_cyc, _mc + 1u, _b, 0x08000A00u, 1u);
    g_cpu.R[13] = _f;
    TS_STEP(0x08000A02u, _cyc);
    }
    /* 08000A02  08000a02 T bx r0 */
L_08000A02: {
    uint32_t _cyc = 3u + TS_S16(8);
    uint32_t _v = g_cpu.R[0];
    g_cpu.R[15] = _v & ~1u;
    /* Bit 0 picks the state: 0x08000101 sets T and continues at 0x08000100. */
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
