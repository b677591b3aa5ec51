/*
 * Turns one ARM word or Thumb halfword into a DecodedInsn by testing its bit fields. A decode
 * first clears the record and stores address, raw and cond; the field helpers then fill in just
 * what the operation uses and rely on the rest being zero. ARM encodings are told apart by a chain
 * of tests whose order matters, Thumb ones by a switch on the top three bits. Both end in the same
 * operation codes and operand structs, with Thumb shorthands such as NEG rewritten as the ARM
 * operation that does the same.
 */
#include "armv4t/decoder.h"

#include <bit>
#include <cstring>

namespace armv4t {

namespace {

// The field must be narrower than 32 bits, since shifting 1u by 32 is undefined; the widest one
// taken here has 24.
constexpr uint32_t bits(uint32_t v, unsigned hi, unsigned lo) {
  return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}
constexpr bool bit(uint32_t v, unsigned n) { return (v >> n) & 1u; }

// Flipping the sign bit and then subtracting it extends it: with width 8, 0xFE becomes 0x7E, and
// taking away 0x80 leaves 0xFFFFFFFE. Bits above width must already be clear.
constexpr uint32_t sext(uint32_t v, unsigned width) {
  uint32_t sign = 1u << (width - 1);
  return (v ^ sign) - sign;
}

// A zero record copied in with plain vector stores (a value-initialisation
// becomes rep stos, which dominates the decode time).
constexpr DecodedInsn kEmpty{};

// The raw copy needs DecodedInsn to stay trivially copyable. It also keeps fields of an earlier
// decode from surviving when a caller reuses one record.
void clear(DecodedInsn& out) { std::memcpy(static_cast<void*>(&out), &kEmpty, sizeof out); }

DecodedInsn& start_arm(DecodedInsn& out, uint32_t word, uint32_t address) {
  clear(out);
  out.address = address;
  out.raw = word;
  out.cond = static_cast<uint8_t>(word >> 28);
  return out;
}

DecodedInsn& start_thumb(DecodedInsn& out, uint16_t halfword, uint32_t address) {
  clear(out);
  out.address = address;
  out.raw = halfword;
  out.cond = 14;
  out.thumb = true;
  return out;
}

// Sets both fields together so that they can't disagree; address, raw and cond stay as the start
// helper left them.
void mark_undefined(DecodedInsn& out) {
  out.op = Op::Und;
  out.undefined = true;
}

// For a PC value known only at run time, which is why target stays 0 in these records.
void mark_computed_pc(DecodedInsn& out) {
  out.writes_pc = true;
  out.indirect = true;
  out.computed_pc = true;
}

// Rotated 8-bit immediate of data processing and MSR.
void arm_rotated_immediate(Operand2& op2, uint32_t word) {
  // The field counts in steps of two: 0x4FF has a field of 4, so 0xFF is rotated right by 8 to
  // 0xFF000000 and the carry is 1.
  uint32_t rot = bits(word, 11, 8) * 2;
  op2.imm = std::rotr(bits(word, 7, 0), static_cast<int>(rot));
  // With no rotation the shifter passes C through, so bit 31 must not be taken as the carry.
  op2.imm_carry = rot != 0 ? op2.imm >> 31 : kCarryUnchanged;
}

// Immediate-amount register shift (bits 11-7, 6-5, 3-0); ROR #0 is RRX.
ShiftedRegister arm_immediate_shift(uint32_t word) {
  ShiftedRegister r{};
  r.rm = static_cast<uint8_t>(bits(word, 3, 0));
  r.shift = static_cast<uint8_t>(bits(word, 6, 5));
  r.amount = static_cast<uint8_t>(bits(word, 11, 7));
  if (r.shift == kShiftRor && r.amount == 0) r.shift = kShiftRrx;
  return r;
}

DecodedInsn& decode_arm_block(DecodedInsn& out, uint32_t word) {
  bool load = bit(word, 20);
  out.op = load ? Op::Ldm : Op::Stm;
  BlockTransfer& b = out.block;
  b.base = static_cast<uint8_t>(bits(word, 19, 16));
  b.pre_index = bit(word, 24);
  b.up = bit(word, 23);
  b.user_bank = bit(word, 22);
  b.writeback = bit(word, 21);
  b.load = load;
  b.reg_list = static_cast<uint16_t>(word);
  // An empty list counts as a load of PC too, as on the ARM7TDMI, which transfers R15 in that
  // case.
  if (load && (b.reg_list == 0 || bit(b.reg_list, 15))) {
    mark_computed_pc(out);
    out.is_return = true;
  }
  return out;
}

DecodedInsn& decode_arm_single_transfer(DecodedInsn& out, uint32_t word) {
  // This would be an offset shifted by a register, which single transfers don't have; the
  // architecture leaves the pattern undefined.
  if (bit(word, 25) && bit(word, 4)) {
    mark_undefined(out);
    return out;
  }
  bool load = bit(word, 20);
  // Relies on the order Ldr, Str, Ldrb, Strb in Op: a store adds 1 and a byte adds 2, so a byte
  // store lands on Ldr + 3, which is Strb.
  out.op = static_cast<Op>(op_code(Op::Ldr) + (load ? 0 : 1) + 2 * bit(word, 22));
  out.rd = static_cast<uint8_t>(bits(word, 15, 12));
  MemAddressing& m = out.mem;
  m.base = static_cast<uint8_t>(bits(word, 19, 16));
  m.pre_index = bit(word, 24);
  m.up = bit(word, 23);
  // A post-indexed transfer writes the base back whatever the W bit says, so a clear P bit is
  // enough.
  m.writeback = bit(word, 21) || !bit(word, 24);
  m.byte = bit(word, 22);
  m.register_offset = bit(word, 25);
  if (m.register_offset) {
    m.offset_reg = arm_immediate_shift(word);
  } else {
    m.offset_imm = bits(word, 11, 0);
  }
  // Only a load redirects execution; a store with rd 15 merely reads the PC.
  if (load && out.rd == 15) mark_computed_pc(out);
  return out;
}

DecodedInsn& decode_arm_multiply(DecodedInsn& out, uint32_t word, bool is_long) {
  if (is_long) {
    // Bit 22 chooses signed and bit 21 accumulate, which fixes the order of the table.
    static constexpr Op kLong[4] = {Op::Umull, Op::Umlal, Op::Smull, Op::Smlal};
    out.op = kLong[bits(word, 22, 21)];
  } else {
    out.op = bit(word, 21) ? Op::Mla : Op::Mul;
  }
  out.set_flags = bit(word, 20);
  // Multiplies keep their result in bits 19-16 and the accumulator or low half in bits 15-12, the
  // reverse of where data processing has rd and rn.
  out.rd = static_cast<uint8_t>(bits(word, 19, 16));
  out.rn = static_cast<uint8_t>(bits(word, 15, 12));
  out.rs = static_cast<uint8_t>(bits(word, 11, 8));
  out.rm = static_cast<uint8_t>(bits(word, 3, 0));
  return out;
}

DecodedInsn& data_processing_fields(DecodedInsn& out, uint32_t word) {
  // Op 0 is Und, so the sixteen opcodes start at 1: CMP, opcode 10, becomes 11.
  out.op = static_cast<Op>(bits(word, 24, 21) + 1);
  out.set_flags = bit(word, 20);
  out.rn = static_cast<uint8_t>(bits(word, 19, 16));
  out.rd = static_cast<uint8_t>(bits(word, 15, 12));
  Operand2& op2 = out.operand2;
  if (bit(word, 25)) {
    arm_rotated_immediate(op2, word);
  } else {
    op2.is_register = true;
    if (bit(word, 4)) {
      // The RRX rewrite of arm_immediate_shift must not be applied here: a rotate by register
      // stays ROR, since its amount is known only at run time.
      op2.reg.rm = static_cast<uint8_t>(bits(word, 3, 0));
      op2.reg.shift = static_cast<uint8_t>(bits(word, 6, 5));
      op2.reg.by_register = true;
      op2.reg.amount = static_cast<uint8_t>(bits(word, 11, 8));
    } else {
      op2.reg = arm_immediate_shift(word);
    }
  }
  // Compares write no result, so 15 in their rd field doesn't touch the PC.
  bool compare = out.op == Op::Tst || out.op == Op::Teq || out.op == Op::Cmp || out.op == Op::Cmn;
  if (out.rd == 15 && !compare) mark_computed_pc(out);
  return out;
}

DecodedInsn& halfword_transfer_fields(DecodedInsn& out, uint32_t word) {
  bool load = bit(word, 20);
  uint32_t sh = bits(word, 6, 5);
  if (load) {
    // Value 0 belongs to multiplies and swaps, not to this group. Stores accept only 1, because
    // the doubleword transfers that later use the other two values aren't in ARMv4T.
    static constexpr Op kLoads[4] = {Op::Und, Op::Ldrh, Op::Ldrsb, Op::Ldrsh};
    out.op = kLoads[sh];
  } else {
    out.op = sh == 1 ? Op::Strh : Op::Und;
  }
  if (out.op == Op::Und) {
    mark_undefined(out);
    return out;
  }
  out.rd = static_cast<uint8_t>(bits(word, 15, 12));
  MemAddressing& m = out.mem;
  m.base = static_cast<uint8_t>(bits(word, 19, 16));
  m.pre_index = bit(word, 24);
  m.up = bit(word, 23);
  m.writeback = bit(word, 21) || !bit(word, 24);
  // Bit 22 set means an immediate offset here, whereas bit 25 set means a register offset in word
  // and byte transfers.
  m.register_offset = !bit(word, 22);
  if (m.register_offset) {
    m.offset_reg.rm = static_cast<uint8_t>(bits(word, 3, 0));
  } else {
    // The 8-bit offset is split around bits 7-4: nibbles 0xA and 0x4 make 0xA4.
    m.offset_imm = bits(word, 11, 8) * 16 + bits(word, 3, 0);
  }
  // No PC flags here, even for a load into R15.
  return out;
}

DecodedInsn& psr_transfer_fields(DecodedInsn& out, uint32_t word) {
  out.use_spsr = bit(word, 22);
  if (!bit(word, 21)) {
    out.op = Op::Mrs;
    out.rd = static_cast<uint8_t>(bits(word, 15, 12));
    return out;
  }
  out.op = Op::Msr;
  out.psr_fields = static_cast<uint8_t>(bits(word, 19, 16));
  if (bit(word, 25)) {
    arm_rotated_immediate(out.operand2, word);
  } else {
    out.operand2.is_register = true;
    // The register form has no shift, and the cleared record already reads as LSL #0.
    out.operand2.reg.rm = static_cast<uint8_t>(bits(word, 3, 0));
  }
  return out;
}

}  // namespace

// This wrapper and the two after it don't check that word belongs to their group, so the caller
// must have classified it. decode_arm uses the field helpers directly because it has already
// started the record.
DecodedInsn& decode_arm_data_processing(DecodedInsn& out, uint32_t word, uint32_t address) {
  return data_processing_fields(start_arm(out, word, address), word);
}

DecodedInsn& decode_arm_halfword_transfer(DecodedInsn& out, uint32_t word, uint32_t address) {
  return halfword_transfer_fields(start_arm(out, word, address), word);
}

DecodedInsn& decode_arm_psr_transfer(DecodedInsn& out, uint32_t word, uint32_t address) {
  return psr_transfer_fields(start_arm(out, word, address), word);
}

DecodedInsn& decode_arm(DecodedInsn& out, uint32_t word, uint32_t address) {
  start_arm(out, word, address);
  // BX has to be tested first: it has bits 24-23 = 10 and bit 20 clear, so the PSR transfer test
  // further down would take it for an MSR.
  if ((word & 0x0FFFFFF0u) == 0x012FFF10u) {
    out.op = Op::Bx;
    out.rm = static_cast<uint8_t>(bits(word, 3, 0));
    out.exchange = true;
    out.writes_pc = true;
    out.indirect = true;
    // Only a jump through LR is marked as a return.
    out.is_return = out.rm == 14;
    return out;
  }
  const uint32_t b27_25 = bits(word, 27, 25);
  if (b27_25 == 0b101) {
    bool link = bit(word, 24);
    out.op = link ? Op::Bl : Op::B;
    // PC reads 8 bytes ahead in ARM state and the offset counts words: 0xFFFFFE is -2, so -8 + 8
    // makes the branch its own target.
    out.target = address + 8 + (sext(bits(word, 23, 0), 24) << 2);
    out.writes_pc = true;
    out.link = link;
    out.is_call = link;
    return out;
  }
  if (bits(word, 27, 24) == 0b1111) {
    // SWI leaves writes_pc clear although it enters an exception, so code looking for changes of
    // flow has to test op as well.
    out.op = Op::Swi;
    out.imm24 = bits(word, 23, 0);
    return out;
  }
  if (b27_25 == 0b100) return decode_arm_block(out, word);
  const uint32_t b27_26 = bits(word, 27, 26);
  if (b27_26 == 0b01) return decode_arm_single_transfer(out, word);
  if (b27_26 == 0b00) {
    const bool b25 = bit(word, 25);
    // Must come before the halfword test, which also matches 1001. A pattern not claimed in this
    // block falls through to that test and comes back undefined, because its bits 6-5 are 0.
    if (!b25 && bits(word, 7, 4) == 0b1001) {
      const uint32_t group = word & 0x0F800000u;
      if (group == 0) return decode_arm_multiply(out, word, false);
      if (group == 0x00800000u) return decode_arm_multiply(out, word, true);
      if (group == 0x01000000u && bits(word, 21, 20) == 0) {
        out.op = bit(word, 22) ? Op::Swpb : Op::Swp;
        out.rn = static_cast<uint8_t>(bits(word, 19, 16));
        out.rd = static_cast<uint8_t>(bits(word, 15, 12));
        out.rm = static_cast<uint8_t>(bits(word, 3, 0));
        return out;
      }
    }
    if (!b25 && bit(word, 7) && bit(word, 4)) return halfword_transfer_fields(out, word);
    // These are TST, TEQ, CMP and CMN without the S bit. They would have no effect as compares, so
    // the architecture puts MRS and MSR there, and this test must precede data processing.
    if (!bit(word, 20) && bits(word, 24, 23) == 0b10) return psr_transfer_fields(out, word);
    return data_processing_fields(out, word);
  }
  mark_undefined(out);  // coprocessor space
  return out;
}

namespace {

// Register offset operand of the Thumb load/store formats (bits 8-6, 5-3, 2-0).
void thumb_register_transfer(DecodedInsn& out, uint32_t h) {
  out.rd = static_cast<uint8_t>(bits(h, 2, 0));
  out.mem.base = static_cast<uint8_t>(bits(h, 5, 3));
  out.mem.pre_index = true;
  out.mem.up = true;
  out.mem.register_offset = true;
  out.mem.offset_reg.rm = static_cast<uint8_t>(bits(h, 8, 6));
}

void thumb_immediate_transfer(DecodedInsn& out, uint8_t rd, uint8_t base, uint32_t offset) {
  out.rd = rd;
  out.mem.base = base;
  out.mem.pre_index = true;
  out.mem.up = true;
  out.mem.offset_imm = offset;
}

void thumb_register_operand(DecodedInsn& out, uint32_t rm) {
  out.operand2.is_register = true;
  out.operand2.reg.rm = static_cast<uint8_t>(rm);
}

void thumb_immediate_operand(DecodedInsn& out, uint32_t imm) {
  out.operand2.imm = imm;
  out.operand2.imm_carry = kCarryUnchanged;
}

void decode_thumb_alu(DecodedInsn& out, uint32_t h) {
  // The four shifts become MOV with a register-shifted operand and NEG becomes RSB from 0, so
  // later stages need no operation codes of Thumb's own for them.
  static constexpr Op kAluOps[16] = {Op::And, Op::Eor, Op::Mov, Op::Mov, Op::Mov, Op::Adc,
                                     Op::Sbc, Op::Mov, Op::Tst, Op::Rsb, Op::Cmp, Op::Cmn,
                                     Op::Orr, Op::Mul, Op::Bic, Op::Mvn};
  const uint32_t sub = bits(h, 9, 6);
  const uint32_t rd = bits(h, 2, 0);
  const uint32_t rs = bits(h, 5, 3);
  out.op = kAluOps[sub];
  out.set_flags = true;
  // The two-operand format both reads and writes Rd, so rn starts equal to rd; NEG replaces it
  // below.
  out.rd = out.rn = static_cast<uint8_t>(rd);
  switch (sub) {
    case 2: case 3: case 4: case 7: {  // LSL, LSR, ASR, ROR by register
      // Indexed by sub; the case labels keep entries 0, 1, 5 and 6 from being read.
      static constexpr uint8_t kShift[8] = {0, 0, kShiftLsl, kShiftLsr, kShiftAsr, 0, 0, kShiftRor};
      // Rd is the value being shifted and Rs the amount: LSL r1,r2 becomes mov r1,r1,lsl r2.
      thumb_register_operand(out, rd);
      out.operand2.reg.shift = kShift[sub];
      out.operand2.reg.by_register = true;
      out.operand2.reg.amount = static_cast<uint8_t>(rs);
      break;
    }
    case 9:  // NEG: 0 - Rs
      out.rn = static_cast<uint8_t>(rs);
      thumb_immediate_operand(out, 0);
      break;
    case 13:  // MUL: Rd = Rd * Rs
      out.rm = static_cast<uint8_t>(rd);
      out.rs = static_cast<uint8_t>(rs);
      break;
    default:
      thumb_register_operand(out, rs);
      break;
  }
}

void decode_thumb_high_register(DecodedInsn& out, uint32_t h) {
  // The top bit of Rd sits apart in bit 7, while Rs is four adjacent bits: 0x4687 has bit 7 set
  // and low bits 7, so rd is 15, and rs is 0.
  const uint8_t rd = static_cast<uint8_t>(bits(h, 2, 0) + 8 * bit(h, 7));
  const uint8_t rs = static_cast<uint8_t>(bits(h, 6, 3));
  switch (bits(h, 9, 8)) {
    case 0b11:
      out.op = Op::Bx;
      out.rm = rs;
      out.exchange = true;
      out.writes_pc = true;
      out.indirect = true;
      out.is_return = rs == 14;
      return;
    case 0b00: out.op = Op::Add; break;
    // Only the compare sets flags in this format; ADD and MOV leave them alone, unlike the
    // low-register forms.
    case 0b01: out.op = Op::Cmp; out.set_flags = true; break;
    default: out.op = Op::Mov; break;
  }
  out.rd = out.rn = rd;
  thumb_register_operand(out, rs);
  if (rd == 15 && out.op != Op::Cmp) mark_computed_pc(out);
}

}  // namespace

DecodedInsn& decode_thumb(DecodedInsn& out, uint16_t halfword, uint32_t address) {
  start_thumb(out, halfword, address);
  const uint32_t h = halfword;
  switch (bits(h, 15, 13)) {
    case 0b000:
      out.set_flags = true;
      out.rd = static_cast<uint8_t>(bits(h, 2, 0));
      // Shift type 3 isn't ROR in this format but add and subtract, so the shift branch sees only
      // LSL, LSR and ASR and needs no RRX rewrite.
      if (bits(h, 12, 11) == 0b11) {
        out.op = bit(h, 9) ? Op::Sub : Op::Add;
        out.rn = static_cast<uint8_t>(bits(h, 5, 3));
        if (bit(h, 10)) {
          thumb_immediate_operand(out, bits(h, 8, 6));
        } else {
          thumb_register_operand(out, bits(h, 8, 6));
        }
      } else {
        out.op = Op::Mov;
        thumb_register_operand(out, bits(h, 5, 3));
        out.operand2.reg.shift = static_cast<uint8_t>(bits(h, 12, 11));
        out.operand2.reg.amount = static_cast<uint8_t>(bits(h, 10, 6));
      }
      return out;
    case 0b001: {
      static constexpr Op kOps[4] = {Op::Mov, Op::Cmp, Op::Add, Op::Sub};
      out.op = kOps[bits(h, 12, 11)];
      out.set_flags = true;
      out.rd = out.rn = static_cast<uint8_t>(bits(h, 10, 8));
      thumb_immediate_operand(out, bits(h, 7, 0));
      return out;
    }
    case 0b010:
      if (bits(h, 12, 10) == 0b000) {
        decode_thumb_alu(out, h);
      } else if (bits(h, 12, 10) == 0b001) {
        decode_thumb_high_register(out, h);
      } else if (bits(h, 12, 11) == 0b01) {
        out.op = Op::Ldr;
        // The architecture clears bit 1 of PC for this base. The record doesn't show that, so code
        // computing the address must do it.
        thumb_immediate_transfer(out, static_cast<uint8_t>(bits(h, 10, 8)), 15, bits(h, 7, 0) * 4);
      } else if (bit(h, 9)) {
        static constexpr Op kOps[4] = {Op::Strh, Op::Ldrsb, Op::Ldrh, Op::Ldrsh};
        out.op = kOps[bits(h, 11, 10)];
        thumb_register_transfer(out, h);
      } else {
        out.op = static_cast<Op>(op_code(Op::Ldr) + (bit(h, 11) ? 0 : 1) + 2 * bit(h, 10));
        thumb_register_transfer(out, h);
        out.mem.byte = bit(h, 10);
      }
      return out;
    case 0b011: {
      const bool byte = bit(h, 12);
      // The 5-bit offset counts units of the access size: a field of 3 is 3 bytes for a byte
      // transfer and 12 for a word.
      out.op = static_cast<Op>(op_code(Op::Ldr) + (bit(h, 11) ? 0 : 1) + 2 * byte);
      // mem.byte stays clear for this format; the operation code says byte.
      thumb_immediate_transfer(out, static_cast<uint8_t>(bits(h, 2, 0)), static_cast<uint8_t>(bits(h, 5, 3)),
                               byte ? bits(h, 10, 6) : bits(h, 10, 6) * 4);
      return out;
    }
    case 0b100:
      if (!bit(h, 12)) {
        out.op = bit(h, 11) ? Op::Ldrh : Op::Strh;
        thumb_immediate_transfer(out, static_cast<uint8_t>(bits(h, 2, 0)), static_cast<uint8_t>(bits(h, 5, 3)),
                                 bits(h, 10, 6) * 2);
      } else {
        out.op = bit(h, 11) ? Op::Ldr : Op::Str;
        thumb_immediate_transfer(out, static_cast<uint8_t>(bits(h, 10, 8)), 13, bits(h, 7, 0) * 4);
      }
      return out;
    case 0b101:
      if (!bit(h, 12)) {
        out.op = Op::Add;
        out.rd = static_cast<uint8_t>(bits(h, 10, 8));
        // A PC base is word-aligned here as in the literal load above. The format leaves the flags
        // alone, hence no set_flags.
        out.rn = bit(h, 11) ? 13 : 15;
        thumb_immediate_operand(out, bits(h, 7, 0) * 4);
      } else if (bits(h, 10, 9) == 0b10) {  // bits 11-9 = 010 (PUSH) or 110 (POP)
        const bool pop = bit(h, 11);
        out.op = pop ? Op::Ldm : Op::Stm;
        BlockTransfer& b = out.block;
        b.base = 13;
        // PUSH is a decrement-before store and POP an increment-after load, so the two differ in
        // both direction bits.
        b.pre_index = !pop;
        b.up = pop;
        b.writeback = true;
        b.load = pop;
        b.reg_list = static_cast<uint16_t>(bits(h, 7, 0));
        // Bit 8 adds the one register outside the low eight: LR for a push, PC for a pop.
        if (bit(h, 8)) b.reg_list |= pop ? 0x8000 : 0x4000;
        if (pop && bit(h, 8)) {
          mark_computed_pc(out);
          out.is_return = true;
        }
      } else if (bits(h, 12, 8) == 0b10000) {
        out.op = bit(h, 7) ? Op::Sub : Op::Add;
        out.rd = out.rn = 13;
        thumb_immediate_operand(out, bits(h, 6, 0) * 4);
      } else {
        mark_undefined(out);
      }
      return out;
    case 0b110:
      if (!bit(h, 12)) {
        const bool load = bit(h, 11);
        out.op = load ? Op::Ldm : Op::Stm;
        out.block.base = static_cast<uint8_t>(bits(h, 10, 8));
        out.block.up = true;
        // Set even when the base is also in the list; that clash isn't settled here.
        out.block.writeback = true;
        out.block.load = load;
        out.block.reg_list = static_cast<uint16_t>(bits(h, 7, 0));
      } else if (bits(h, 11, 8) == 0b1111) {
        out.op = Op::Swi;
        out.imm24 = bits(h, 7, 0);
      } else {
        out.op = Op::B;
        // SWI has taken 15 above, so the condition is at most 14.
        out.cond = static_cast<uint8_t>(bits(h, 11, 8));
        // PC reads 4 bytes ahead in Thumb state and the offset counts halfwords: 0xFE is -2, so -4
        // + 4 makes the branch its own target.
        out.target = address + 4 + (sext(bits(h, 7, 0), 8) << 1);
        out.writes_pc = true;
      }
      return out;
    default:  // 0b111
      switch (bits(h, 12, 11)) {
        case 0b00:
          out.op = Op::B;
          out.target = address + 4 + (sext(bits(h, 10, 0), 11) << 1);
          out.writes_pc = true;
          break;
        case 0b01:
          // ARMv5 puts the suffix of BLX here; ARMv4T has no such instruction.
          mark_undefined(out);
          break;
        case 0b10:
          out.op = Op::BlHi;
          // The destination of a BL pair is this value plus the suffix's imm24: at 0x8000, fields
          // 0 and 0x10 give 0x8004 + 0x20 = 0x8024.
          out.target = address + 4 + (sext(bits(h, 10, 0), 11) << 12);
          out.link = out.writes_pc = out.is_call = true;
          break;
        default:
          out.op = Op::BlLo;
          // A suffix alone can't tell its destination, so target stays 0 and needs the prefix, or
          // LR at run time, to complete it.
          out.imm24 = bits(h, 10, 0) * 2;
          out.link = out.writes_pc = out.is_call = true;
          break;
      }
      return out;
  }
}

}  // namespace armv4t
