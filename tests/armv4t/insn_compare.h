// Field-by-field comparison of decoded instructions for test messages.
#pragma once

#include <string>

#include "armv4t/decoded_insn.h"

namespace armv4t_test {

// Returns the differences as one string, or an empty string when the listed fields agree, so a
// test can compare the result with "" and print it on failure. The fields are compared whatever
// the operation is, including parts an instruction may not use. A field added to DecodedInsn needs
// a line here, or a mismatch in it goes unreported.
inline std::string insn_diff(const armv4t::DecodedInsn& got, const armv4t::DecodedInsn& want) {
  std::string out;
  // Values are widened to unsigned long long so that flags, registers and addresses share one
  // path, and they print in decimal: an address of 0x10 against 0x14 adds "address got 16 want 20;
  // ".
  auto field = [&out](const char* name, unsigned long long g, unsigned long long w) {
    if (g != w) out += std::string(name) + " got " + std::to_string(g) + " want " + std::to_string(w) + "; ";
  };
  // Prefixes the four parts with the name of their owner, which tells operand2.reg.rm from
  // mem.offset_reg.rm. The temporary string behind c_str() lives until the call to field returns,
  // which is long enough because field copies the name.
  auto shifted = [&field](const std::string& p, const armv4t::ShiftedRegister& g, const armv4t::ShiftedRegister& w) {
    field((p + ".rm").c_str(), g.rm, w.rm);
    field((p + ".shift").c_str(), g.shift, w.shift);
    field((p + ".by_register").c_str(), g.by_register, w.by_register);
    field((p + ".amount").c_str(), g.amount, w.amount);
  };
  field("address", got.address, want.address);
  field("thumb", got.thumb, want.thumb);
  field("raw", got.raw, want.raw);
  field("cond", got.cond, want.cond);
  // The operation goes through op_code to get a number that field can print.
  field("op", armv4t::op_code(got.op), armv4t::op_code(want.op));
  field("set_flags", got.set_flags, want.set_flags);
  field("rd", got.rd, want.rd);
  field("rn", got.rn, want.rn);
  field("rs", got.rs, want.rs);
  field("rm", got.rm, want.rm);
  field("operand2.is_register", got.operand2.is_register, want.operand2.is_register);
  field("operand2.imm", got.operand2.imm, want.operand2.imm);
  field("operand2.imm_carry", got.operand2.imm_carry, want.operand2.imm_carry);
  shifted("operand2.reg", got.operand2.reg, want.operand2.reg);
  field("mem.base", got.mem.base, want.mem.base);
  field("mem.pre_index", got.mem.pre_index, want.mem.pre_index);
  field("mem.up", got.mem.up, want.mem.up);
  field("mem.writeback", got.mem.writeback, want.mem.writeback);
  field("mem.byte", got.mem.byte, want.mem.byte);
  field("mem.register_offset", got.mem.register_offset, want.mem.register_offset);
  field("mem.offset_imm", got.mem.offset_imm, want.mem.offset_imm);
  shifted("mem.offset_reg", got.mem.offset_reg, want.mem.offset_reg);
  field("block.base", got.block.base, want.block.base);
  field("block.pre_index", got.block.pre_index, want.block.pre_index);
  field("block.up", got.block.up, want.block.up);
  field("block.user_bank", got.block.user_bank, want.block.user_bank);
  field("block.writeback", got.block.writeback, want.block.writeback);
  field("block.load", got.block.load, want.block.load);
  field("block.reg_list", got.block.reg_list, want.block.reg_list);
  field("target", got.target, want.target);
  field("link", got.link, want.link);
  field("exchange", got.exchange, want.exchange);
  field("imm24", got.imm24, want.imm24);
  field("psr_fields", got.psr_fields, want.psr_fields);
  field("use_spsr", got.use_spsr, want.use_spsr);
  field("writes_pc", got.writes_pc, want.writes_pc);
  field("is_call", got.is_call, want.is_call);
  field("is_return", got.is_return, want.is_return);
  field("indirect", got.indirect, want.indirect);
  field("computed_pc", got.computed_pc, want.computed_pc);
  field("undefined", got.undefined, want.undefined);
  return out;
}

}  // namespace armv4t_test
