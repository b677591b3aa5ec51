/*
 * Runs one decoded ARM or Thumb instruction against the register file in Cpu and the guest Bus,
 * and can count its cycles. Cpu::execute tests the condition, turns away records it cannot run,
 * then builds a Step that dispatches on the op number and changes registers, flags and memory in
 * place. Step leaves behind its cycle parts and two marks, R15 written and CPSR restored, from
 * which execute derives the total, the status and whether R15 still has to advance. The shifter
 * and the CPSR and bank helpers below are shared by these paths. Flags live in a compact byte and
 * are converted to and from CPSR layout on demand.
 */
#include "armv4t/interpreter.h"

#include <bit>

namespace armv4t {

namespace {

constexpr uint32_t kRomStart = 0x08000000;  // no prefetch correction from here up

// f uses the compact CpuFlag layout, not CPSR bit positions. For example, comparing 1 with 2 gives
// 0xFFFFFFFF with N set and V clear, so n != v: condition 11 passes and condition 10 fails.
bool condition_passes(uint8_t cond, uint8_t f) {
  const bool n = f & kFlagN, z = f & kFlagZ, c = f & kFlagC, v = f & kFlagV;
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    default: return false;  // NV and out-of-range values never execute
  }
}

// Counts set bits by summing neighbouring fields of 2, 4, 8 and then 16 bits. 0x8001 becomes
// 0x4001, 0x1001, 0x0101 and finally 2. The last mask keeps five bits because a full list gives
// 16, and it drops what the upper byte still holds.
uint32_t register_count(uint16_t list) {
  uint32_t v = list;
  v = v - ((v >> 1) & 0x5555);
  v = (v & 0x3333) + ((v >> 2) & 0x3333);
  v = (v + (v >> 4)) & 0x0F0F;
  return (v + (v >> 8)) & 0x1F;
}

struct AddResult {
  uint32_t value;
  bool carry;
  bool overflow;
};

// Subtractions come here as a + ~b + 1, so carry means "no borrow": 5 - 3 sums to 0x100000002 and
// sets it, 3 - 5 sums to 0xFFFFFFFE and clears it. Overflow is set when both addends have the same
// sign and the result has the other, as in 0x7FFFFFFF + 1.
AddResult add_with_carry(uint32_t a, uint32_t b, uint32_t carry_in) {
  const uint64_t sum = uint64_t{a} + b + carry_in;
  const uint32_t res = static_cast<uint32_t>(sum);
  return {res, (sum >> 32) != 0, (((~(a ^ b)) & (a ^ res)) >> 31) != 0};
}

// The inverse of the flag part of Cpu::cpsr. The mode bits are not carried over, so callers set
// mode, and the separate thumb field, themselves.
uint8_t flags_from_cpsr(uint32_t v) {
  return static_cast<uint8_t>(((v >> 31) & 1) * kFlagN | ((v >> 30) & 1) * kFlagZ | ((v >> 29) & 1) * kFlagC |
                              ((v >> 28) & 1) * kFlagV | ((v >> 7) & 1) * kFlagI | ((v >> 6) & 1) * kFlagF |
                              ((v >> 5) & 1) * kFlagT);
}

// State of one execute call.
class Step {
 public:
  // The address and state are copied at the start because the instruction may change r[15] and the
  // Cpu's thumb field while operand reads and timing still need the original values.
  Step(Cpu& cpu, Bus& bus, const DecodedInsn& insn)
      : c_(cpu), bus_(bus), i_(insn), pc_(insn.address), thumb_(insn.thumb) {}

  // The tests rely on the numeric order of Op: each one takes what lies between the previous bound
  // and its own. The final branch takes everything left as MSR, so execute must already have
  // turned away ops that have no handler here.
  void run() {
    const uint16_t code = op_code(i_.op);
    if (code <= op_code(Op::Mvn)) {
      data_processing();
    } else if (code <= op_code(Op::BlLo)) {
      branch();
    } else if (code <= op_code(Op::Ldrsh)) {
      single_transfer();
    } else if (code <= op_code(Op::Stm)) {
      block_transfer();
    } else if (code <= op_code(Op::Swpb)) {
      swap();
    } else if (code <= op_code(Op::Smlal)) {
      multiply();
    } else if (i_.op == Op::Mrs) {
      write_reg(i_.rd, i_.use_spsr ? c_.spsr_bank[bank_index(c_.mode)] : c_.cpsr());
    } else {
      msr();
    }
  }

