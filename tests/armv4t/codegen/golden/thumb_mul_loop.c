/* Runs a guest Thumb loop that squares R3, adds the result to R1 and counts R2 down to zero, then
   leaves through R14. Three forms of the loop share the g_cpu registers: a fast turn at
   F_08000B00, a turn at T_08000B00 that can stop after each instruction, and one stepped block per
   instruction. The fast turn works out only the flags its branch reads, while the other two work
   them out at each instruction that sets them. Both fast forms sum cycles in _rc and meet at
   X_08000B00 to leave. A pending g_runtime_resume_pc goes straight to a stepped block. */
void tfunc_08000B00(void) {
    if (g_runtime_resume_pc) {
        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;
        /* Accepts the even addresses 0x08000B02 to 0x08000B08: the last gives 6, 0x08000B0A gives
           8 and fails, and the entry address itself wraps to a huge value. */
        if (_resume - 0x08000B02u < 0x8u && ((_resume - 0x08000B02u) & 1u) == 0u) TS_INSN(_resume);
        switch (_resume) {
        case 0x08000B02u: goto L_08000B02;
        case 0x08000B04u: goto L_08000B04;
        case 0x08000B06u: goto L_08000B06;
        case 0x08000B08u: goto L_08000B08;
        default: break;
        }
    }
    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000B00u);
    if (TS_ENTRY_FAST(10u + 2u * TS_N16(8) + 5u * TS_S16(8))) { g_cpu.R[15] = 0x08000B00u; goto E_08000B00; }
    TS_INSN(0x08000B00u);
    /* 08000B00  08000b00 T muls r3,r3,r3 */
