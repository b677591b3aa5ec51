// The walk of one function: a first straight-line run from the entry, then the
// blocks that Thumb offset tables add.
#include <cstdint>

#include "armv4t/decoder.h"
#include "selfheal/finder/function_finder.h"

namespace tessel {

namespace {

using armv4t::DecodedInsn;
using armv4t::Op;

constexpr uint8_t kCondAlways = 14;
// The guest's interrupt handler pointer.
constexpr uint32_t kIrqVectorAddress = 0x03007FFC;

}  // namespace

// Each key is walked at most once unless its record was discarded, and the same address may be
// walked once per mode: 0x08000100 has key 0x10000200 as ARM and 0x10000201 as Thumb. The helpers
// called from the loop share w_ and read w_.pc as the address of the current instruction, so they
// must run before the pc is advanced.
void FunctionFinder::walk_function(const DiscoveryEntry& entry) {
  const bool thumb = entry.mode == 1;
  if (!in_image(entry.entry)) return;
  const uint64_t key = function_key(entry.entry, thumb);
  if (function_index_.count(key) != 0) return;

  current_speculative_ = entry.speculative;
  discard_ = false;
  w_ = WalkState{};
  w_.thumb = thumb;
  w_.size = thumb ? 2 : 4;
  w_.pc = entry.entry;
  w_.record.entry = entry.entry;
  w_.record.load_address = entry.entry;
  w_.record.mode = thumb ? 1 : 0;
  w_.record.end = entry.entry;
  // Reserves the index at which finish_walk will append the record; nothing may be added to
  // records_ in between. A discarded walk takes the key out again.
  function_index_[key] = records_.size();

  if (auto it = entry_bounds_.find(entry.entry); it != entry_bounds_.end() && it->second.reg < 16) {
    // The stamp 1 equals the initial generation, so the bound counts as current in the first run
    // and goes stale once next_block raises the generation.
    w_.facts.regs[it->second.reg].bound = {true, it->second.bound, 1};
  }

  for (;;) {
    // The limit holds for one run, not for the function: next_block resets the count for each
    // block.
    if (w_.insn_count >= kRunInstructionLimit) {
      if (!next_block()) break;
      continue;
    }
    ++w_.insn_count;
    if (!readable(w_.pc, w_.size)) {
      if (!next_block()) break;
      continue;
    }
    // Unlike unreadable or undefined code, which only ends the current run, running into a jump
    // table ends the whole walk and leaves queued blocks unvisited. A walk that is not speculative
    // still keeps what it has gathered.
    if (in_excluded(w_.pc)) {
      excluded_hit();
      break;
    }
    const DecodedInsn insn = decode(w_.pc, thumb);
    if (insn.undefined) {
      if (!next_block()) break;
      continue;
    }

    note_direct_targets(insn);
    if (is_op(insn, Op::Swi)) note_entry(uint64_t{w_.pc} + w_.size, w_.record.mode);
    if (insn.indirect) note_computed_targets(insn);

    // Tables and the vector store read the facts as they stood before.
    match_jump_tables(insn);
    note_vector_store(insn);
    update_register_facts(insn);

    w_.pc += w_.size;
    // The record's end follows only the first run. Blocks lie elsewhere and are kept in ranges, so
    // moving the end here would make it span the bytes between.
    if (!w_.in_block) w_.record.end = w_.pc;
    if (insn.is_call || is_op(insn, Op::Swi)) after_call();

    if (insn.is_return || insn.indirect) {
      // A conditional return or indirect jump falls through when its condition fails, so the next
      // instruction becomes an entry of its own instead of part of this run. The pc is 0 here if
      // it wrapped past the top of the address space.
      if (insn.cond != kCondAlways) {
        const uint32_t next = w_.pc & ~1u;
        if (next != 0 && readable(next, w_.size)) note_entry(next, w_.record.mode);
      }
      if (!next_block()) break;
    } else if (insn.writes_pc && insn.cond == kCondAlways && !insn.is_call) {
      if (!next_block()) break;
    }
  }
  finish_walk();
}

// Handles direct branches of both modes, then the Thumb bl, which is two halfwords. The pair is
// resolved at its first half: for a first half at 0x08000100 the suffix is read at 0x08000102 and
// the return point is 0x08000104. The walk itself also carries on through the pair.
void FunctionFinder::note_direct_targets(const DecodedInsn& insn) {
  // One half of a pair holds only part of the callee address, so its target must not be noted as a
  // branch target.
  const bool bl_half = w_.thumb && (is_op(insn, Op::BlHi) || is_op(insn, Op::BlLo));
  if (insn.writes_pc && !insn.indirect && insn.target != 0 && !bl_half) {
    if (in_excluded(insn.target)) {
      excluded_hit();
    } else {
      w_.record.calls.push_back(insn.target);
    }
  }
  if (!w_.thumb || !is_op(insn, Op::BlHi)) return;
  const uint64_t suffix_at = uint64_t{w_.pc} + 2;
  if (!readable(suffix_at, 2)) return;
  const DecodedInsn suffix = decode(static_cast<uint32_t>(suffix_at), true);
  if (!is_op(suffix, Op::BlLo)) return;
  const uint32_t callee = (insn.target + suffix.imm24) & ~1u;
  if (callee != 0 && readable(callee, 2)) {
    if (in_excluded(callee)) {
      excluded_hit();
    } else {
      w_.record.calls.push_back(callee);
    }
  }
  // The return point after the pair is an entry of its own.
  const uint64_t return_at = uint64_t{w_.pc} + 4;
  if (readable(return_at, 2)) note_entry(return_at, 1);
}

// Works out where an indirect jump goes from constants known before the instruction. An operand
// whose value is unknown yields no entry, and the run ends after the jump either way.
void FunctionFinder::note_computed_targets(const DecodedInsn& insn) {
  const RegisterFacts& f = w_.facts;
  const uint8_t own_mode = w_.record.mode;
  auto reg_value = [&](uint8_t r, uint32_t& out) {
    if (r == 15) {
      out = pc_value(insn);
      return true;
    }
    if (!f.regs[r].constant.known) return false;
    out = f.regs[r].constant.value;
    return true;
  };

  // Relies on the order of the Op values from And to Mvn. Operations with no case below, such as
  // those that need the carry flag, give no target.
  if (insn.op >= Op::And && insn.op <= Op::Mvn && insn.rd == 15) {
    const armv4t::Operand2& op2 = insn.operand2;
    uint32_t value = 0;
    if (op2.is_register) {
      if (!plain_register_operand(insn) || !reg_value(op2.reg.rm, value)) return;
    } else {
      value = op2.imm;
    }
    uint32_t result = 0;
    if (is_op(insn, Op::Mov)) {
      result = value;
    } else if (is_op(insn, Op::Mvn)) {
      result = ~value;
    } else {
      uint32_t rn = 0;
      if (!reg_value(insn.rn, rn)) return;
      switch (insn.op) {
        case Op::And: result = rn & value; break;
        case Op::Eor: result = rn ^ value; break;
        case Op::Sub: result = rn - value; break;
        case Op::Rsb: result = value - rn; break;
        case Op::Add: result = rn + value; break;
        case Op::Orr: result = rn | value; break;
        case Op::Bic: result = rn & ~value; break;
        default: return;
      }
    }
    uint8_t mode = own_mode;
    if (!op2.is_register && insn.rn != 15 && (result & 1) != 0) mode = 1;
    note_entry(result, mode);
    return;
  }

  if (is_op(insn, Op::Ldr) && insn.rd == 15 && !insn.mem.register_offset) {
    const armv4t::MemAddressing& m = insn.mem;
    // A downward offset is stored in two's complement, so one addition serves both directions: 8
    // down becomes 0xFFFFFFF8, which the slot lookup below casts back to -8. Post-indexed loads
    // use the base alone.
    const uint32_t offset = m.up ? m.offset_imm : 0u - m.offset_imm;
    uint32_t base = 0;
    bool have = false;
    uint32_t target = 0;
    if (m.base == 15) {
      base = aligned_pc_value(insn);
      have = true;
    } else if (f.regs[m.base].constant.known) {
      base = f.regs[m.base].constant.value;
      have = true;
    }
    const uint32_t address = m.pre_index ? base + offset : base;
    if (!have || !read_rotated_word(address, target)) {
      // Not in the image: perhaps a word this run stored on the stack.
      if (m.base == 15) return;
      auto slot = f.find_slot(f.slot_base(m.base), m.pre_index ? static_cast<int32_t>(offset) : 0);
      if (!slot) return;
      target = *slot;
    }
    note_entry(target, (target & 1) != 0 ? 1 : own_mode);
    return;
  }

  if (is_op(insn, Op::Ldm)) {
    // The popped pc can be followed only if this run stored a known value in that stack slot.
    auto offset = transfer_slot_offset(insn, 15, false);
    if (!offset) return;
    auto slot = f.find_slot(f.slot_base(insn.block.base), *offset);
    if (slot) note_entry(*slot, own_mode);
    return;
  }

  if (is_op(insn, Op::Bx)) {
    uint32_t value = 0;
    bool have = false;
    if (insn.rm == 15) {
      value = aligned_pc_value(insn);
      have = true;
    } else if (f.regs[insn.rm].constant.known) {
      value = f.regs[insn.rm].constant.value;
      have = true;
    }
    if (have) note_entry(value, value & 1);
    // Through another register with lr set up beforehand: a call.
    if (insn.rm != 14 && f.regs[14].constant.known) {
      const uint32_t lr = f.regs[14].constant.value;
      note_entry(lr, lr & 1);
    }
  }
}

// Finds the interrupt handler, which no branch reaches, by watching for an unconditional store of
// a known value to the handler pointer. Bit 0 of the value gives the mode. The handler is queued
// once, as a firm entry and not a speculative one.
void FunctionFinder::note_vector_store(const DecodedInsn& insn) {
  if (!is_op(insn, Op::Str) || insn.cond != kCondAlways) return;
  const armv4t::MemAddressing& m = insn.mem;
  if (m.register_offset || m.writeback) return;
  const RegisterFacts& f = w_.facts;
  uint32_t value = 0;
  if (insn.rd == 15) {
    value = stored_pc_value(insn);
  } else if (f.regs[insn.rd].constant.known) {
    value = f.regs[insn.rd].constant.value;
  } else {
    return;
  }
  uint32_t base = 0;
  if (m.base == 15) {
    base = pc_value(insn);
  } else if (f.regs[m.base].constant.known) {
    base = f.regs[m.base].constant.value;
  } else {
    return;
  }
  const uint32_t address = m.pre_index ? (m.up ? base + m.offset_imm : base - m.offset_imm) : base;
  if (address != kIrqVectorAddress) return;
  const uint32_t target = value & ~1u;
  const uint8_t mode = value & 1;
  if (target < 0x08000000u || !in_image(target) || !is_plausible_code(target, mode, true)) return;
  if (pointer_candidates_.insert(function_key(target, mode == 1)).second) {
    pointer_list_.push_back({target, mode, false});
  }
}

// Common gate for addresses found by the walk. Entries of the walk's own mode go into the record
// and vanish with it if it is discarded; the others go to cross_mode_ and inherit the speculative
// flag. The 64-bit address lets a sum past 0xFFFFFFFF fail the readable check instead of wrapping
// to a low address.
void FunctionFinder::note_entry(uint64_t address, uint8_t mode) {
  if (address <= 1) return;
  address &= ~uint64_t{1};
  if (!readable(address, mode == 1 ? 2 : 4)) return;
  if (in_excluded(address)) {
    excluded_hit();
    return;
  }
  const uint32_t a = static_cast<uint32_t>(address);
  if (mode == w_.record.mode) {
    w_.record.calls.push_back(a);
  } else {
    cross_mode_.push_back({a, mode, current_speculative_});
  }
}

// An odd value needs only plausible Thumb code, while an even one must be word-aligned and start
// with an ARM push. So 0x08001235 is tried as Thumb at 0x08001234, and 0x08001236 is refused.
void FunctionFinder::consider_code_pointer(uint32_t value) {
  if ((value & 1) != 0) {
    const uint32_t a = value & ~1u;
    if (is_plausible_code(a, 1, true)) code_pointers_.push_back({a, 1, true});
    return;
  }
  if (value % 4 == 0 && is_plausible_code(value, 0, true) && has_arm_push_prologue(value)) {
    code_pointers_.push_back({value, 0, true});
  }
}

// Bit 0 is ignored here, so an even value may also name Thumb code; the push prologue is required
// in its place.
void FunctionFinder::consider_thumb_pointer(uint32_t value) {
  const uint32_t a = value & ~1u;
  if (!readable(a, 2) || !has_thumb_push_prologue(a) || !is_plausible_code(a, 1, true)) return;
  if (pointer_candidates_.insert(function_key(a, true)).second) pointer_list_.push_back({a, 1, true});
}

// Only sets a flag, which finish_walk acts on; a caller in the middle of an instruction carries on
// as usual.
void FunctionFinder::excluded_hit() {
  if (current_speculative_) discard_ = true;
}

bool FunctionFinder::covered_by_record(uint32_t address) const {
  const FunctionRecord& r = w_.record;
  if (address >= r.entry && address < r.end) return true;
  for (const CodeRange& range : r.ranges) {
    if (address >= range.start && address < range.end) return true;
  }
  return false;
}

// Closes the current block before looking for another, so that its range already counts as
// covered. Only a block's start is tested for coverage, so a block may still run on into code
// walked earlier. The queue is read by index because walking a block can append to it.
bool FunctionFinder::next_block() {
  if (w_.in_block && w_.block_start < w_.pc) w_.record.ranges.push_back({w_.block_start, w_.pc});
  while (w_.block_read < w_.blocks.size()) {
    const uint32_t start = w_.blocks[w_.block_read++];
    if (covered_by_record(start)) continue;
    w_.in_block = true;
    w_.block_start = start;
    w_.pc = start;
    w_.insn_count = 0;
    // A block is entered by a jump, so nothing learned in the preceding run may be assumed here.
    // Raising the generation also outdates older stamps.
    w_.facts.clear();
    w_.word_load = PendingWordLoad{};
    w_.thumb_table = PendingThumbTable{};
    ++w_.generation;
    return true;
  }
  return false;
}

void FunctionFinder::finish_walk() {
  FunctionRecord& r = w_.record;
  // A walk that stopped at an excluded address leaves its last block open; one that ended through
  // next_block has already stored it, which the start of the last range shows.
  if (w_.in_block && w_.pc > w_.block_start &&
      (r.ranges.empty() || r.ranges.back().start != w_.block_start)) {
    r.ranges.push_back({w_.block_start, w_.pc});
  }
  const uint64_t key = function_key(r.entry, r.mode == 1);
  if (discard_) {
    // Frees the key so that the same address can be walked again if it turns up as an entry later.
    function_index_.erase(key);
    cross_mode_.clear();
    code_pointers_.clear();
    pointer_list_.clear();
    discard_ = false;
    return;
  }
  records_.push_back(std::move(r));
  walk_order_.push_back(key);
}

}  // namespace tessel
