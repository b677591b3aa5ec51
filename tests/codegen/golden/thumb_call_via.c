/* Runs a Thumb BX r3: bit 0 of r3 selects Thumb or ARM state in the CPSR, R[15] gets the address
   without that bit, and the dispatch receives the raw value. */
void tfunc_08000A10(void) {
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000A10u);
    /* 08000A10  08000a10 T bx r3 */
L_08000A10:
    g_cpu.R[15] = 0x08000A10u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000A10 = 3u + (uint32_t)g_runtime_waits.s16[8u];
    uint32_t _v_08000A10 = g_cpu.R[3];
    g_cpu.R[15] = _v_08000A10 & ~1u;
    if (_v_08000A10 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000A10 += runtime_refill_cycles(_v_08000A10 & ~1u, _v_08000A10 & 1u);
    runtime_tick(_cyc_08000A10);
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v_08000A10);
}
