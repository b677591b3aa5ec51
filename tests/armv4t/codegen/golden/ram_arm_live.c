/* Runs two ARM instructions from RAM at whatever base the runtime gives: add an immediate to R0,
   then return through R14. Before each one it checks that RAM still holds the expected code, and
   otherwise sends that address to the dispatcher. */
void nram_0001(void) {
    const uint32_t _ram_base = g_runtime_native_ram_base;
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x03000004u: goto L_03000004;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);
    /* 03000000  03000000 A add r0,r0,#0x1 */
L_03000000: {
    /* The mask leaves out the low 12 bits, the immediate field, so 0xE2800005 still matches and
       adds 5. */
    if (!runtime_native_ram_instruction_matches_masked(_ram_base + 0u, 0xE2800001u, 4u, 0xFFFFF000u)) {
        g_cpu.R[15] = _ram_base + 0u;
        TESSEL_TAIL_DISPATCH(_ram_base + 0u);
    }
    TS_INSN(_ram_base);
    /* Bits 24 to 27 of the address pick the wait entry: base 0x03000000 uses index 3. */
    uint32_t _cyc = 1u + (uint32_t)g_runtime_waits.s32[(_ram_base >> 24) & 15u];
    uint32_t _op2 = runtime_native_arm_immediate(_ram_base);
    uint32_t _rn = g_cpu.R[0];
    uint32_t _r = _rn + _op2;
    g_cpu.R[0] = _r;
    TS_NEXT((_ram_base + 0x4u), _cyc);
    }
    /* 03000004  03000004 A bx r14 */
L_03000004: {
    if (!runtime_native_ram_instruction_matches(_ram_base + 4u, 0xE12FFF1Eu, 4u)) {
        g_cpu.R[15] = _ram_base + 4u;
        TESSEL_TAIL_DISPATCH(_ram_base + 4u);
    }
    TS_INSN((_ram_base + 0x4u));
    uint32_t _cyc = 3u + (uint32_t)g_runtime_waits.s32[(_ram_base >> 24) & 15u];
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