L_08000B00: {
    if (runtime_run_fast(10u + 2u * TS_N16(8) + 5u * TS_S16(8))) {
        E_08000B00: ;
        /* These five values are not const because the stops in the T_08000B00 turn work them out
           again in their last argument. */
        uint32_t _bd = 10u + 2u * TS_N16(8) + 5u * TS_S16(8);
        uint32_t _st = 3u + TS_N16(8) + 2u * TS_S16(8);
        int64_t _bi = TS_RUN_IDLE_BOUND(_bd);
        uint32_t _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        int64_t _lim = TS_RUN_LIMIT(_bi);
        TS_FLAGS_IN();
        TS_TURN_MEMO(_pm0);
        uint32_t _rc = 0u;
        uint32_t _da = 0u, _db = 0u;
        F_08000B00: ;
        {
            uint32_t _cyc = 0u;
            uint32_t _m = g_cpu.R[3];
            uint32_t _s = g_cpu.R[3];
            /* The cycle count depends on the operand, so it is taken before R3 is overwritten. */
            uint32_t _mw = runtime_mul_cycles(_m, 1u, 0u);
            _cyc += _mw;
            TS_PREFETCH_TURN(_cyc, _mw, 0u, 0x08000B00u, 1u, _pm0);
            uint32_t _r = _m * _s;
            /* No flags are set here or by the add below, because the subtract sets all four before
               the branch reads them. A new exit between them would need those flags. */
            g_cpu.R[3] = _r;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _v = g_cpu.R[3];
            uint32_t _op2 = _v;
            uint32_t _rn = g_cpu.R[1];
            uint32_t _r = _rn + _op2;
            g_cpu.R[1] = _r;
            _rc += _cyc;
        }
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            uint32_t _rn = g_cpu.R[2];
            uint32_t _r = _rn - _op2;
            /* Only the branch reads these flags within the turn, so they stay as operands until
               TS_FLAGS_SETTLE_SUB. */
            TS_FLAGS_DEFER_SUB(_rn, _op2, _r);
            g_cpu.R[2] = _r;
            _rc += _cyc;
        }
        _rc += _st;
        /* The loop ends when the subtract gives zero: R2 at 1 leaves after this turn, while R2 at
           0 wraps to 0xFFFFFFFF and goes on. */
        if (TS_DEFER_SUB_COND(0x1u)) {
            _rc += _tk;
            TS_RUN_AGAIN_IDLE_SPLIT(_rc, 0x08000B00u, _lim, F_08000B00, T_08000B00, L_08000B00, TS_FLAGS_SETTLE_SUB(), (g_cpu.R[15] = 0x08000B00u, TS_FLAGS_OUT()));
        }
        _rc += 1u + TS_S16(8);
        /* Settling must come before X_08000B00: the other turn jumps to that label with its flags
           already worked out, and has no deferred subtract to settle. */
        TS_FLAGS_SETTLE_SUB();
        X_08000B00: ;
        TS_FLAGS_OUT();
        g_cpu.R[15] = 0x08000B08u;
        TS_RUN_HANDOFF(_rc);
        {
            uint32_t _cyc = 3u + TS_S16(8) + TS_RUN_CARRIED(_rc);
            uint32_t _v = g_cpu.R[14];
            g_cpu.R[15] = _v & ~1u;
            if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
            _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
            runtime_tick(_cyc);
            if (runtime_call_should_return(g_cpu.R[15])) return;
            TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
        }
        /* Same three instructions as the fast turn, but since the run may stop after any of them,
           each one leaves its flags complete. */
        T_08000B00: ;
        {
            uint32_t _cyc = 0u;
            uint32_t _m = g_cpu.R[3];
            uint32_t _s = g_cpu.R[3];
            uint32_t _mw = runtime_mul_cycles(_m, 1u, 0u);
            _cyc += _mw;
            TS_PREFETCH_TURN(_cyc, _mw, 0u, 0x08000B00u, 1u, _pm0);
            uint32_t _r = _m * _s;
            g_cpu.R[3] = _r;
            TS_FLAGS_NZ(_r);
            /* The fetch cost is added per instruction here. Over the three it comes to 3u +
               TS_N16(8) + 2u * TS_S16(8), the same as _st. */
            _rc += 1u + TS_N16(8) + _cyc;
        }
        /* The stop is given the next instruction's stepped block, with R15 set to that address and
           the flags written out to match. The last argument reloads the flags and all the limits. */
        TS_RUN_STOP(_rc, L_08000B02, (g_cpu.R[15] = 0x08000B02u, TS_FLAGS_OUT()), (TS_FLAGS_RELOAD(), _bd = 10u + 2u * TS_N16(8) + 5u * TS_S16(8), _st = 3u + TS_N16(8) + 2u * TS_S16(8), _bi = TS_RUN_IDLE_BOUND(_bd), _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8), _lim = TS_RUN_LIMIT(_bi)));
        {
            uint32_t _cyc = 0u;
            uint32_t _v = g_cpu.R[3];
            uint32_t _op2 = _v;
            uint32_t _rn = g_cpu.R[1];
            uint32_t _r = _rn + _op2;
            TS_FLAGS_NZCV_ADD(_rn, _op2, _r);
            g_cpu.R[1] = _r;
            _rc += 1u + TS_S16(8) + _cyc;
        }
        TS_RUN_STOP(_rc, L_08000B04, (g_cpu.R[15] = 0x08000B04u, TS_FLAGS_OUT()), (TS_FLAGS_RELOAD(), _bd = 10u + 2u * TS_N16(8) + 5u * TS_S16(8), _st = 3u + TS_N16(8) + 2u * TS_S16(8), _bi = TS_RUN_IDLE_BOUND(_bd), _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8), _lim = TS_RUN_LIMIT(_bi)));
        {
            uint32_t _cyc = 0u;
            uint32_t _op2 = 0x00000001u;
            uint32_t _rn = g_cpu.R[2];
            uint32_t _r = _rn - _op2;
            TS_FLAGS_NZCV_SUB(_rn, _op2, _r);
            g_cpu.R[2] = _r;
            _rc += 1u + TS_S16(8) + _cyc;
        }
        TS_RUN_STOP(_rc, L_08000B06, (g_cpu.R[15] = 0x08000B06u, TS_FLAGS_OUT()), (TS_FLAGS_RELOAD(), _bd = 10u + 2u * TS_N16(8) + 5u * TS_S16(8), _st = 3u + TS_N16(8) + 2u * TS_S16(8), _bi = TS_RUN_IDLE_BOUND(_bd), _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8), _lim = TS_RUN_LIMIT(_bi)));
        if (TS_FLAGS_COND(0x1u)) {
            _rc += 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
            /* Gets the same TS_IDLE call that the stepped branch makes when it goes back to the
               head. */
            TS_RUN_STOP_BACK(_rc, L_08000B00, (g_cpu.R[15] = 0x08000B00u, TS_FLAGS_OUT()), TS_IDLE(0x08000B00u));
            /* (void)0 stands where the fast turn settles its flags, as this turn deferred none. */
            TS_RUN_AGAIN_IDLE_SPLIT(_rc, 0x08000B00u, _lim, F_08000B00, T_08000B00, L_08000B00, (void)0, (g_cpu.R[15] = 0x08000B00u, TS_FLAGS_OUT()));
        }
        _rc += 1u + TS_S16(8);
        TS_RUN_STOP(_rc, L_08000B08, (g_cpu.R[15] = 0x08000B08u, TS_FLAGS_OUT()), (TS_FLAGS_RELOAD(), _bd = 10u + 2u * TS_N16(8) + 5u * TS_S16(8), _st = 3u + TS_N16(8) + 2u * TS_S16(8), _bi = TS_RUN_IDLE_BOUND(_bd), _tk = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8), _lim = TS_RUN_LIMIT(_bi)));
        goto X_08000B00;
    }
    /* The stepped form starts here when the fast run is refused, and sets the flags in the guest
       state at once. */
    uint32_t _cyc = 1u + TS_N16(8);
    uint32_t _m = g_cpu.R[3];
    uint32_t _s = g_cpu.R[3];
    uint32_t _mw = runtime_mul_cycles(_m, 1u, 0u);
    _cyc += _mw;
    TS_PREFETCH(_cyc, _mw, 0u, 0x08000B00u, 1u);
    uint32_t _r = _m * _s;
    g_cpu.R[3] = _r;
    arm_set_nz(_r);
    TS_RUN_STEP(0x08000B02u, _cyc);
    }
    /* 08000B02  08000b02 T adds r1,r1,r3 */
