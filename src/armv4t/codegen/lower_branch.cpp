// Branches, calls and BX: a jump inside the function, a direct call of a known
// entry, a call through dispatch bracketed by the call-return stack, or a tail
// dispatch; and the SWI, which ends the function.
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

bool InsnLowering::branch() { return jump(d_.target, nullptr); }

// PC = t, then a goto when t is a slot of the range the jump stays in, else a tail
// transfer. refill: the state of t's refill when the cost does not hold it ("1u" Thumb).
bool InsnLowering::jump(uint32_t t, const char* refill) {
  stmt(format("g_cpu.R[15] = %s;", a(t).c_str()));
  if (refill != nullptr) stmt(format("_cyc += runtime_refill_cycles(%s, %s);", a(t).c_str(), refill));
  if (f_.inner_target(pc_, t)) {
    stmt(format("if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, %s, %s, 0u, 0u);",
                a(pc_).c_str(), a(t).c_str()));
    stmt("runtime_tick(_cyc);");
    if (f_.idle_candidate(pc_, t)) {
      stmt(format("%s(%s);", f_.ticks_poll() ? "TS_IDLE" : "runtime_idle_backedge", a(t).c_str()));
    }
    if (f_.ticks_poll()) stmt("TS_POLL();");
    stmt(format("goto L_%08X;", t));
    return true;
  }
  stmt("runtime_tick(_cyc);");
  stmt(f_.own_entry(pc_, t) ? "return;" : f_.tail_to(t));
  return true;
}

void InsnLowering::call_check(const std::string& ret) {
  stmt(format("if (g_cpu.R[15] != %s) { runtime_call_cancel_return(%s); return; }", ret.c_str(), ret.c_str()));
}

bool InsnLowering::arm_call() {
  const uint32_t t = d_.target;
  const std::string ret = a(pc_ + 4);
  stmt(format("g_cpu.R[14] = %s;", ret.c_str()));
  if (f_.noreturn_callee(pc_) != nullptr) return branch();  // never comes back: a jump
  stmt(format("g_cpu.R[15] = %s;", a(t).c_str()));
  stmt(format("runtime_call_push_return(%s);", ret.c_str()));
  stmt("runtime_tick(_cyc);");
  stmt("_cyc = 0u;");
  if (f_.known(t, false)) {
    stmt(f_.callee_name(t, false) + "();");
  } else {
    stmt(format("runtime_dispatch(%s);", a(t).c_str()));
  }
  call_check(ret);
  return false;
}

bool InsnLowering::thumb_call() {
  const std::string ret = a(pc_ + 2);
  if (const uint32_t* callee = f_.noreturn_callee(pc_)) {
    // Never comes back: r14 as the pair leaves it, then a jump, local inside the range.
    stmt(format("g_cpu.R[14] = %s | 1u;", ret.c_str()));
    return jump(*callee, "1u");
  }
  stmt(format("uint32_t _t = (g_cpu.R[14] + 0x%Xu) & ~1u;", d_.imm24));
  stmt(format("g_cpu.R[14] = %s | 1u;", ret.c_str()));
  stmt("g_cpu.R[15] = _t;");
  stmt(format("runtime_call_push_return(%s);", ret.c_str()));
  stmt("_cyc += runtime_refill_cycles(_t, 1u);");
  stmt("runtime_tick(_cyc);");
  stmt("_cyc = 0u;");
  stmt("TESSEL_CALL_DISPATCH(_t);");
  call_check(ret);
  return false;
}

bool InsnLowering::bx() {
  stmt(format("uint32_t _v = %s;", reg(d_.rm, pc_ + (thumb_ ? 4 : 8)).c_str()));
  stmt("g_cpu.R[15] = _v & ~1u;");
  stmt("if (_v & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;");
  stmt("_cyc += runtime_refill_cycles(_v & ~1u, _v & 1u);");
  stmt("runtime_tick(_cyc);");
  if (f_.bx_returns(d_)) stmt("if (runtime_call_should_return(g_cpu.R[15])) return;");
  stmt("TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);");
  return true;
}

}  // namespace armv4t::lowering
