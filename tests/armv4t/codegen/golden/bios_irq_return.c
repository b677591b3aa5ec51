/* Pops R0-R3, R12 and R14 from the stack at R13, then leaves for R14 - 4. In a mode with a saved
   status register this is an exception return; in User or System mode it is a plain jump that also
   sets the flags. */
void afunc_00000138(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        if (_resume - 0x0000013Cu < 0x4u && ((_resume - 0x0000013Cu) & 3u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x0000013Cu: goto L_0000013C;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000138u);
    TS_INSN(0x00000138u);
    /* 00000138  00000138 A ldm r13!,{r0,r1,r2,r3,r12,r14} */
L_00000138: {
    uint32_t _cyc = 2u;
    uint32_t _b = g_cpu.R[13];
    /* Six words of four bytes make 0x18, the amount R13 rises by once every read is finished. */
    uint32_t _f = _b + 0x18u;
    uint32_t _mc = 0u;
    _mc += runtime_mem_cycles((_b) & ~3u, 4u, 0u);
    g_cpu.R[0] = bus_read_u32((_b) & ~3u);
    _mc += runtime_mem_cycles((_b + 0x4u) & ~3u, 4u, 1u);
    g_cpu.R[1] = bus_read_u32((_b + 0x4u) & ~3u);
    _mc += runtime_mem_cycles((_b + 0x8u) & ~3u, 4u, 1u);
    g_cpu.R[2] = bus_read_u32((_b + 0x8u) & ~3u);
    _mc += runtime_mem_cycles((_b + 0xCu) & ~3u, 4u, 1u);
    g_cpu.R[3] = bus_read_u32((_b + 0xCu) & ~3u);
    _mc += runtime_mem_cycles((_b + 0x10u) & ~3u, 4u, 1u);
    g_cpu.R[12] = bus_read_u32((_b + 0x10u) & ~3u);
    _mc += runtime_mem_cycles((_b + 0x14u) & ~3u, 4u, 1u);
    g_cpu.R[14] = bus_read_u32((_b + 0x14u) & ~3u);
    _cyc += _mc;
    g_cpu.R[13] = _f;
    TS_STEP(0x0000013Cu, _cyc);
    }
    /* 0000013C  0000013c A subs r15,r14,#0x4 */
L_0000013C: {
    uint32_t _cyc = 3u;
    uint32_t _op2 = 0x00000004u;
    uint32_t _rn = g_cpu.R[14];
    /* For example, R14 = 0x08000104 continues at 0x08000100. */
    uint32_t _r = _rn - _op2;
    /* 0x10 and 0x1F are User and System mode, which have no SPSR to restore the status from. */
    if ((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu) {
        _cyc += runtime_exception_return_refill(_r);
        runtime_exception_return(_r);
        runtime_tick(_cyc);
        return;
    }
    arm_set_nzcv_sub(_rn, _op2, _r);
    g_cpu.R[15] = _r & ~3u;
    _cyc += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_tick(_cyc);
    TESSEL_TAIL_DISPATCH(g_cpu.R[15]);
    }
}
