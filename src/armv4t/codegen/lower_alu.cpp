// Data processing: the shifter operand, the operation, its flags and a write
// of PC (a computed jump or an exception return).
#include <cctype>

#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

// Builds the emitted C text for data processing: a decoded instruction becomes statements that
// fill _op2 (and _sc, the shifter carry), then _rn, then _r, then the flags and the destination.
// imm_shift writes constant shifts as expressions, while operand2 emits a run-time chain for
// shifts by register. data_processing calls operand2 first, since later statements name its
// locals. Flag writes go through write_flag_setter, which like carry_in picks between a fast
// copy's local flags and the CPSR. The result is true only when the emitted code always leaves
// through PC.
std::string imm_shift(const std::string& v, uint8_t shift, uint32_t n, std::string* carry,
                      const std::string& c_in) {
  std::string value, c;
  switch (shift) {
    case kShiftLsl:
      // LSL by 0 is no shift at all, so the incoming carry passes through. Otherwise the carry is
      // the last bit pushed out: for n = 4 that is bit 28, from 32 - n.
      if (n == 0) {
        value = v;
        c = c_in;
      } else {
        value = format("(%s << %u)", v.c_str(), n);
        c = format("((%s >> %u) & 1u)", v.c_str(), 32 - n);
      }
      break;
    case kShiftLsr:
      // An amount of 0 encodes LSR by 32: the value is zero and the carry is bit 31. For n = 4 the
      // last bit out is bit 3.
      if (n == 0) {
        value = "0u";
        c = format("(%s >> 31)", v.c_str());
      } else {
        value = format("(%s >> %u)", v.c_str(), n);
        c = format("((%s >> %u) & 1u)", v.c_str(), n - 1);
      }
      break;
    case kShiftAsr:
      // Zero again stands for 32. The emitted shift is by 31, because C leaves a 32-bit shift by
      // 32 undefined, and 31 already fills the word with the sign.
      if (n == 0) {
        value = format("(uint32_t)((int32_t)%s >> 31)", v.c_str());
        c = format("(%s >> 31)", v.c_str());
      } else {
        value = format("(uint32_t)((int32_t)%s >> %u)", v.c_str(), n);
        c = format("((%s >> %u) & 1u)", v.c_str(), n - 1);
      }
      break;
    case kShiftRor:
      if (n == 0) {  // never stored (RRX), kept for safety
        value = v;
        c = c_in;
      } else {
        value = format("((%s >> %u) | (%s << %u))", v.c_str(), n, v.c_str(), 32 - n);
        c = format("((%s >> %u) & 1u)", v.c_str(), n - 1);
      }
      break;
    default:  // RRX
      // RRX rotates through the carry: the old carry enters at bit 31 and bit 0 leaves as the new
      // one. c_in must therefore be text that evaluates to 0 or 1.
      value = format("((%s >> 1) | (%s << 31))", v.c_str(), c_in.c_str());
      c = format("(%s & 1u)", v.c_str());
      break;
  }
  if (carry) *carry = c;
  return value;
}

