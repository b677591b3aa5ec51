/* Runs two ARM instructions, at 0x138 and 0x13C, that leave an interrupt: six registers are popped
   from the stack, then execution goes on at r14 - 4. Each instruction first stores its own address
   in R[15] and polls runtime_should_yield, and hands its cycles to runtime_tick at the end. A
   yield therefore leaves before the instruction has changed anything but R[15], and a later call
   can enter at 0x13C through g_runtime_resume_pc. */
void afunc_00000138(void) {
    if (g_runtime_resume_pc) {
        /* The request is cleared before the jump, so it serves one call and the next plain call
           starts at the top. */
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        switch (_resume) {
        case 0x0000013Cu: goto L_0000013C;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000138u);
    /* 00000138  00000138 A ldm r13!,{r0,r1,r2,r3,r12,r14} */
L_00000138:
    g_cpu.R[15] = 0x00000138u;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_00000138 = 2u;
    uint32_t _b_00000138 = g_cpu.R[13];
    /* Six words of 4 bytes are 0x18, so a stack pointer of 0x03007F88 ends at 0x03007FA0. */
    uint32_t _f_00000138 = _b_00000138 + 0x18u;
    uint32_t _mc_00000138 = 0u;
    _mc_00000138 += runtime_mem_cycles((_b_00000138) & ~3u, 4u, 0u);
    g_cpu.R[0] = bus_read_u32((_b_00000138) & ~3u);
    _mc_00000138 += runtime_mem_cycles((_b_00000138 + 0x4u) & ~3u, 4u, 1u);
    g_cpu.R[1] = bus_read_u32((_b_00000138 + 0x4u) & ~3u);
    _mc_00000138 += runtime_mem_cycles((_b_00000138 + 0x8u) & ~3u, 4u, 1u);
    g_cpu.R[2] = bus_read_u32((_b_00000138 + 0x8u) & ~3u);
    _mc_00000138 += runtime_mem_cycles((_b_00000138 + 0xCu) & ~3u, 4u, 1u);
    g_cpu.R[3] = bus_read_u32((_b_00000138 + 0xCu) & ~3u);
    _mc_00000138 += runtime_mem_cycles((_b_00000138 + 0x10u) & ~3u, 4u, 1u);
    g_cpu.R[12] = bus_read_u32((_b_00000138 + 0x10u) & ~3u);
    _mc_00000138 += runtime_mem_cycles((_b_00000138 + 0x14u) & ~3u, 4u, 1u);
    g_cpu.R[14] = bus_read_u32((_b_00000138 + 0x14u) & ~3u);
    _cyc_00000138 += _mc_00000138;
    g_cpu.R[13] = _f_00000138;
    g_cpu.R[15] = 0x0000013Cu;
    runtime_tick(_cyc_00000138);
    /* 0000013C  0000013c A subs r15,r14,#0x4 */
L_0000013C:
    g_cpu.R[15] = 0x0000013Cu;
    if (runtime_should_yield()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_0000013C = 3u;
    uint32_t _op2_0000013C = 0x00000004u;
    uint32_t _rn_0000013C = g_cpu.R[14];
    uint32_t _r_0000013C = _rn_0000013C - _op2_0000013C;
    /* User (0x10) and System (0x1F) modes have no saved status register on ARM, so they do an
       ordinary flag-setting subtraction below. In the other modes this path returns without
       setting flags from the result. */
    if ((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu) {
        _cyc_0000013C += runtime_exception_return_refill(_r_0000013C);
        runtime_tick(_cyc_0000013C);
        runtime_exception_return(_r_0000013C);
        return;
    }
    arm_set_nzcv_sub(_rn_0000013C, _op2_0000013C, _r_0000013C);
    g_cpu.R[15] = _r_0000013C & ~3u;
    _cyc_0000013C += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_tick(_cyc_0000013C);
    TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
}