  // Cycle parts that execute adds up after run: k for a multiply's internal cycles, m for data
  // accesses, p for the prefetch correction. p is an unsigned difference and may wrap: an
  // adjustment from 5 to 3 is stored as 0xFFFFFFFE, and the modular sum in execute still comes out
  // 2 lower.
  uint32_t k = 0, m = 0, p = 0;
  // Tells execute not to advance R15 and to charge for refilling from the new address. Code that
  // assigns c_.r[15] directly has to set this itself.
  bool pc_written = false;
  bool restored = false;

 private:
  bool carry() const { return c_.flags & kFlagC; }

  // R15 is derived from the instruction's own address, two instructions ahead, and not from
  // c_.r[15]. Cases that read it further ahead, such as stores, compute that value themselves.
  uint32_t read_reg(unsigned n) const {
    n &= 15;
    return n == 15 ? pc_ + (thumb_ ? 4 : 8) : c_.r[n];
  }

  // R15 writes clear bit 0 (Thumb record) or bits 1-0 (ARM) and branch.
  void write_reg(unsigned n, uint32_t v) {
    n &= 15;
    if (n == 15) {
      c_.r[15] = v & (thumb_ ? ~1u : ~3u);
      pc_written = true;
    } else {
      c_.r[n] = v;
    }
  }

  // Leaves C and V alone, which multiplies rely on.
  void set_nz(uint32_t res) {
    c_.flags = static_cast<uint8_t>((c_.flags & ~(kFlagN | kFlagZ)) | ((res >> 31) ? kFlagN : 0) |
                                    (res == 0 ? kFlagZ : 0));
  }
  void set_flag(uint8_t flag, bool on) {
    c_.flags = static_cast<uint8_t>(on ? (c_.flags | flag) : (c_.flags & ~flag));
  }

  // Keeps just the difference from the plain cycle count, since m already holds the cycles
  // themselves. For addresses from kRomStart up, p stays 0.
  void prefetch_correction(uint32_t address, uint32_t cycles) {
    if (address < kRomStart) p = bus_.prefetch_adjust(cycles, pc_, thumb_) - cycles;
  }