L_08000B02: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _v = g_cpu.R[3];
    uint32_t _op2 = _v;
    uint32_t _rn = g_cpu.R[1];
    uint32_t _r = _rn + _op2;
    arm_set_nzcv_add(_rn, _op2, _r);
    g_cpu.R[1] = _r;
    TS_RUN_STEP(0x08000B04u, _cyc);
    }
    /* 08000B04  08000b04 T subs r2,r2,#0x1 */
L_08000B04: {
    uint32_t _cyc = 1u + TS_S16(8);
    uint32_t _op2 = 0x00000001u;
    uint32_t _rn = g_cpu.R[2];
    uint32_t _r = _rn - _op2;
    arm_set_nzcv_sub(_rn, _op2, _r);
    g_cpu.R[2] = _r;
    TS_RUN_STEP(0x08000B06u, _cyc);
    }
    /* 08000B06  08000b06 T bne 0x08000b00 */
L_08000B06: {
    uint32_t _cyc = 1u + TS_S16(8);
    if (arm_cond_passes(0x1u)) {
        _cyc = 3u + TS_S16(8) + TS_N16(8) + TS_S16(8);
        g_cpu.R[15] = 0x08000B00u;
        if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000B06u, 0x08000B00u, 0u, 0u);
        runtime_tick(_cyc);
        TS_IDLE(0x08000B00u);
        TS_POLL();
        /* Going back to the head block asks for a fast run again, so stepping need not last beyond
           one turn. */
        goto L_08000B00;
    }
    TS_RUN_STEP(0x08000B08u, _cyc);
    }
    /* 08000B08  08000b08 T bx r14 */
L_08000B08: {
    uint32_t _cyc = 3u + TS_S16(8);
    uint32_t _v = g_cpu.R[14];
    g_cpu.R[15] = _v & ~1u;
    if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);
    /* R15 and the T bit are already in place, and the return test below reads the new R15. */
    runtime_tick(_cyc);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);
    }
}
