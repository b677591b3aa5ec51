// The per-instruction sequence around an effect, and which class lowers it.
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

// Emits the whole sequence for one instruction: the cost in _cyc, a condition test if needed, the
// effect, then the closing step to the next address. InsnLowering::effect picks the lowering by
// operation and returns true when the emitted code has already left. That answer decides whether a
// closing step is still wanted: a conditional instruction keeps one, since its failed condition
// falls through. The code that leaves ticks _cyc itself or hands over to the SWI path, so the
// closing step must not follow it.
bool lower_instruction(const Frame& f, Text& t, uint32_t pc, const DecodedInsn& d, bool ok, bool in_run) {
  if (!ok || d.undefined) {
    t.put(format("    /* undefined encoding at 0x%08X */", pc));
    t.put(format("    runtime_unimplemented_op(\"undefined\", %s);", f.address(pc).c_str()));
    t.put("    return;");
    return true;
  }
  const uint32_t next = pc + f.width();
  // The function's fall-through dispatches, and the entered function polls.
  const bool step = f.ticks_poll() && next != f.range_end();
  const char* close = step ? (in_run ? "TS_RUN_STEP" : "TS_STEP") : "TS_NEXT";
  // Condition 15 emits no effect, yet the instruction still costs its fetch and one cycle.
  if (d.cond == 15) {
    t.put("    /* cond NV: never executes */");
    if (!f.ticks_poll()) {
      t.put(format("    g_cpu.R[15] = %s;", f.address(pc).c_str()));
      t.put("    if (g_runtime_insn_trace) runtime_insn_fp();");
    }
    t.put(format("    %s(%s, %s);", close, f.address(next).c_str(), render(not_executed_cost(f, pc)).c_str()));
    return false;
  }
  if (!f.ticks_poll()) t.put(format("    TS_INSN(%s);", f.address(pc).c_str()));
  const bool conditional = d.cond != 14;
  const bool swi = d.op == Op::Swi;
  if (!conditional) {
    t.put(format("    uint32_t _cyc = %s;", render(swi ? not_executed_cost(f, pc) : executed_cost(f, d)).c_str()));
  } else {
    // _cyc starts at the cost of a failed condition and is overwritten inside the if, so the
    // shared closing step charges the right amount either way. An SWI keeps the starting value in
    // both forms.
    t.put(format("    uint32_t _cyc = %s;", render(not_executed_cost(f, pc)).c_str()));
    t.put(format("    if (arm_cond_passes(0x%Xu)) {", d.cond));
    t.indent = 1;
    if (!swi) t.stmt(format("_cyc = %s;", render(executed_cost(f, d)).c_str()));
  }
  const bool leaves = InsnLowering(f, t, d).effect();
  if (conditional) {
    t.indent = 0;
    t.put("    }");
  }
  // Nothing can follow an unconditional exit, so the caller learns that the path ends here.
  if (leaves && !conditional) return true;
  if (!conditional && (d.op == Op::Bl || d.op == Op::BlLo) && step && !in_run) {
    // The call ticked its cycles before the callee ran: only the poll is left.
    t.put("    " + f.call_returned(next));
    return false;
  }
  // Calls that reach this line have set _cyc to 0 after their own tick, so their cycles are not
  // counted twice.
  t.put(format("    %s(%s, _cyc);", close, f.address(next).c_str()));
  return false;
}

// A null fast selects the general forms, with bus calls and CPSR flags. live_ is settled once here
// and makes operand2 emit a run-time read of the immediate in place of a constant.
InsnLowering::InsnLowering(const Frame& f, Text& t, const DecodedInsn& d, const FastCopy* fast, bool dead_flags)
    : f_(f),
      t_(t),
      d_(d),
      pc_(d.address),
      thumb_(f.thumb()),
      fast_(fast),
      skip_flags_(dead_flags),
      live_(f.live_immediate(d)) {}

bool InsnLowering::effect() {
  const Op op = d_.op;
  if (is_data_processing(op)) return data_processing();
  switch (op) {
    case Op::B: return branch();
    case Op::Bl: return arm_call();
    case Op::Bx: return bx();
    // The first half of a Thumb call only parks a partial address in r14. The second half, in
    // thumb_call, adds its offset to whatever r14 holds by then, so the two may be separated.
    case Op::BlHi:
      stmt(format("g_cpu.R[14] = %s;", a(d_.target).c_str()));
      return false;
    case Op::BlLo: return thumb_call();
    case Op::Ldr: case Op::Str: case Op::Ldrb: case Op::Strb: case Op::Ldrh: case Op::Strh:
    case Op::Ldrsb: case Op::Ldrsh:
      return single_transfer();
    case Op::Ldm: case Op::Stm: return block_transfer();
    case Op::Swp: case Op::Swpb: swap(); return false;
    case Op::Mul: case Op::Mla: case Op::Umull: case Op::Umlal: case Op::Smull: case Op::Smlal:
      multiply();
      return false;
    case Op::Swi:
      // PC has to point past the SWI before the transfer, as that is where execution resumes.
      stmt(format("g_cpu.R[15] = %s;", a(pc_ + f_.width()).c_str()));
      stmt(format("TESSEL_TAIL_SWI(0x%08Xu);", d_.imm24));
      return true;
    case Op::Mrs: case Op::Msr:
      status_transfer();
      return false;
    default:
      stmt(format("runtime_unimplemented_op(\"%s\", %s);", op_mnemonic(op), a(pc_).c_str()));
      stmt("return;");
      return true;
  }
}

void InsnLowering::write_pc(const std::string& value) {
  // PC is stored first because the refill cost is read from it. The tick comes last so that it
  // includes the refill; the caller still has to emit the dispatch.
  stmt("g_cpu.R[15] = " + value + ";");
  stmt(format("_cyc += runtime_refill_cycles(g_cpu.R[15], %uu);", thumb_ ? 1u : 0u));
  stmt("runtime_tick(_cyc);");
}

// The tick comes after the return, so that it sees the state entered: an interrupt the
// restored CPSR lets through is taken at once, returning to value.
void InsnLowering::exception_return(const std::string& value) {
  // User and system mode have no SPSR, so there the block is skipped and the caller's ordinary PC
  // write runs. value is pasted in twice, so it has to be an expression without side effects.
  stmt(mode_test());
  stmt("    _cyc += runtime_exception_return_refill(" + value + ");");
  stmt("    runtime_exception_return(" + value + ");");
  stmt("    runtime_tick(_cyc);");
  stmt("    return;");
  stmt("}");
}

std::string InsnLowering::reg(unsigned n, uint32_t pc_read) const {
  n &= 15;
  // A read of r15 becomes a constant. The caller chooses pc_read, because how far PC is ahead
  // depends on the state and the kind of instruction.
  if (n == 15) return a(pc_read);
  return format("g_cpu.R[%u]", n);
}

// The text ends with an open brace, which each user has to close with its own statement.
std::string InsnLowering::mode_test() const {
  return "if ((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu) {";
}

}  // namespace armv4t::lowering