  // The operand is evaluated before any flag changes, because the shifter may pass the old C
  // through or rotate it in.
  void data_processing() {
    const ShiftResult op2 = c_.operand2(i_);
    const Op op = i_.op;
    const bool arithmetic = op == Op::Sub || op == Op::Rsb || op == Op::Add || op == Op::Adc ||
                            op == Op::Sbc || op == Op::Rsc || op == Op::Cmp || op == Op::Cmn;
    uint32_t a = 0;
    if (op != Op::Mov && op != Op::Mvn) {
      if ((i_.rn & 15) != 15) {
        a = c_.r[i_.rn & 15];
      } else if (thumb_) {
        // An immediate add or subtract on R15 in Thumb uses the word-aligned value: at 0x08000002
        // it reads 0x08000004, while a register operand form reads 0x08000006.
        a = arithmetic && !i_.operand2.is_register ? (pc_ + 4) & ~3u : pc_ + 4;
      } else {
        // A shift amount taken from a register makes R15 read as the address + 12. Cpu::operand2
        // applies the same extra 4 to Rm, so the two must stay in step.
        a = pc_ + 8 + (i_.operand2.is_register && i_.operand2.reg.by_register ? 4 : 0);
      }
    }
    const uint32_t b = op2.value;
    const uint32_t cin = carry() ? 1 : 0;
    // The logical cases below replace just the value, so their C comes from the shifter. The
    // arithmetic cases replace the whole result, including carry and overflow.
    AddResult r{0, op2.carry, (c_.flags & kFlagV) != 0};
    bool writes = true;
    switch (op) {
      case Op::And: r.value = a & b; break;
      case Op::Eor: r.value = a ^ b; break;
      case Op::Sub: r = add_with_carry(a, ~b, 1); break;
      case Op::Rsb: r = add_with_carry(b, ~a, 1); break;
      case Op::Add: r = add_with_carry(a, b, 0); break;
      case Op::Adc: r = add_with_carry(a, b, cin); break;
      // With C clear this subtracts one more: 5 - 3 becomes 5 + 0xFFFFFFFC + 0, which leaves 1.
      case Op::Sbc: r = add_with_carry(a, ~b, cin); break;
      case Op::Rsc: r = add_with_carry(b, ~a, cin); break;
      case Op::Tst: r.value = a & b; writes = false; break;
      case Op::Teq: r.value = a ^ b; writes = false; break;
      case Op::Cmp: r = add_with_carry(a, ~b, 1); writes = false; break;
      case Op::Cmn: r = add_with_carry(a, b, 0); writes = false; break;
      case Op::Orr: r.value = a | b; break;
      case Op::Mov: r.value = b; break;
      case Op::Bic: r.value = a & ~b; break;
      default: r.value = ~b; break;  // Mvn
    }
    // Only ARM records return from an exception here: Thumb's one flag-setting
    // form with Rd 15, the high-register CMP, is a plain compare (ARM7TDMI).
    if (!thumb_ && i_.set_flags && (i_.rd & 15) == 15 && c_.privileged()) {
      // Exception return; the computed flags are dropped. The compare forms
      // (TSTP and friends) restore the CPSR too but write no R15: they go on
      // with the next instruction, in the restored mode, and return from no
      // exception.
      if (writes) {
        // This bypasses write_reg because the state being returned to may be Thumb: masking for
        // ARM would turn a return address of 0x08000102 into 0x08000100. pc_written therefore has
        // to be set by hand.
        c_.restore_cpsr_and_branch(r.value);
        pc_written = true;
        restored = true;
      } else {
        c_.restore_cpsr();
      }
      return;
    }
    if (i_.set_flags) {
      set_nz(r.value);
      set_flag(kFlagC, r.carry);
      if (arithmetic) set_flag(kFlagV, r.overflow);
    }
    if (writes) write_reg(i_.rd, r.value);
  }

  void branch() {
    switch (i_.op) {
      case Op::B:
        c_.r[15] = i_.target;
        pc_written = true;
        break;
      case Op::Bl:
        c_.r[14] = pc_ + 4;
        c_.r[15] = i_.target;
        pc_written = true;
        break;
      case Op::Bx: {
        const uint32_t v = read_reg(i_.rm);
        c_.thumb = v & 1;
        // The thumb field and flag bit T hold the same fact and have to change together.
        set_flag(kFlagT, c_.thumb);
        c_.r[15] = v & ~1u;
        pc_written = true;
        break;
      }
      case Op::BlHi:
        // The first half of a Thumb long branch just parks its partial target in R14. R15 is not
        // written, so execution goes on to the second half, which picks the value up.
        c_.r[14] = i_.target;
        break;
      default: {  // BlLo
        // The destination must be computed before the next line replaces R14 with the return
        // address. Bit 0 of that address is set so that a later BX returns to Thumb: at 0x08000102
        // the link value is 0x08000105.
        const uint32_t dest = (c_.r[14] + i_.imm24) & ~1u;
        c_.r[14] = (pc_ + 2) | 1;
        c_.r[15] = dest;
        pc_written = true;
        break;
      }
    }
  }