// The second operand into _op2, and its shifter carry into _sc when need_sc.
void InsnLowering::operand2(bool need_sc) {
  const Operand2& o = d_.operand2;
  if (!o.is_register) {
    if (live_) {
      stmt(format("uint32_t _op2 = runtime_native_arm_immediate(%s);", a(pc_).c_str()));
    } else {
      stmt(format("uint32_t _op2 = %s;", hex(o.imm).c_str()));
    }
    // An immediate's carry is known from decoding, so it is emitted as a constant, unless the
    // encoding leaves the carry alone and the current one has to be read.
    if (need_sc) {
      const std::string c = o.imm_carry == kCarryUnchanged ? carry_in() : (o.imm_carry ? "1u" : "0u");
      stmt(format("uint32_t _sc = %s;", c.c_str()));
    }
    return;
  }
  // PC reads as the instruction's address plus 8 in ARM code and plus 4 in Thumb. An ARM shift by
  // register takes an extra cycle first, so PC is then 12 ahead.
  const uint32_t pc_read = pc_ + (thumb_ ? 4 : 8) + (o.reg.by_register && !thumb_ ? 4 : 0);
  stmt(format("uint32_t _v = %s;", reg(o.reg.rm, pc_read).c_str()));
  if (!o.reg.by_register) {
    std::string c;
    stmt(format("uint32_t _op2 = %s;", imm_shift("_v", o.reg.shift, o.reg.amount, &c, carry_in()).c_str()));
    if (need_sc) stmt(format("uint32_t _sc = %s;", c.c_str()));
    return;
  }
  // Here amount is a register number, not a count. Only the low byte of that register counts, so
  // 0x104 shifts by 4 and 0x100 by 0.
  stmt(format("uint32_t _n = %s & 0xFFu;", reg(o.reg.amount, pc_ + 12).c_str()));
  stmt("uint32_t _op2;");
  stmt("uint32_t _sc;");
  // A zero count keeps both value and carry for every shift type, unlike the zero of an immediate
  // shift. The branches that follow rely on _n being at least 1, as in _n - 1u.
  stmt(format("if (_n == 0u) { _op2 = _v; _sc = %s; }", carry_in().c_str()));
  switch (o.reg.shift) {
    case kShiftLsl:
      // Counts of 32 and above get their own branches because C does not define such shifts. At
      // exactly 32 the last bit out is bit 0; beyond that only zeros leave.
      stmt("else if (_n < 32u) { _op2 = _v << _n; _sc = (_v >> (32u - _n)) & 1u; }");
      stmt("else if (_n == 32u) { _op2 = 0u; _sc = _v & 1u; }");
      stmt("else { _op2 = 0u; _sc = 0u; }");
      break;
    case kShiftLsr:
      stmt("else if (_n < 32u) { _op2 = _v >> _n; _sc = (_v >> (_n - 1u)) & 1u; }");
      stmt("else if (_n == 32u) { _op2 = 0u; _sc = _v >> 31; }");
      stmt("else { _op2 = 0u; _sc = 0u; }");
      break;
    case kShiftAsr:
      stmt("else if (_n < 32u) { _op2 = (uint32_t)((int32_t)_v >> _n); _sc = (_v >> (_n - 1u)) & 1u; }");
      // From 32 up the result is all sign bits and so is the carry, so one branch covers the whole
      // range.
      stmt("else { _op2 = (uint32_t)((int32_t)_v >> 31); _sc = _v >> 31; }");
      break;
    case kShiftRor:
      // A nonzero multiple of 32 turns the word back onto itself but still sets the carry from bit
      // 31. Handling it here also keeps the next branch from shifting left by 32. A count of 36
      // rotates by 4.
      stmt("else if ((_n & 31u) == 0u) { _op2 = _v; _sc = _v >> 31; }");
      stmt("else { _op2 = (_v >> (_n & 31u)) | (_v << (32u - (_n & 31u))); _sc = _op2 >> 31; }");
      break;
    default:
      stmt("else { _op2 = 0u; _sc = 0u; }");
      stmt(format("runtime_unimplemented_op(\"reg-shift RRX\", %s);", a(pc_).c_str()));
      break;
  }
}

// A fast copy that holds its flags in locals has to read _fc, since the CPSR may lag behind it
// until the flags are written back.
std::string InsnLowering::carry_in() const { return fast_ != nullptr && fast_->flags ? "_fc" : "cpsr_c()"; }

void InsnLowering::write_flag_setter(const char* op, const std::string& args) {
  if (fast_ != nullptr && fast_->flags) {
    // The macro name is the upper-case form of the function's suffix: nzcv_sub gives
    // TS_FLAGS_NZCV_SUB here and arm_set_nzcv_sub below.
    std::string m = op;
    for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    stmt(format("TS_FLAGS_%s(%s);", m.c_str(), args.c_str()));
    return;
  }
  stmt(format("arm_set_%s(%s);", op, args.c_str()));
}

