// MUL, MLA and the long multiplies, with the multiplier's cycles.
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

// Writes C text that copies both operands into locals, charges the multiplier's cycles, then forms
// the product and stores it. Because the locals are filled first, a destination may be one of the
// operands. Flags come last, from the result local, unless skipped.
void InsnLowering::multiply() {
  const Op op = d_.op;
  const uint32_t pcr = pc_ + (thumb_ ? 4 : 8);
  // Accumulating and a 64-bit result each add one to extra, so Smlal passes 2 and Mul 0.
  unsigned is_signed = 1, extra = 0;
  switch (op) {
    case Op::Mla: extra = 1; break;
    case Op::Umull: is_signed = 0; extra = 1; break;
    case Op::Umlal: is_signed = 0; extra = 2; break;
    case Op::Smull: extra = 1; break;
    case Op::Smlal: extra = 2; break;
    default: break;
  }
  // Thumb MUL Rd, Rs times its multiplier from the old Rd.
  const unsigned timing_reg = thumb_ && op == Op::Mul ? d_.rm : d_.rs;
  stmt(format("uint32_t _m = %s;", reg(d_.rm, pcr).c_str()));
  stmt(format("uint32_t _s = %s;", reg(d_.rs, pcr).c_str()));
  // When rm and rs are the same register, both locals hold the same value, so either name serves.
  stmt(format("uint32_t _mw = runtime_mul_cycles(%s, %uu, %uu);", (timing_reg & 15) == (d_.rm & 15) ? "_m" : "_s",
              is_signed, extra));
  stmt("_cyc += _mw;");
  if (f_.prefetch_region(pc_)) {
    prefetch("_mw", "0u");
  }
  const unsigned rd = d_.rd & 15u, rn = d_.rn & 15u;
  if (op == Op::Mul || op == Op::Mla) {
    if (op == Op::Mla) {
      stmt(format("uint32_t _r = _m * _s + %s;", reg(rn, pcr).c_str()));
    } else {
      stmt("uint32_t _r = _m * _s;");
    }
    if (rd != 15) stmt(format("g_cpu.R[%u] = _r;", rd));
    if (d_.set_flags && !skip_flags_) write_flag_setter("nz", "_r");
    return;
  }
  if (op == Op::Smull || op == Op::Smlal) {
    // Sign extension changes the high word: 0xFFFFFFFF times 2 gives 0xFFFFFFFFFFFFFFFE here, but
    // 0x1FFFFFFFE unsigned.
    stmt("uint64_t _p = (uint64_t)((int64_t)(int32_t)_m * (int64_t)(int32_t)_s);");
  } else {
    stmt("uint64_t _p = (uint64_t)_m * (uint64_t)_s;");
  }
  if (op == Op::Umlal || op == Op::Smlal) {
    // Reads the old rd:rn pair, so it must precede the register writes below.
    stmt(format("_p += ((uint64_t)%s << 32) | (uint64_t)%s;", reg(rd, pcr).c_str(), reg(rn, pcr).c_str()));
  }
  if (rn != 15) stmt(format("g_cpu.R[%u] = (uint32_t)_p;", rn));
  if (rd != 15) stmt(format("g_cpu.R[%u] = (uint32_t)(_p >> 32);", rd));
  if (d_.set_flags && !skip_flags_) {
    if (fast_ != nullptr && fast_->flags) {
      write_flag_setter("nz64", "_p");
    } else {
      // C and V keep their values; Z needs all 64 bits zero.
      stmt("g_cpu.cpsr = (g_cpu.cpsr & ~(CPSR_N_BIT | CPSR_Z_BIT)) | ((_p >> 63) ? CPSR_N_BIT : 0u) | "
           "(_p == 0u ? CPSR_Z_BIT : 0u);");
    }
  }
}

}  // namespace armv4t::lowering
