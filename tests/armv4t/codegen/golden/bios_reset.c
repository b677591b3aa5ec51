/* Sets the pc to 0x68, charges three cycles and tail-calls the function for that address. */
void afunc_00000000(void) {
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000000u);
    TS_INSN(0x00000000u);
    /* 00000000  00000000 A b 0x00000068 */
L_00000000: {
    uint32_t _cyc = 3u;
    g_cpu.R[15] = 0x00000068u;
    runtime_tick(_cyc);
    TESSEL_TAIL_CALL(afunc_00000068);
    }
}
