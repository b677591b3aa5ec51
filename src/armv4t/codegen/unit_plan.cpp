// The plan of a generated unit's function (unit_plan.h).
#include "armv4t/codegen/unit_plan.h"

#include <bit>

namespace armv4t::lowering {

namespace {

// Flags (NZCV as bits 3-0) the instruction d reads, and those it always writes.
uint32_t flags_read(const DecodedInsn& d) {
  if (d.cond != 14) return 0xF;
  uint32_t r = 0;
  if (d.op == Op::Adc || d.op == Op::Sbc || d.op == Op::Rsc) r |= 0x2u;
  if (is_data_processing(d.op)) {
    // The shifter carry counts where a logical operation sets C from it, and in RRX.
    const Operand2& o = d.operand2;
    const bool logical_s = d.set_flags && is_logical(d.op);
    const bool plain = o.reg.shift == kShiftLsl || o.reg.shift == kShiftLsr || o.reg.shift == kShiftAsr ||
                       o.reg.shift == kShiftRor;
    if (!o.is_register) {
      if (logical_s && o.imm_carry == kCarryUnchanged) r |= 0x2u;
    } else if (!plain || (!o.reg.by_register && o.reg.shift == kShiftRor && o.reg.amount == 0)) {
      r |= 0x2u;
    } else if (logical_s && (o.reg.by_register || (o.reg.shift == kShiftLsl && o.reg.amount == 0))) {
      r |= 0x2u;
    }
  }
  return r;
}

uint32_t flags_written(const DecodedInsn& d) {
  if (d.cond != 14 || !d.set_flags) return 0;
  if (is_data_processing(d.op)) return is_logical(d.op) ? 0xEu : 0xFu;
  if (is_multiply(d.op)) return 0xCu;
  return 0;
}

// The fast copy's data processing d reads the carry local (_fc): an operation with carry
// in, a shifter that shifts it in or passes it on as its carry-out (dead: its flags left out).
bool reads_carry_local(const DecodedInsn& d, bool dead) {
  if (!is_data_processing(d.op)) return false;
  if (d.op == Op::Adc || d.op == Op::Sbc || d.op == Op::Rsc) return true;
  const bool need_sc = d.set_flags && !dead && is_logical(d.op);
  const Operand2& o = d.operand2;
  if (!o.is_register) return need_sc && o.imm_carry == kCarryUnchanged;
  if (o.reg.by_register) return true;
  const uint8_t sh = o.reg.shift;
  if (sh != kShiftLsl && sh != kShiftLsr && sh != kShiftAsr && sh != kShiftRor) return true;  // RRX
  return need_sc && (sh == kShiftLsl || sh == kShiftRor) && o.reg.amount == 0;
}

}  // namespace

void UnitPlan::plan_slots() {
  const uint32_t w = f_.width();
  for (uint32_t pc = f_.entry(); pc < f_.end(); pc += w) {
    SlotPlan s;
    s.ok = f_.decode(pc, s.insn);
    const DecodedInsn& d = s.insn;
    s.reads = flags_read(d);
    s.writes = flags_written(d);
    s.own = executed_cost(f_, d);
    if (s.ok) {
      if (is_load_single(d.op) || d.op == Op::Str || d.op == Op::Strb || d.op == Op::Strh || d.op == Op::Ldm ||
          d.op == Op::Stm || d.op == Op::Swp || d.op == Op::Swpb) {
        s.mem = fast_memory(d) ? MemClass::kInline : MemClass::kBus;
      }
      if (s.mem == MemClass::kInline) {
        s.fast_read = d.op == Op::Ldm || is_load_single(d.op);
        s.fast_stores = d.op == Op::Stm ? static_cast<uint32_t>(std::popcount(d.block.reg_list))
                        : d.op == Op::Ldm || is_load_single(d.op) ? 0u : 1u;
        const bool rom_constant = d.op != Op::Ldm && d.op != Op::Stm && (d.mem.base & 15) == 15 &&
                                  !d.mem.register_offset &&
                                  pc_relative_address(pc, f_.thumb(), d.mem) >= 0x08000000u;
        s.memo = f_.prefetch_region(pc) && !rom_constant;
      } else if (is_multiply(d.op)) {
        s.memo = f_.prefetch_region(pc);
      }
    }
    s.pops_pc = s.ok && !d.undefined && d.op == Op::Ldm && d.cond == 14 && !d.block.user_bank &&
                (d.block.reg_list & 0x8000) && (d.block.base & 15) != 15;
    slots_.push_back(s);
  }
  for (uint32_t pc = f_.entry(); pc < f_.end(); pc += w) slots_[(pc - f_.entry()) / w].mergeable = mergeable(pc);
}

void UnitPlan::plan_part() {
  plan_runs(f_.range_start(), f_.range_end());
  for (auto& [start, run] : runs_) {
    if (start >= f_.range_start() && start < f_.range_end()) plan_run(run);
  }
  plan_called_into();
}

// What the fast copy of the run does, as its emission prints it.
void UnitPlan::plan_run(RunPlan& run) const {
  const uint32_t w = f_.width();
  run.stop = run.branch ? run.end - w : run.end;
  run.dead = dead_flags(run.start, run.end);
  run.entered = run.start == f_.range_start();
  bool again_leaves = false;
  if (run.branch) {
    const DecodedInsn& b = at(run.stop).insn;
    run.again = b.target == run.start && f_.inner_target(run.stop, b.target);
    run.idle = run.again && f_.idle_candidate(run.stop, b.target);
    // (where the loop leaves, the per-instruction copy goes on at a slot of its own)
    again_leaves = b.cond != 14 && run.end == f_.range_end();
  }
  // A loop of register work alone also has a copy of its turn that sees where a device
  // stop falls (T_): the turn the countdown no longer covers whole runs there.
  run.part = run.again && !again_leaves && plain_turn(run.start, run.stop);
  // The flags the run tests or sets stay in locals until the copy is left.
  for (uint32_t pc = run.start; pc < run.end && !run.flags; pc += w) {
    run.flags = at(pc).reads != 0 || at(pc).insn.set_flags;
  }
  if (run.again) {
    for (uint32_t pc = run.start; pc < run.stop; pc += w) {
      if (at(pc).fast_read) run.turn_read = pc;
      if (at(pc).memo) ++run.turn_memos;
    }
  }
  if (run.part) run.deferred = deferred_compare(run);
  run.bails = at(run.start).mem == MemClass::kInline;
}

// The fast copy after the slot at pc (dead: its flags left out) from what it was before.
void UnitPlan::step(FastCopy& copy, uint32_t pc, bool dead) const {
  const SlotPlan& s = at(pc);
  if (s.fast_read) copy.last_read = pc;
  copy.stores += s.fast_stores;
  if (copy.loops && s.memo) ++copy.turn_memos;
  const bool sets = (is_data_processing(s.insn.op) || is_multiply(s.insn.op)) && s.insn.set_flags && !dead;
  if (copy.flags && sets) copy.flags_dirty = true;
}

// A call that comes back at the start of a fast run of the range enters its copy there
// (TS_CALLED_INTO; call_returned).
void UnitPlan::plan_called_into() {
  const uint32_t w = f_.width();
  for (uint32_t pc = f_.range_start(); pc + w < f_.range_end(); pc += w) {
    const SlotPlan& s = at(pc);
    if (!s.ok || s.insn.undefined || s.insn.cond != 14 || (s.insn.op != Op::Bl && s.insn.op != Op::BlLo)) continue;
    if (run_at(pc) != nullptr) continue;
    auto it = runs_.find(pc + w);
    if (it != runs_.end() && pc + w != f_.range_start()) it->second.entered = true;
  }
}

// Splits the part [first, last) into runs of mergeable instructions that are entered only
// at their first instruction (inner branch targets start a run), each optionally closed by
// the B after it; runs of one are left out, but for one before a block load of PC, whose
// words the fast copy loads. A run without a branch never takes the last slot.
void UnitPlan::plan_runs(uint32_t first, uint32_t last) {
  const uint32_t w = f_.width();
  std::vector<bool> target((last - first) / w + 1, false);
  for (uint32_t pc = first; pc < last; pc += w) {
    const SlotPlan& s = at(pc);
    if (!s.ok || s.insn.undefined || s.insn.op != Op::B) continue;
    const uint32_t t = s.insn.target;
    if (t >= first && t < last && (t - first) % w == 0) target[(t - first) / w] = true;
  }
  uint32_t start = first, count = 0;
  auto close = [&](bool branch, bool before_pop = false) {
    const uint32_t n = count + (branch ? 1 : 0);
    if (n >= 2 || (n == 1 && before_pop)) {
      RunPlan& run = runs_[start];
      run.start = start;
      run.end = start + n * w;
      run.branch = branch;
    }
    count = 0;
  };
  for (uint32_t pc = first; pc < last; pc += w) {
    const bool is_target = target[(pc - first) / w];
    if (!at(pc).mergeable || pc + w == last) {
      const SlotPlan& s = at(pc);
      const bool branch = count != 0 && !is_target && s.ok && !s.insn.undefined && s.insn.op == Op::B &&
                          s.insn.cond != 15;
      close(branch, !branch && s.pops_pc);
      continue;
    }
    if (count != 0 && is_target) close(false);
    if (count == 0) start = pc;
    ++count;
  }
  close(false);
}

// A straight-line instruction whose effect stays in registers and flags: no bus access,
// PC write or runtime call (the game-pak prefetch update of a multiply aside).
bool UnitPlan::mergeable(uint32_t pc) const {
  const SlotPlan& s = at(pc);
  const DecodedInsn& d = s.insn;
  if (!s.ok || d.undefined || d.cond == 15) return false;
  bool ok = false;
  if (is_data_processing(d.op)) {
    ok = (d.rd & 15) != 15 || is_compare(d.op);
    if (is_compare(d.op) && d.set_flags && (d.rd & 15) == 15 && !f_.thumb()) ok = false;  // CPSR from SPSR
  } else if (d.op == Op::BlHi) {
    ok = true;
  } else if (is_multiply(d.op)) {
    const bool is_long = d.op != Op::Mul && d.op != Op::Mla;
    ok = d.cond == 14 && (d.rd & 15) != 15 && !(is_long && (d.rn & 15) == 15);
  } else if (d.cond == 14) {
    ok = s.mem == MemClass::kInline;
  }
  if (ok && d.cond != 14) {
    const Cost skipped = not_executed_cost(f_, pc);
    ok = s.own.c == skipped.c && s.own.terms == skipped.terms;
  }
  return ok;
}

// A transfer the fast copy makes through the inline bus paths: single loads (but LDRSH)
// and stores not writing PC, and block transfers of registers below PC, not of the user
// bank; a constant address must lie where the inline path reaches.
bool UnitPlan::fast_memory(const DecodedInsn& d) const {
  if (d.op == Op::Ldm || d.op == Op::Stm) {
    const BlockTransfer& bt = d.block;
    return !bt.user_bank && bt.reg_list != 0 && (bt.base & 15) != 15 && !(bt.reg_list & 0x8000);
  }
  const bool load = d.op == Op::Ldr || d.op == Op::Ldrb || d.op == Op::Ldrh || d.op == Op::Ldrsb;
  if (!load && d.op != Op::Str && d.op != Op::Strb && d.op != Op::Strh) return false;
  if (load && (d.rd & 15) == 15) return false;
  const MemAddressing& m = d.mem;
  if ((m.base & 15) != 15) return true;
  if (m.register_offset) return false;
  const uint32_t a = pc_relative_address(d.address, f_.thumb(), m);
  const uint32_t r = a >> 24;
  if (r == 2 || r == 3) return true;
  const uint32_t off = a & 0x1FFFFFFu;
  return load && r >= 8 && r <= 0xC && (off >= 0xCCu || off + 4 <= 0xC0u);
}

// Per slot of the fast run [start, stop): the flags it sets are written again before
// anything reads them. Every flag is live where the run leaves and before each
// transfer, which may leave the fast copy.
std::vector<bool> UnitPlan::dead_flags(uint32_t start, uint32_t stop) const {
  const uint32_t w = f_.width();
  std::vector<bool> dead((stop - start) / w, false);
  uint32_t live = 0xF;
  for (uint32_t pc = stop; pc > start;) {
    pc -= w;
    const DecodedInsn& d = at(pc).insn;
    const uint32_t written = at(pc).writes;
    if (written != 0 && (written & live) == 0 && !is_compare(d.op)) dead[(pc - start) / w] = true;
    live = (live & ~written) | at(pc).reads;
    if (!is_data_processing(d.op) && !is_multiply(d.op) && d.op != Op::BlHi && d.op != Op::B) live = 0xF;
  }
  return dead;
}

// The instruction of a looping run's turn whose subtraction flags only the back-edge
// reads, when no other instruction of the turn's fast copy touches the flags: its
// operands stand for them there (TS_FLAGS_DEFER_SUB), the back-edge compares them and
// the flags are made where the copy is left (TS_FLAGS_SETTLE_SUB). Else 0. A turn of
// register work alone: data processing and multiplies.
uint32_t UnitPlan::deferred_compare(const RunPlan& run) const {
  if (!run.flags || at(run.stop).insn.cond == 14) return 0;
  uint32_t found = 0;
  for (uint32_t pc = run.start; pc < run.stop; pc += f_.width()) {
    const DecodedInsn& d = at(pc).insn;
    const bool dead = run.dead[(pc - run.start) / f_.width()];
    const bool carry = reads_carry_local(d, dead);
    const bool sets = (is_data_processing(d.op) || is_multiply(d.op)) && d.set_flags && !dead;
    // (a condition is tested outside the instruction's effect: it reads the flags too)
    if (d.cond == 14 && !carry && !sets) continue;
    const bool sub = is_data_processing(d.op) && (d.op == Op::Sub || d.op == Op::Cmp || d.op == Op::Rsb) && sets;
    if (found != 0 || d.cond != 14 || !sub || carry) return 0;
    found = pc;
  }
  return found;
}

// Whether the turn [start, stop) of a looping run does register work alone (no access,
// so nothing but a device stop's tick sets where it may be left).
bool UnitPlan::plain_turn(uint32_t start, uint32_t stop) const {
  for (uint32_t pc = start; pc < stop; pc += f_.width()) {
    const DecodedInsn& d = at(pc).insn;
    if (!is_data_processing(d.op) && !is_multiply(d.op)) return false;
  }
  return true;
}

}  // namespace armv4t::lowering
