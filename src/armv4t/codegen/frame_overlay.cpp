// The overlay frame: one function the function finder delimited, compiled at
// run time apart from the generated units. Every transfer out of a range goes
// through dispatch; the scans below find the BX instructions that return and
// the calls whose callee never comes back.
#include <algorithm>

#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// 0 reads r14, 1 overwrites it unconditionally without reading, 2 neither, 3 not classified.
int lr_use_class(const DecodedInsn& d) {
  const Operand2& o = d.operand2;
  // A register-specified shift reads r14 too, so the amount register is checked as well as Rm.
  const bool op2_lr = o.is_register && ((o.reg.rm & 15) == 14 || (o.reg.by_register && (o.reg.amount & 15) == 14));
  // Under a condition the old r14 may survive, so only an AL write counts. MOV r14, r0 gives 1,
  // MOVNE r14, r0 gives 2, and ADD r14, r14, #4 gives 0, as the read is tested first.
  const bool writes_lr = (d.rd & 15) == 14 && d.cond == 14;
  switch (d.op) {
    case Op::And: case Op::Eor: case Op::Sub: case Op::Rsb: case Op::Add: case Op::Adc: case Op::Sbc:
    case Op::Rsc: case Op::Orr: case Op::Bic:
      if ((d.rn & 15) == 14 || op2_lr) return 0;
      return writes_lr ? 1 : 2;
    case Op::Tst: case Op::Teq: case Op::Cmp: case Op::Cmn: return ((d.rn & 15) == 14 || op2_lr) ? 0 : 2;
    case Op::Mov: case Op::Mvn:
      if (op2_lr) return 0;
      return writes_lr ? 1 : 2;
    case Op::Ldr: case Op::Ldrb: case Op::Ldrh: case Op::Ldrsb: case Op::Ldrsh:
      if ((d.mem.base & 15) == 14 || (d.mem.register_offset && (d.mem.offset_reg.rm & 15) == 14)) return 0;
      return writes_lr ? 1 : 2;
    case Op::Str: case Op::Strb: case Op::Strh:
      if ((d.rd & 15) == 14 || (d.mem.base & 15) == 14 ||
          (d.mem.register_offset && (d.mem.offset_reg.rm & 15) == 14)) {
        return 0;
      }
      return 2;
    case Op::Ldm:
      // A user-bank transfer may concern another r14 than the current one, so it stays
      // unclassified.
      if (d.block.user_bank) return 3;
      if ((d.block.base & 15) == 14) return 0;
      return ((d.block.reg_list >> 14) & 1) && d.cond == 14 ? 1 : 2;
    case Op::Stm:
      if (d.block.user_bank) return 3;
      return ((d.block.base & 15) == 14 || ((d.block.reg_list >> 14) & 1)) ? 0 : 2;
    case Op::Swp: case Op::Swpb:
      if ((d.rn & 15) == 14 || (d.rm & 15) == 14) return 0;
      return writes_lr ? 1 : 2;
    case Op::Mul: case Op::Mla: case Op::Umull: case Op::Umlal: case Op::Smull: case Op::Smlal:
      // Any mention of r14 counts as a read, even as destination. This errs towards a callee that
      // may return.
      return ((d.rd & 15) == 14 || (d.rn & 15) == 14 || (d.rs & 15) == 14 || (d.rm & 15) == 14) ? 0 : 2;
    case Op::Mrs: return writes_lr ? 1 : 2;
    default: return 3;
  }
}

// Frame for one overlay function. The constructor merges the ranges and runs both scans over them,
// so that bx_returns and noreturn_callee can answer from finished lists while lower() emits the
// slots.
class OverlayFrame final : public Frame {
 public:
  OverlayFrame(const CodegenContext& options, const OverlayFunctionSpec& fn)
      : Frame(options, fn.thumb, options.image, fn.entry, fn.end), fn_(fn),
        ranges_(overlay_ranges(fn)) {
    for (const auto& r : ranges_) {
      scan_return_bx(r.first, r.second);
      scan_noreturn_calls(r.first, r.second);
    }
  }