bool InsnLowering::data_processing() {
  const Op op = d_.op;
  const bool compare = is_compare(op);
  // Dead flags drop only the setter. The tests for an exception return below look at d_.set_flags
  // itself, because restoring the CPSR is more than a flag update.
  const bool set_flags = d_.set_flags && !skip_flags_;
  const bool need_sc = set_flags && is_logical(op);
  operand2(need_sc);
  const bool arithmetic = !is_logical(op);
  if (op != Op::Mov && op != Op::Mvn) {
    std::string v;
    if ((d_.rn & 15) != 15) {
      v = format("g_cpu.R[%u]", d_.rn & 15u);
    } else if (thumb_) {
      v = arithmetic && !d_.operand2.is_register ? f_.word_address(pc_ + 4) : a(pc_ + 4);
    } else {
      v = a(pc_ + 8 + (d_.operand2.is_register && d_.operand2.reg.by_register ? 4 : 0));
    }
    stmt(format("uint32_t _rn = %s;", v.c_str()));
  }
  const std::string c = carry_in();
  std::string e;
  switch (op) {
    case Op::And: case Op::Tst: e = "_rn & _op2"; break;
    case Op::Eor: case Op::Teq: e = "_rn ^ _op2"; break;
    case Op::Sub: case Op::Cmp: e = "_rn - _op2"; break;
    case Op::Rsb: e = "_op2 - _rn"; break;
    case Op::Add: case Op::Cmn: e = "_rn + _op2"; break;
    case Op::Adc: e = "_rn + _op2 + " + c; break;
    // A clear carry means a borrow: 5 - 3 gives 2 with carry set and 1 with it clear.
    case Op::Sbc: e = "_rn - _op2 - (1u - " + c + ")"; break;
    case Op::Rsc: e = "_op2 - _rn - (1u - " + c + ")"; break;
    case Op::Orr: e = "_rn | _op2"; break;
    case Op::Mov: e = "_op2"; break;
    case Op::Bic: e = "_rn & ~_op2"; break;
    default: e = "~_op2"; break;  // Mvn
  }
  stmt("uint32_t _r = " + e + ";");
  const unsigned rd = d_.rd & 15u;
  // Emitted ahead of the flag setter: in a mode with an SPSR the block restores the whole CPSR and
  // returns, so the setter is reached only in user or system mode.
  if (d_.set_flags && rd == 15 && !compare && !thumb_) {
    exception_return("_r");
  }
  if (set_flags) {
    // A deferred subtraction keeps its operands for the back-edge's compare.
    const char* sub = fast_ != nullptr && fast_->deferred == pc_ ? "defer_sub" : "nzcv_sub";
    switch (op) {
      case Op::Sub: case Op::Cmp: write_flag_setter(sub, "_rn, _op2, _r"); break;
      // The operands swap along with the subtraction, so that carry and overflow describe _op2 -
      // _rn.
      case Op::Rsb: write_flag_setter(sub, "_op2, _rn, _r"); break;
      case Op::Add: case Op::Cmn: write_flag_setter("nzcv_add", "_rn, _op2, _r"); break;
      case Op::Adc: write_flag_setter("nzcv_adc", "_rn, _op2, " + c + ", _r"); break;
      case Op::Sbc: write_flag_setter("nzcv_sbc", "_rn, _op2, " + c + ", _r"); break;
      case Op::Rsc: write_flag_setter("nzcv_sbc", "_op2, _rn, " + c + ", _r"); break;
      default: write_flag_setter("nzc_logic", "_r, _sc"); break;
    }
  }
  if (compare) {
    // A compare that names r15 restores the CPSR without jumping. It follows the setter, so the
    // restored flags replace the computed ones.
    if (d_.set_flags && rd == 15 && !thumb_) {
      stmt(mode_test());
      stmt("    runtime_restore_cpsr_from_spsr();");
      stmt("}");
    }
    return false;
  }
  if (rd != 15) {
    stmt(format("g_cpu.R[%u] = _r;", rd));
    return false;
  }
  write_pc(thumb_ ? "_r & ~1u" : "_r & ~3u");
  const ShiftedRegister& s = d_.operand2.reg;
  // A plain move of r14 to PC is the usual return, so the call-return stack is asked first whether
  // a waiting caller can simply be returned to.
  if (op == Op::Mov && d_.operand2.is_register && !s.by_register && s.rm == 14 && s.shift == kShiftLsl &&
      s.amount == 0) {
    stmt("if (runtime_call_should_return(g_cpu.R[15])) return;");
  }
  stmt("TESSEL_TAIL_DISPATCH(g_cpu.R[15]);");
  return true;
}

}  // namespace armv4t::lowering