  void single_transfer() {
    const MemAddressing& ma = i_.mem;
    const Op op = i_.op;
    const unsigned base_reg = ma.base & 15;
    const uint32_t base = base_reg != 15 ? c_.r[base_reg] : thumb_ ? (pc_ + 4) & ~3u : pc_ + 8;
    uint32_t offset = ma.offset_imm;
    if (ma.register_offset) {
      const ShiftedRegister& s = ma.offset_reg;
      // An encoded amount of 0 is flagged as an immediate zero, so LSR and ASR shift by 32 here.
      // The shifter's carry is discarded, as transfers leave the flags alone.
      offset = barrel_shift(read_reg(s.rm), s.shift, s.amount, s.amount == 0, carry()).value;
    }
    const uint32_t updated = ma.up ? base + offset : base - offset;
    // Post-indexed forms access the unchanged base, and the updated value serves the writeback
    // alone.
    const uint32_t address = ma.pre_index ? updated : base;
    const bool load = op == Op::Ldr || op == Op::Ldrb || op == Op::Ldrh || op == Op::Ldrsb || op == Op::Ldrsh;
    const uint8_t width = (op == Op::Ldr || op == Op::Str) ? 4 : (op == Op::Ldrb || op == Op::Strb || op == Op::Ldrsb) ? 1 : 2;
    // The cost is asked for before the access, so a store that alters wait states is charged at
    // the old setting. Loads add one internal cycle to the span being corrected.
    m = bus_.mem_cycles(address, width, false);
    prefetch_correction(address, m + (load ? 1 : 0));
    if (load) {
      uint32_t v;
      switch (op) {
        case Op::Ldr:
          // A misaligned word load reads the aligned word and rotates the addressed byte to the
          // bottom: 0x44332211 read at offset 1 gives 0x11443322.
          v = std::rotr(bus_.read_u32(address & ~3u), static_cast<int>(8 * (address & 3)));
          break;
        case Op::Ldrb:
          v = bus_.read_u8(address);
          break;
        case Op::Ldrh:
          // An odd address reads the halfword below it and rotates across all 32 bits, so 0x2211
          // becomes 0x11000022.
          v = (address & 1) ? std::rotr(uint32_t{bus_.read_u16(address - 1)}, 8) : bus_.read_u16(address);
          break;
        case Op::Ldrsb:
          v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus_.read_u8(address))));
          break;
        default:  // Ldrsh: a misaligned one loads the sign-extended byte
          v = (address & 1) ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bus_.read_u8(address))))
                            : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(bus_.read_u16(address))));
          break;
      }
      // When the base is also the destination, the loaded value wins and the writeback is dropped.
      if (ma.writeback && base_reg != (i_.rd & 15u)) write_reg(base_reg, updated);
      write_reg(i_.rd, v);
      return;
    }
    // A stored R15 is the address + 12, not the + 8 that read_reg gives. The value is taken before
    // the writeback below, so storing the base register stores its old value.
    const uint32_t v = (i_.rd & 15) == 15 ? pc_ + 12 : c_.r[i_.rd & 15];
    switch (op) {
      case Op::Str: bus_.write_u32(address & ~3u, v); break;
      case Op::Strb: bus_.write_u8(address, static_cast<uint8_t>(v)); break;
      default: bus_.write_u16(address & ~1u, static_cast<uint16_t>(v)); break;
    }
    if (ma.writeback) write_reg(base_reg, updated);
  }

  // Finds the user-mode value of a register while another mode may be active. In FIQ, R8-R12 are
  // in the non-FIQ save set; in privileged modes R13 and R14 are in bank 0. Everything else is
  // live in r.
  uint32_t read_user_reg(unsigned n) const {
    if (n >= 8 && n <= 12 && (c_.mode & 0x1F) == kModeFiq) return c_.r8_r12_usr[n - 8];
    if (n == 13 && c_.privileged()) return c_.r13_bank[0];
    if (n == 14 && c_.privileged()) return c_.r14_bank[0];
    return c_.r[n];
  }

  // Must choose the same location as read_user_reg for each register and mode.
  void write_user_reg(unsigned n, uint32_t v) {
    if (n >= 8 && n <= 12 && (c_.mode & 0x1F) == kModeFiq) {
      c_.r8_r12_usr[n - 8] = v;
    } else if (n == 13 && c_.privileged()) {
      c_.r13_bank[0] = v;
    } else if (n == 14 && c_.privileged()) {
      c_.r14_bank[0] = v;
    } else {
      c_.r[n] = v;
    }
  }

  // R15 as a block store writes it: the address + 12 in ARM, + 6 in Thumb (empty lists only).
  uint32_t stored_pc() const { return pc_ + (thumb_ ? 6 : 12); }

  // Loaded R15: bit 0 cleared in both states; with the S bit in a
  // privileged mode it is an exception return.
  void load_pc(uint32_t v) {
    v &= ~1u;
    if (i_.block.user_bank && c_.privileged()) {
      c_.restore_cpsr_and_branch(v);
      restored = true;
    } else {
      c_.r[15] = v;
    }
    pc_written = true;
  }

  void block_transfer() {
    const BlockTransfer& bt = i_.block;
    const bool load = i_.op == Op::Ldm;
    const unsigned base_reg = bt.base & 15;
    const uint32_t base = read_reg(base_reg);
    const uint16_t list = bt.reg_list;
    if (list == 0) {
      // Only R15 is transferred, and the base moves by 64.
      const uint32_t address = bt.up ? (bt.pre_index ? base + 4 : base) : (bt.pre_index ? base - 64 : base - 60);
      const uint32_t final_base = bt.up ? base + 64 : base - 64;
      m = bus_.mem_cycles(address, 4, false);
      prefetch_correction(address, m + (load ? 1 : 0));
      if (load) {
        if (bt.writeback) write_reg(base_reg, final_base);
        load_pc(bus_.read_u32(address & ~3u));
      } else {
        bus_.write_u32(address & ~3u, stored_pc());
        if (bt.writeback) write_reg(base_reg, final_base);
      }
      return;
    }
    const uint32_t n = register_count(list);
    uint32_t first, final_base;
    // Registers go to rising addresses in either direction, so a downward transfer starts from its
    // lowest word. Two registers pre-decremented from 0x03007F00 use 0x03007EF8 and 0x03007EFC;
    // post-decremented they use 0x03007EFC and 0x03007F00.
    if (bt.up) {
      first = bt.pre_index ? base + 4 : base;
      final_base = base + 4 * n;
    } else {
      final_base = base - 4 * n;
      first = bt.pre_index ? final_base : final_base + 4;
    }
    const bool has_pc = list & 0x8000;
    // The S bit selects user registers, except in a load that includes R15, where load_pc treats
    // it as an exception return.
    const bool user = bt.user_bank && !(load && has_pc);
    const unsigned lowest = static_cast<unsigned>(std::countr_zero(list));
    uint32_t address = first;
    bool sequential = false;
    uint32_t pc_value = 0;
    for (unsigned reg = lowest; reg < 16; ++reg) {
      if (!((list >> reg) & 1)) continue;
      // The first word is charged as a nonsequential access and the following ones as sequential.
      m += bus_.mem_cycles(address, 4, sequential);
      sequential = true;
      if (load) {
        const uint32_t v = bus_.read_u32(address & ~3u);
        if (reg == 15) {
          // Held back until the loop and the base writeback are done, because load_pc may switch
          // register banks.
          pc_value = v;
        } else if (user) {
          write_user_reg(reg, v);
        } else {
          c_.r[reg] = v;
        }
      } else {
        uint32_t v;
        if (reg == 15) {
          v = stored_pc();
        } else if (reg == base_reg && bt.writeback && reg != lowest) {
          v = final_base;
        } else {
          v = user ? read_user_reg(reg) : c_.r[reg];
        }
        bus_.write_u32(address & ~3u, v);
      }
      address += 4;
    }
    prefetch_correction(first, m + (load ? 1 : 0));
    // A load whose list contains the base keeps the loaded value.
    if (bt.writeback && !(load && ((list >> base_reg) & 1))) write_reg(base_reg, final_base);
    // The base is written back in the mode the transfer ran in, before an
    // exception return switches banks.
    if (load && has_pc) load_pc(pc_value);
  }

  void swap() {
    // Address and source are both read before anything is written, so the destination may be the
    // same register as either.
    const uint32_t address = read_reg(i_.rn);
    const uint32_t source = read_reg(i_.rm);
    uint32_t c;
    uint32_t v;
    if (i_.op == Op::Swp) {
      c = bus_.mem_cycles(address, 4, false);
      const uint32_t old = bus_.read_u32(address & ~3u);
      bus_.write_u32(address & ~3u, source);
      v = std::rotr(old, static_cast<int>(8 * (address & 3)));
    } else {
      c = bus_.mem_cycles(address, 1, false);
      v = bus_.read_u8(address);
      bus_.write_u8(address, static_cast<uint8_t>(source));
    }
    m = 2 * c;
    if (address < kRomStart) {
      // The two accesses are corrected separately, one of them with an extra internal cycle, and
      // the differences are added.
      p = (bus_.prefetch_adjust(c + 1, pc_, thumb_) - (c + 1)) + (bus_.prefetch_adjust(c, pc_, thumb_) - c);
    }
    write_reg(i_.rd, v);
  }

  void multiply() {
    const Op op = i_.op;
    const uint32_t rm = read_reg(i_.rm);
    const uint32_t rs = read_reg(i_.rs);
    switch (op) {
      // The count depends on the value of one operand, which for the Thumb form is rm instead of
      // rs. The last argument grows by one for an accumulate and by one for a 64-bit result.
      case Op::Mul: k = multiply_cycles(thumb_ ? rm : rs, true, 0); break;
      case Op::Mla: k = multiply_cycles(rs, true, 1); break;
      case Op::Umull: k = multiply_cycles(rs, false, 1); break;
      case Op::Umlal: k = multiply_cycles(rs, false, 2); break;
      case Op::Smull: k = multiply_cycles(rs, true, 1); break;
      default: k = multiply_cycles(rs, true, 2); break;  // Smlal
    }
    p = bus_.prefetch_adjust(k, pc_, thumb_) - k;
    // A multiply never writes R15: that result is dropped and execution runs on.
    const auto write_result = [this](unsigned n, uint32_t v) {
      if ((n & 15) != 15) c_.r[n & 15] = v;
    };
    if (op == Op::Mul || op == Op::Mla) {
      // The low 32 bits of a product are the same for signed and unsigned operands, so no sign
      // handling is needed here.
      uint32_t res = rm * rs;
      if (op == Op::Mla) res += read_reg(i_.rn);
      write_result(i_.rd, res);
      if (i_.set_flags) set_nz(res);
      return;
    }
    const bool is_signed = op == Op::Smull || op == Op::Smlal;
    // The operands are widened before multiplying. 0xFFFFFFFF times 2 gives 0xFFFFFFFFFFFFFFFE as
    // signed and 0x1FFFFFFFE as unsigned.
    uint64_t res = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(rm)} * static_cast<int32_t>(rs))
                             : uint64_t{rm} * rs;
    // Rd holds the high half and Rn the low half of the accumulator. Both must be read before the
    // results overwrite them.
    if (op == Op::Umlal || op == Op::Smlal) res += (uint64_t{read_reg(i_.rd)} << 32) | read_reg(i_.rn);
    write_result(i_.rn, static_cast<uint32_t>(res));
    write_result(i_.rd, static_cast<uint32_t>(res >> 32));
    if (i_.set_flags) {
      // Z covers all 64 bits, so set_nz, which sees a single word, cannot be used.
      set_flag(kFlagN, (res >> 63) != 0);
      set_flag(kFlagZ, res == 0);
    }
  }

  void msr() {
    static constexpr uint32_t kFieldMask[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    const uint32_t value = i_.operand2.is_register ? read_reg(i_.operand2.reg.rm) : i_.operand2.imm;
    uint32_t mask = 0;
    for (unsigned f = 0; f < 4; ++f) {
      if ((i_.psr_fields >> f) & 1) mask |= kFieldMask[f];
    }
    mask &= 0xF00000FFu;  // the only PSR bits the ARM7TDMI keeps
    if (i_.use_spsr) {
      // User, system and invalid modes (bank 0) have no SPSR to write; the
      // runtime's MSR ignores these writes too.
      const unsigned bank = bank_index(c_.mode);
      if (bank == 0) return;
      uint32_t& spsr = c_.spsr_bank[bank];
      spsr = (value & mask) | (spsr & ~mask);
      return;
    }
    const uint8_t old_mode = c_.mode & 0x1F;
    // User mode can change just the flag byte; the control bits, mode included, keep their old
    // values.
    if (old_mode == kModeUser) mask &= 0xFF000000u;
    const uint32_t next = (value & mask) | (c_.cpsr() & ~mask);
    c_.flags = flags_from_cpsr(next);
    c_.mode = static_cast<uint8_t>(next & 0x1F);
    c_.thumb = (next >> 5) & 1;
    const unsigned old_bank = bank_index(old_mode);
    const unsigned new_bank = bank_index(c_.mode);
    // User and system mode share bank 0, so a change between them moves nothing. Otherwise the
    // live R13 and R14 are saved to the old bank before the new ones are loaded over them.
    if (c_.mode != old_mode && old_bank != new_bank) {
      c_.r13_bank[old_bank] = c_.r[13];
      c_.r14_bank[old_bank] = c_.r[14];
      c_.r[13] = c_.r13_bank[new_bank];
      c_.r[14] = c_.r14_bank[new_bank];
      c_.swap_fiq_registers(old_mode, c_.mode);
    }
  }

  Cpu& c_;
  Bus& bus_;
  const DecodedInsn& i_;
  const uint32_t pc_;
  const bool thumb_;
};

}  // namespace