  // Body only: the overlay writer puts the head and the closing brace around it.
  std::string lower() {
    Text t;
    // The resume switch stands before the mod call and the entry hook, so a resumed function jumps
    // past both and they run only on a fresh entry.
    if (!fn_.resume_points.empty()) {
      t.put("    if (g_runtime_resume_pc) {");
      t.put("        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;");
      t.put("        switch (_resume) {");
      // Each resume point has to be a slot that some range lowers, or the goto names a label that
      // does not exist.
      for (uint32_t p : fn_.resume_points) t.put(format("        case 0x%08Xu: goto L_%08X;", p, p));
      t.put("        default: break;");
      t.put("        }\n    }");
    }
    // A nonzero answer ends the function before any guest instruction of it runs.
    t.put(format("    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;", fn_.entry, fn_.thumb ? 1 : 0));
    t.put(format("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);", fn_.entry));
    for (const auto& r : ranges_) {
      // The range is set before its slots are lowered, because branch targets are tested against
      // the current range.
      set_range(r.first, r.second);
      lower_range(t, r.first, present_end(r.first, r.second));
    }
    return t.out;
  }

  bool bx_returns(const DecodedInsn& d) const override {
    // The scan knows copies of r14 in other registers; the base rule still covers BX r14 and the
    // Thumb pop.
    if (std::find(return_bx_.begin(), return_bx_.end(), d.address) != return_bx_.end()) return true;
    return Frame::bx_returns(d);
  }
  const uint32_t* noreturn_callee(uint32_t pc) const override {
    for (const auto& n : noreturn_) {
      // The pointer leads into noreturn_, which is filled only during construction, so it stays
      // valid as long as the frame. Null means the call is treated as one that returns.
      if (n.first == pc) return &n.second;
    }
    return nullptr;
  }

 private:
  // Calls whose callee overwrites r14 on every path before reading it can
  // never come back, so they are lowered as jumps.
  void scan_noreturn_calls(uint32_t start, uint32_t end) {
    const uint32_t w = width();
    for (uint32_t pc = start; pc < end; pc += w) {
      DecodedInsn d{};
      // Bytes that do not decode are taken as the end of the code in this range.
      if (!decode(pc, d) || d.undefined) break;
      uint32_t t = 0;
      if (d.op == Op::Bl) {
        t = d.target;
      } else if (d.op == Op::BlLo) {
        DecodedInsn hi{};
        // A Thumb BL is two halfwords: the first half's target plus the second's offset gives the
        // callee. A second half without its first has no known target and is skipped.
        if (pc < 2 || !decode(pc - 2, hi) || hi.op != Op::BlHi) continue;
        t = (hi.target + d.imm24) & ~1u;
      } else {
        continue;
      }
      // A call to the very next instruction just continues here with r14 set, so it is left alone.
      // Callees are followed only in the BIOS (below 0x4000) and the game pak, not in RAM, whose
      // code can change.
      if (t == pc + w || !(t < 0x4000u || (t >= 0x08000000u && t <= 0x0DFFFFFFu))) continue;
      std::vector<uint32_t> visited;
      // The budget is shared by all paths of one call site, which bounds the walk to 256
      // instructions however it branches.
      int budget = 256;
      if (callee_never_returns(t & ~1u, visited, budget)) noreturn_.emplace_back(pc, t);
    }
  }

  bool callee_never_returns(uint32_t pc, std::vector<uint32_t>& visited, int& budget) const {
    for (;;) {
      // A known address adds no new path: it is either a loop that has not read r14 or code
      // already being judged by the earlier visit.
      if (std::find(visited.begin(), visited.end(), pc) != visited.end()) return true;
      visited.push_back(pc);
      if (budget <= 0) return false;
      --budget;
      if (!(pc < 0x4000u || (pc >= 0x08000000u && pc <= 0x0DFFFFFFu))) return false;
      DecodedInsn d{};
      if (!decode(pc, d) || d.undefined) return false;
      switch (d.op) {
        case Op::B:
          if (d.cond == 14) {
            pc = d.target;
            continue;
          }
          // Both ways must lose r14: the taken path is checked by recursion, the other by going on
          // with this loop.
          if (!callee_never_returns(d.target, visited, budget)) return false;
          pc += width();
          continue;
        // An unconditional BL replaces r14 with its own return address, so the caller's is lost. A
        // conditional one may leave it intact, and the walk gives up.
        case Op::Bl: return d.cond == 14;
        // The first half of a Thumb BL already writes r14.
        case Op::BlHi: return true;
        case Op::BlLo: case Op::Swi: case Op::Msr: return false;
        default: break;
      }
      // BX, or a load into the PC, may be the return itself, so the answer is no.
      if (d.writes_pc || d.computed_pc) return false;
      switch (lr_use_class(d)) {
        // LDR r0, [r1] (2) followed by MOV r14, r0 (1) proves the callee never returns; a prologue
        // that stores r14 (0) ends the walk with false.
        case 1: return true;
        case 2: pc += width(); continue;
        default: return false;
      }
    }
  }

