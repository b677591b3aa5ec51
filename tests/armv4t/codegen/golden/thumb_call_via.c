/* Jumps to the address in R3, with bit 0 choosing Thumb or ARM state, and leaves through the
   dispatcher without testing for a return. */
void tfunc_08000A10(void) {
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000A10u);
    TS_INSN(0x08000A10u);
    /* 08000A10  08000a10 T bx r3 */
L_08000A10: {
    uint32_t _cyc = 3u + TS_S16(8);
    uint32_t _v = g_cpu.R[3];
    g_cpu.R[15] = _v & ~1u;
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