// The carry out is the last bit shifted out: 0x80000001 shifted left by 1 gives 2 with carry set.
// Amounts of 32 and more are handled apart because C++ leaves such shifts of a 32-bit value
// undefined, and a register can supply up to 255.
ShiftResult barrel_shift(uint32_t value, uint8_t shift, uint32_t amount, bool immediate_zero, bool carry_in) {
  switch (shift) {
    case kShiftLsl:
      if (amount == 0) return {value, carry_in};
      if (amount < 32) return {value << amount, ((value >> (32 - amount)) & 1) != 0};
      if (amount == 32) return {0, (value & 1) != 0};
      return {0, false};
    case kShiftLsr:
      if (amount == 0) {
        // A register amount of 0 changes neither value nor carry, unlike the immediate encoding.
        if (!immediate_zero) return {value, carry_in};
        amount = 32;
      }
      if (amount < 32) return {value >> amount, ((value >> (amount - 1)) & 1) != 0};
      if (amount == 32) return {0, (value >> 31) != 0};
      return {0, false};
    case kShiftAsr:
      if (amount == 0) {
        if (!immediate_zero) return {value, carry_in};
        amount = 32;
      }
      if (amount < 32) {
        return {static_cast<uint32_t>(static_cast<int32_t>(value) >> amount), ((value >> (amount - 1)) & 1) != 0};
      }
      return {(value >> 31) ? 0xFFFFFFFFu : 0u, (value >> 31) != 0};
    case kShiftRor: {
      if (amount == 0) return {value, carry_in};
      // A nonzero multiple of 32 leaves the value as it is but still sets the carry from bit 31.
      const uint32_t res = std::rotr(value, static_cast<int>(amount & 31));
      return {res, (res >> 31) != 0};
    }
    case kShiftRrx:
      // Rotates right by one through the carry: the old C enters at bit 31 and bit 0 becomes the
      // new C. The amount is ignored.
      return {(carry_in ? 0x80000000u : 0u) | (value >> 1), (value & 1) != 0};
    default:
      return {value, carry_in};
  }
}