  // The BX instructions that leave the function through the return address,
  // found by following which registers hold it (r14 at entry, copies by plain
  // MOV) and the register a pop just loaded.
  void scan_return_bx(uint32_t start, uint32_t end) {
    // Bit n is set while register n holds the return address. MOV r3, r14 turns 0x4000 into
    // 0x4008, and a later BX r3 is then recorded as a return. The walk goes in address order and
    // does not follow branches.
    uint16_t link = 1u << 14;
    DecodedInsn prev{};
    bool have_prev = false;
    for (uint32_t pc = start; pc < end; pc += width()) {
      DecodedInsn d{};
      if (!decode(pc, d) || d.undefined) break;
      const unsigned rd = d.rd & 15u, rm = d.rm & 15u;
      if (d.op == Op::Bx) {
        // Only the instruction directly before counts as the pop, and it must move the stack
        // pointer.
        const bool popped = have_prev && prev.op == Op::Ldm && prev.block.load && prev.block.writeback &&
                            prev.block.base == 13 && ((prev.block.reg_list >> rm) & 1);
        if (popped || ((link >> rm) & 1)) return_bx_.push_back(pc);
      }
      const Operand2& o = d.operand2;
      // The source is tested before the written bits are cleared, so MOV r3, r3 keeps its mark.
      // Shifted or conditional moves do not count as copies.
      const bool copy = d.op == Op::Mov && d.cond == 14 && o.is_register && !o.reg.by_register &&
                        o.reg.shift == kShiftLsl && o.reg.amount == 0 && ((link >> (o.reg.rm & 15)) & 1);
      uint16_t written = 0;
      if (is_data_processing(d.op) && !is_compare(d.op)) written = static_cast<uint16_t>(1u << rd);
      switch (d.op) {
        case Op::Ldr: case Op::Ldrb: case Op::Ldrh: case Op::Ldrsb: case Op::Ldrsh: case Op::Swp: case Op::Swpb:
        case Op::Mul: case Op::Mla: case Op::Mrs:
          written = static_cast<uint16_t>(1u << rd);
          break;
        // After a call r14 holds an address inside this function, no longer the caller's.
        case Op::Bl: case Op::BlHi: case Op::BlLo: written = 1u << 14; break;
        case Op::Ldm: if (d.block.load) written = d.block.reg_list; break;
        case Op::Umull: case Op::Umlal: case Op::Smull: case Op::Smlal:
          // Long multiplies write two registers, here rd and rn.
          written = static_cast<uint16_t>(1u << rd | 1u << (d.rn & 15u));
          break;
        default: break;
      }
      // A conditional write clears the mark too, since the register can no longer be relied on.
      // The copy is added afterwards, or its own write would erase it.
      link = static_cast<uint16_t>(link & ~written);
      if (copy) link = static_cast<uint16_t>(link | 1u << rd);
      prev = d;
      have_prev = true;
    }
  }

  // A range ends at the first slot whose bytes the image lacks: the function falls through
  // there, and the dispatch serves that address.
  uint32_t present_end(uint32_t start, uint32_t end) const {
    for (uint32_t pc = start; pc < end; pc += width()) {
      DecodedInsn d{};
      // Only absent bytes end the range; an undefined encoding is present and still gets its slot.
      if (!decode(pc, d)) return pc;
    }
    return end;
  }

  // Held by reference, so the spec must outlive the frame; lower_overlay_body uses the frame
  // within a single expression.
  const OverlayFunctionSpec& fn_;
  const Ranges ranges_;
  std::vector<uint32_t> return_bx_;                      // BX known to return
  std::vector<std::pair<uint32_t, uint32_t>> noreturn_;  // call site -> callee that never returns
};

}  // namespace

std::string lower_overlay_body(const CodegenContext& options, const OverlayFunctionSpec& fn) {
  return OverlayFrame(options, fn).lower();
}

}  // namespace armv4t::lowering

namespace armv4t {

std::vector<std::pair<uint32_t, uint32_t>> overlay_ranges(const OverlayFunctionSpec& fn) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges = fn.ranges;
  ranges.emplace_back(fn.entry, fn.end);
  // Once sorted by start, a range can only touch the last merged one, so a single pass is enough.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : ranges) {
    // Empty and inverted ranges are dropped, the entry's own included.
    if (r.second <= r.first) continue;
    // Ranges that merely touch are joined as well: [0x100, 0x110) and [0x110, 0x120) become
    // [0x100, 0x120), so no dispatch is emitted at 0x110.
    if (!merged.empty() && r.first <= merged.back().second) {
      // The maximum is needed for a range inside another: [0x110, 0x120) must not shorten [0x100,
      // 0x140).
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace armv4t
