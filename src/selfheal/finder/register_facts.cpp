/*
 * Carries what the function walk knows about the guest registers across one decoded instruction.
 * update_register_facts copies the old facts first, reads operands from that copy and writes
 * results to the live set, stage by stage: constants and copies, bounds, shifted indexes and table
 * addresses, scaled bytes and records, then stack slots. Facts feed one another across
 * instructions: a compare and its branch give a bound, a shift carries the bound along, and adding
 * a constant base gives a table address. Instructions must arrive in walking order, because a
 * compare counts only for the instruction directly behind it.
 */
#include "selfheal/finder/register_facts.h"

#include <bit>

#include "selfheal/finder/function_finder.h"

namespace tessel {

namespace {

using armv4t::DecodedInsn;
using armv4t::Op;

constexpr uint8_t kCondAlways = 14;
enum Cond : uint8_t { kCondCs = 2, kCondCc = 3, kCondHi = 8, kCondLs = 9 };

bool is_compare(const DecodedInsn& insn) {
  return is_op(insn, Op::Tst) || is_op(insn, Op::Teq) || is_op(insn, Op::Cmp) || is_op(insn, Op::Cmn);
}

bool is_long_multiply(const DecodedInsn& insn) {
  return is_op(insn, Op::Umull) || is_op(insn, Op::Umlal) || is_op(insn, Op::Smull) ||
         is_op(insn, Op::Smlal);
}

bool is_single_transfer(const DecodedInsn& insn) {
  return insn.op >= Op::Ldr && insn.op <= Op::Ldrsh;
}

// "mov"/"add" with a register operand shifted left by an immediate.
bool lsl_immediate_operand(const DecodedInsn& insn) {
  const armv4t::Operand2& op2 = insn.operand2;
  return op2.is_register && !op2.reg.by_register && op2.reg.shift == armv4t::kShiftLsl;
}

// A byte index reaches 255, so the scaled index stays within 32 bits only if 255 times the scale
// does; the largest scale that passes is 0x01010101, whose product is 0xFFFFFFFF.
bool fits_times_255(uint64_t scale) { return scale * 255 <= 0xFFFFFFFFull; }

}  // namespace

bool plain_register_operand(const DecodedInsn& insn) {
  return lsl_immediate_operand(insn) && insn.operand2.reg.amount == 0;
}

// Ignores the condition field, so an instruction that may be skipped still counts as a write. The
// change of r15 by a B or Bx that is no call is not reported; code that cares has to test
// writes_pc.
bool writes_register(const DecodedInsn& insn, unsigned r) {
  if (insn.is_call || is_op(insn, Op::Swi) || is_op(insn, Op::Und)) return true;
  switch (insn.op) {
    case Op::Ldr:
    case Op::Ldrb:
    case Op::Ldrh:
    case Op::Ldrsb:
    case Op::Ldrsh:
      return r == insn.rd || (insn.mem.writeback && r == insn.mem.base);
    case Op::Str:
    case Op::Strb:
    case Op::Strh:
      return insn.mem.writeback && r == insn.mem.base;
    case Op::Ldm:
      return (insn.block.reg_list >> r & 1) != 0 || (insn.block.writeback && r == insn.block.base);
    case Op::Stm:
      return insn.block.writeback && r == insn.block.base;
    case Op::Umull:
    case Op::Umlal:
    case Op::Smull:
    case Op::Smlal:
      return r == insn.rd || r == insn.rn;
    case Op::Tst:
    case Op::Teq:
    case Op::Cmp:
    case Op::Cmn:
    case Op::B:
    case Op::Bx:
    case Op::Msr:
      return false;
    default:
      return r == insn.rd;
  }
}

// Counts the transferred registers, finds the lowest address used and adds four bytes for each
// listed register below k. For stmdb sp!, {r4, lr}: n is 2, start and total are both -8, so r4
// lands at -8 and lr at -4; taking off the total makes that 0 and 4 from the new sp.
std::optional<int32_t> transfer_slot_offset(const DecodedInsn& insn, unsigned k, bool store) {
  const armv4t::BlockTransfer& b = insn.block;
  if (b.base > 14 || k > 15) return std::nullopt;
  int32_t n = 0;
  int32_t below = 0;
  // An empty list on this architecture transfers r15 alone but moves the base as if all sixteen
  // registers were listed, hence 16 words or 64 bytes.
  if (b.reg_list == 0) {
    if (k != 15) return std::nullopt;
    n = 16;
  } else {
    if ((b.reg_list >> k & 1) == 0) return std::nullopt;
    n = std::popcount(b.reg_list);
    below = std::popcount(static_cast<uint16_t>(b.reg_list & ((1u << k) - 1)));
  }
  int32_t start = 0;
  int32_t total = 0;
  if (b.up) {
    start = b.pre_index ? 4 : 0;
    total = 4 * n;
  } else {
    start = b.pre_index ? -4 * n : 4 - 4 * n;
    total = -4 * n;
  }
  int32_t offset = start + 4 * below;
  if (store && b.writeback) offset -= total;
  return offset;
}

// One hop is enough, because a mov from a register that is itself a copy takes over that copy's
// source instead of naming the middle register.
uint8_t RegisterFacts::slot_base(uint8_t r) const {
  return regs[r].copy.valid ? regs[r].copy.source : r;
}

std::optional<uint32_t> RegisterFacts::find_slot(uint8_t base, int32_t offset) const {
  for (const StackSlot& s : slots) {
    if (s.valid && s.base == base && s.offset == offset) return s.value;
  }
  return std::nullopt;
}

void RegisterFacts::set_slot(uint8_t base, int32_t offset, uint32_t value) {
  StackSlot* chosen = nullptr;
  for (StackSlot& s : slots) {
    if (s.valid && s.base == base && s.offset == offset) {
      chosen = &s;
      break;
    }
  }
  if (chosen == nullptr) {
    for (StackSlot& s : slots) {
      if (!s.valid) {
        chosen = &s;
        break;
      }
    }
  }
  // Evicting slot 0 loses knowledge only: a later find_slot for the old key comes back empty.
  if (chosen == nullptr) chosen = &slots[0];
  *chosen = {true, base, offset, value};
}

void RegisterFacts::drop_slot(uint8_t base, int32_t offset) {
  for (StackSlot& s : slots) {
    if (s.valid && s.base == base && s.offset == offset) s = StackSlot{};
  }
}

void RegisterFacts::drop_slots_on(uint8_t base) {
  for (StackSlot& s : slots) {
    if (s.valid && s.base == base) s = StackSlot{};
  }
}

void RegisterFacts::drop_all_slots() { slots.fill(StackSlot{}); }

void RegisterFacts::forget(uint8_t r) {
  regs[r] = RegisterFact{};
  drop_slots_on(r);
  for (RegisterFact& other : regs) {
    if (other.copy.valid && other.copy.source == r) other.copy = CopyFact{};
    if (other.shifted.valid && other.shifted.source == r) other.shifted = ShiftedIndexFact{};
  }
}

bool FunctionFinder::holds_readable_address(const RegisterFacts& f, uint8_t r) const {
  return f.regs[r].constant.known && readable(f.regs[r].constant.value, 4);
}

// Raising the generation makes earlier stamps stale without touching the values: a constant
// stamped 5 stays known at generation 6 but no longer matches it.
void FunctionFinder::after_call() {
  ++w_.generation;
  for (RegisterFact& r : w_.facts.regs) r.shifted.source_intact = false;
  w_.thumb_table = PendingThumbTable{};
}

void FunctionFinder::update_register_facts(const DecodedInsn& insn) {
  // Operands must come from the state before the instruction: for add r0, r0, #4 the live r0 is
  // already overwritten when the later stages look at it.
  const RegisterFacts pre = w_.facts;
  RegisterFacts& f = w_.facts;
  const uint8_t rd = insn.rd & 15;
  const uint8_t rn = insn.rn & 15;
  const armv4t::Operand2& op2 = insn.operand2;
  const uint8_t rm = op2.reg.rm & 15;
  const bool call = insn.is_call || is_op(insn, Op::Swi);

  // Constants and copies of rd.
  if (writes_register(insn, rd)) {
    ConstantFact c;
    CopyFact copy;
    const bool dp_imm = !op2.is_register;
    if (is_op(insn, Op::Mov) && dp_imm) {
      c = {true, op2.imm, 0};
    } else if (is_op(insn, Op::Mov) && plain_register_operand(insn)) {
      if (rm == 15) {
        c = {true, aligned_pc_value(insn), 0};
      } else {
        c = {pre.regs[rm].constant.known, pre.regs[rm].constant.value, 0};
        if (pre.regs[rm].copy.valid) {
          copy = pre.regs[rm].copy;
        } else {
          copy = {true, rm};
        }
      }
    } else if (dp_imm && rn == 15 &&
               (is_op(insn, Op::Add) || (is_op(insn, Op::Sub) && insn.cond == kCondAlways))) {
      // In Thumb, add r0, pc, #8 at 0x08000102 takes 0x08000106 rounded down to 0x08000104 and
      // yields 0x0800010C.
      const uint32_t pc = aligned_pc_value(insn);
      c = {true, is_op(insn, Op::Add) ? pc + op2.imm : pc - op2.imm, w_.generation};
      consider_thumb_pointer(c.value);
    } else if (dp_imm && rn != 15 && (is_op(insn, Op::Add) || is_op(insn, Op::Sub)) &&
               pre.regs[rn].constant.known) {
      const uint32_t v = pre.regs[rn].constant.value;
      c = {true, is_op(insn, Op::Add) ? v + op2.imm : v - op2.imm, 0};
    } else if (is_op(insn, Op::Ldr) && !insn.mem.register_offset && !insn.mem.writeback) {
      const armv4t::MemAddressing& m = insn.mem;
      const bool literal = m.base == 15;
      if (literal || pre.regs[m.base].constant.known) {
        const uint32_t base = literal ? aligned_pc_value(insn) : pre.regs[m.base].constant.value;
        const uint32_t address =
            m.pre_index ? (m.up ? base + m.offset_imm : base - m.offset_imm) : base;
        uint32_t value = 0;
        // An address that cannot be read leaves c empty, so rd ends up unknown. Only a literal
        // load gets the current generation and is offered as a code or thumb pointer; a word
        // fetched through a known register gets stamp 0.
        if (read_rotated_word(address, value)) {
          c = {true, value, literal ? w_.generation : 0};
          if (literal) {
            consider_code_pointer(value);
            consider_thumb_pointer(value);
          }
        }
      }
    }
    // After mov r1, r0 a mov r0, r1 would inherit r0 as its own source; a register that copies
    // itself says nothing, so the fact is dropped.
    if (copy.valid && copy.source == rd) copy = CopyFact{};
    f.drop_slots_on(rd);
    for (RegisterFact& other : f.regs) {
      if (other.copy.valid && other.copy.source == rd) other.copy = CopyFact{};
    }
    f.regs[rd].constant = c;
    f.regs[rd].copy = copy;
  }
  // RdLo of a long multiply is written too.
  if (is_long_multiply(insn)) {
    f.regs[rn].constant = ConstantFact{};
    f.regs[rn].copy = CopyFact{};
    f.drop_slots_on(rn);
    for (RegisterFact& other : f.regs) {
      if (other.copy.valid && other.copy.source == rn) other.copy = CopyFact{};
    }
  }

  // Bounds from "cmp rn, #imm" and the conditional branch right after it.
  if (!insn.writes_pc) f.regs[rd].bound = BoundFact{};
  if (pre.compare.active && insn.writes_pc &&
      insn.address == pre.compare.address + w_.size) {
    const uint8_t r = pre.compare.rn;
    const uint32_t imm = pre.compare.imm;
    // After cmp r0, #7 a bhi leaves r0 at most 7 on the fall-through path and a bcs at most 6; bls
    // and bcc give the same limits to the branch target, kept in entry_bounds_ under its address.
    switch (insn.cond) {
      case kCondHi:
        f.regs[r].bound = {true, imm, w_.generation};
        break;
      case kCondCs:
        // With imm 0 no unsigned value is lower, and imm - 1 would wrap to 0xFFFFFFFF, a bound
        // that limits nothing.
        if (imm != 0) f.regs[r].bound = {true, imm - 1, w_.generation};
        break;
      case kCondLs:
        if (insn.target != 0) entry_bounds_[insn.target] = {r, imm};
        break;
      case kCondCc:
        if (imm != 0 && insn.target != 0) entry_bounds_[insn.target] = {r, imm - 1};
        break;
      default:
        break;
    }
  }
  // Anything but a compare with an immediate clears the pending compare, so it lasts for one
  // instruction.
  if (is_op(insn, Op::Cmp) && !op2.is_register) {
    f.compare = {true, rn, op2.imm, insn.address};
  } else {
    f.compare = PendingCompare{};
  }

  // Shifted indexes and table addresses, by the rd field.
  {
    ShiftedIndexFact shifted;
    TableAddressFact table;
    const bool add_reg = is_op(insn, Op::Add) && lsl_immediate_operand(insn);
    if (is_op(insn, Op::Mov) && lsl_immediate_operand(insn) && op2.reg.amount != 0) {
      const BoundFact& b = pre.regs[rm].bound;
      // The bound is copied now because lsl r0, r0, #2 destroys its own source; in that case
      // source_intact starts out false.
      shifted = {true, op2.reg.amount, b.known, b.bound, rm, b.stamp, rd != rm};
    } else if (is_op(insn, Op::Mov) && plain_register_operand(insn) && rm != rd) {
      if (pre.regs[rm].shifted.valid) shifted = pre.regs[rm].shifted;
      if (pre.regs[rm].table.valid) table = pre.regs[rm].table;
    } else if (add_reg && op2.reg.amount != 0 && holds_readable_address(pre, rn)) {
      const BoundFact& b = pre.regs[rm].bound;
      // With 0x08001000 in rn and an index of at most 7, add rd, rn, rm, lsl #2 gives base
      // 0x08001000, stride 4 and bound 7.
      table = {true, pre.regs[rn].constant.value, 1u << op2.reg.amount, b.known, b.bound};
    } else if (add_reg && op2.reg.amount == 0) {
      auto indexed = [&](uint8_t address_reg, uint8_t index_reg) {
        const ShiftedIndexFact& s = pre.regs[index_reg].shifted;
        TableAddressFact t{true, pre.regs[address_reg].constant.value, 1u << s.shift, false, 0};
        // The shift may come before the compare: with lsl r1, r0, #2 followed by cmp r0, #7 and
        // bhi, the shifted fact has no bound, so the one now on r0 is used.
        if (s.bounded) {
          t.bounded = true;
          t.bound = s.bound;
        } else if (pre.regs[s.source].bound.known) {
          t.bounded = true;
          t.bound = pre.regs[s.source].bound.bound;
        }
        return t;
      };
      const bool rn_address = holds_readable_address(pre, rn);
      const bool rm_address = holds_readable_address(pre, rm);
      if (rn_address && pre.regs[rm].shifted.valid) {
        table = indexed(rn, rm);
      } else if (rm_address && pre.regs[rn].shifted.valid) {
        table = indexed(rm, rn);
      } else if (rn_address && !pre.regs[rm].constant.known) {
        table = {true, pre.regs[rn].constant.value, 0, false, 0};
      } else if (rm_address && !pre.regs[rn].constant.known) {
        table = {true, pre.regs[rm].constant.value, 0, false, 0};
      }
    }
    f.regs[rd].shifted = shifted;
    f.regs[rd].table = table;
    if (writes_register(insn, rd) && !insn.writes_pc && !is_compare(insn)) {
      for (RegisterFact& r : f.regs) {
        if (r.shifted.valid && r.shifted.source == rd) r.shifted.source_intact = false;
      }
    }
  }

  // Scaled byte indexes and record addresses.
  {
    ScaledIndexFact scaled;
    RecordAddressFact record;
    // A conditional instruction may be skipped, so it sets no scaled or record fact, though it
    // still erases the old ones below.
    if (insn.cond == kCondAlways && rd <= 14) {
      const uint8_t s = op2.reg.amount;
      if (is_op(insn, Op::Ldrb)) {
        scaled = {true, insn.address, 1};
      } else if (is_op(insn, Op::Mov) && lsl_immediate_operand(insn) && rm <= 14 && s < 24) {
        const ScaledIndexFact& src = pre.regs[rm].scaled;
        const uint64_t scale = uint64_t{src.scale} << s;
        if (src.valid && fits_times_255(scale)) scaled = {true, src.origin, static_cast<uint32_t>(scale)};
      } else if (is_op(insn, Op::Add) && lsl_immediate_operand(insn) && rn <= 14 && rm <= 14 && s < 24) {
        const ScaledIndexFact& a = pre.regs[rn].scaled;
        const ScaledIndexFact& b = pre.regs[rm].scaled;
        const uint64_t shifted_scale = uint64_t{b.scale} << s;
        const ConstantFact& cn = pre.regs[rn].constant;
        const ConstantFact& cm = pre.regs[rm].constant;
        // Both terms must stem from the same ldrb, as two different bytes do not form one index.
        // For byte r0, add r1, r0, r0, lsl #1 gives scale 3, a further lsl #2 gives 12, and adding
        // an image base then gives records of 12 bytes.
        if (a.valid && b.valid && a.origin == b.origin && fits_times_255(shifted_scale + a.scale)) {
          scaled = {true, a.origin, static_cast<uint32_t>(shifted_scale + a.scale)};
        } else if (cn.known && in_image(cn.value) && b.valid && fits_times_255(shifted_scale)) {
          record = {true, cn.value, static_cast<uint32_t>(shifted_scale)};
        } else if (s == 0 && cm.known && in_image(cm.value) && a.valid) {
          record = {true, cm.value, a.scale};
        }
      }
    }
    // Old facts are cleared after the new one is computed and before it is stored, so rd keeps its
    // result and a call clears all sixteen registers.
    for (unsigned r = 0; r < 16; ++r) {
      if (writes_register(insn, r)) {
        f.regs[r].scaled = ScaledIndexFact{};
        f.regs[r].record = RecordAddressFact{};
      }
    }
    if (scaled.valid) f.regs[rd].scaled = scaled;
    if (record.valid) f.regs[rd].record = record;
  }

  // Stack slots, loads of registers and writebacks.
  const armv4t::MemAddressing& m = insn.mem;
  if (is_op(insn, Op::Str)) {
    if (m.writeback || m.register_offset || m.base == 15) {
      f.drop_all_slots();
    } else {
      const uint8_t base = pre.slot_base(m.base);
      const int32_t offset =
          m.pre_index ? static_cast<int32_t>(m.up ? m.offset_imm : 0u - m.offset_imm) : 0;
      const uint8_t src = insn.rd & 15;
      if (src == 15) {
        f.set_slot(base, offset, stored_pc_value(insn));
      } else if (pre.regs[src].constant.known) {
        f.set_slot(base, offset, pre.regs[src].constant.value);
      } else {
        f.drop_slot(base, offset);
      }
    }
  } else if (is_op(insn, Op::Strb) || is_op(insn, Op::Strh)) {
    f.drop_all_slots();
  } else if (is_op(insn, Op::Stm)) {
    const armv4t::BlockTransfer& b = insn.block;
    if (b.base < 15 && b.reg_list != 0) {
      if (b.writeback && pre.regs[b.base].copy.valid) {
        // Offsets are measured from the base after the store, but the copy's source still holds
        // the address from before it, so they cannot be filed under that source.
        f.drop_all_slots();
      } else {
        const uint8_t base = pre.slot_base(b.base);
        // Writeback moves the base under the older slots, so a second push forgets what the first
        // one stored.
        f.drop_slots_on(base);
        for (unsigned k = 0; k < 16; ++k) {
          if ((b.reg_list >> k & 1) == 0) continue;
          auto offset = transfer_slot_offset(insn, k, true);
          if (!offset) continue;
          if (k == 15) {
            f.set_slot(base, *offset, stored_pc_value(insn));
          } else if (pre.regs[k].constant.known) {
            f.set_slot(base, *offset, pre.regs[k].constant.value);
          } else {
            f.drop_slot(base, *offset);
          }
        }
      }
    } else {
      f.drop_all_slots();
    }
  } else if (is_op(insn, Op::Ldm)) {
    const armv4t::BlockTransfer& b = insn.block;
    const uint16_t list = b.reg_list != 0 ? b.reg_list : uint16_t{1u << 15};
    for (unsigned k = 0; k < 16; ++k) {
      if ((list >> k & 1) != 0) f.forget(static_cast<uint8_t>(k));
    }
    if (b.writeback) f.forget(b.base & 15);
  }
  if (is_single_transfer(insn) && m.writeback) f.forget(m.base & 15);

  // A call or "swi" leaves nothing known about r0 (its rd field).
  if (call) f.forget(rd);
}

}  // namespace tessel