ShiftResult Cpu::operand2(const DecodedInsn& insn) const {
  const Operand2& o = insn.operand2;
  const bool c = flags & kFlagC;
  // An immediate arrives already computed, along with its carry; kCarryUnchanged means the current
  // C passes through.
  if (!o.is_register) return {o.imm, o.imm_carry == kCarryUnchanged ? c : o.imm_carry != 0};
  const unsigned rm = o.reg.rm & 15;
  const uint32_t pc_read = insn.address + (insn.thumb ? 4 : 8);
  if (o.reg.by_register) {
    const unsigned rs = o.reg.amount & 15;
    const uint32_t value = rm == 15 ? pc_read + (insn.thumb ? 0 : 4) : r[rm];
    // Just the low byte of the register counts, so 0x101 shifts by 1 and 0x100 by 0.
    const uint32_t amount = (rs == 15 ? insn.address + 12 : r[rs]) & 0xFF;
    return barrel_shift(value, o.reg.shift, amount, false, c);
  }
  const uint32_t value = rm == 15 ? pc_read : r[rm];
  return barrel_shift(value, o.reg.shift, o.reg.amount, o.reg.amount == 0, c);
}

uint32_t Cpu::cpsr() const {
  return (flags & kFlagN ? 1u << 31 : 0) | (flags & kFlagZ ? 1u << 30 : 0) | (flags & kFlagC ? 1u << 29 : 0) |
         (flags & kFlagV ? 1u << 28 : 0) | (flags & kFlagI ? 1u << 7 : 0) | (flags & kFlagF ? 1u << 6 : 0) |
         (flags & kFlagT ? 1u << 5 : 0) | (mode & 0x1Fu);
}

