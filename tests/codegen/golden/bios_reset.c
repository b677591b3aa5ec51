/* Runs the ARM branch at address 0: unless the runtime asks to yield, it charges 3 cycles and
   tail-calls afunc_00000068 with R[15] at 0x68. */
void afunc_00000000(void) {
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000000u);
    /* 00000000  00000000 A b 0x00000068 */
L_00000000:
    g_cpu.R[15] = 0x00000000u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_00000000 = 3u;
    g_cpu.R[15] = 0x00000068u;
    runtime_tick(_cyc_00000000);
    TESSEL_TAIL_CALL(afunc_00000068);
}