// r must still hold the old mode's R8-R12 on entry. Saving comes before loading, so when both
// modes use the same set the registers come back unchanged.
void Cpu::swap_fiq_registers(uint8_t old_mode, uint8_t new_mode) {
  uint32_t* save = (old_mode & 0x1F) == kModeFiq ? r8_r12_fiq : r8_r12_usr;
  for (unsigned n = 0; n < 5; ++n) save[n] = r[8 + n];
  const uint32_t* load = (new_mode & 0x1F) == kModeFiq ? r8_r12_fiq : r8_r12_usr;
  for (unsigned n = 0; n < 5; ++n) r[8 + n] = load[n];
}

void Cpu::restore_cpsr() {
  if (!privileged()) return;
  // The old mode, its bank and the SPSR are captured first, because assigning mode changes which
  // bank is current. R13 and R14 must be saved before the new bank's pair replaces them.
  const uint8_t old_mode = mode & 0x1F;
  const unsigned old_bank = bank_index(old_mode);
  const uint32_t spsr = spsr_bank[old_bank];
  r13_bank[old_bank] = r[13];
  r14_bank[old_bank] = r[14];
  mode = static_cast<uint8_t>(spsr & 0x1F);
  thumb = (spsr >> 5) & 1;
  flags = flags_from_cpsr(spsr);
  const unsigned new_bank = bank_index(mode);
  r[13] = r13_bank[new_bank];
  r[14] = r14_bank[new_bank];
  swap_fiq_registers(old_mode, mode);
}

void Cpu::restore_cpsr_and_branch(uint32_t pc) {
  restore_cpsr();
  r[15] = pc;
}

ExecStatus Cpu::execute(Bus& bus, const DecodedInsn& insn, uint32_t* cycles) {
  const uint32_t pc = insn.address;
  const bool t = insn.thumb;
  // The condition is tested before the record is checked, so an undefined or unsupported record
  // whose condition fails is skipped like any other.
  if (!condition_passes(insn.cond, flags)) {
    r[15] += t ? 2 : 4;
    if (cycles) *cycles = bus.fetch_waits(pc, t, true) + 1;
    return ExecStatus::Next;
  }
  if (insn.undefined) {
    if (cycles) *cycles = 1;
    return ExecStatus::Undefined;
  }
  const uint16_t code = op_code(insn.op);
  // Keeps out the op numbers that Step::run would otherwise send to the wrong handler.
  if (code == 0 || code > op_code(Op::Msr) || insn.op == Op::Blx) {
    if (cycles) *cycles = 1;
    return ExecStatus::NotImplemented;
  }
  if (insn.op == Op::Swi) {
    if (cycles) *cycles = bus.fetch_waits(pc, t, true) + 3;
    return ExecStatus::Swi;
  }
  // The wait of the next fetch as the instruction finds it: a store to WAITCNT or the
  // memory-control word changes it for later instructions only, as generated code reads it.
  const uint32_t fetch = cycles ? bus.fetch_waits(pc, t, !op_fetch_nonsequential(code)) : 0;
  Step step(*this, bus, insn);
  step.run();
  if (cycles) {
    uint32_t sum = op_timing_class(code) + step.k + step.m + step.p + fetch;
    if (code <= op_code(Op::Mvn) && insn.operand2.is_register && insn.operand2.reg.by_register) sum += 1;
    // Writing R15 from outside the branch group costs two more cycles here; the branch ops get no
    // such addition.
    if (step.pc_written && (code < op_code(Op::B) || code > op_code(Op::BlLo))) sum += 2;
    // r[15] and thumb already hold the destination and its state, so both refill fetches are
    // charged where execution continues.
    if (step.pc_written) sum += bus.fetch_waits(r[15], thumb, true) + bus.fetch_waits(r[15], thumb, false);
    *cycles = sum;
  }
  // Tested first because an exception return sets pc_written as well.
  if (step.restored) return ExecStatus::ModeChanged;
  if (step.pc_written) return ExecStatus::Branched;
  // The step size follows the state the instruction was fetched in, even if the instruction
  // changed the thumb field.
  r[15] += t ? 2 : 4;
  return ExecStatus::Next;
}

}  // namespace armv4t
