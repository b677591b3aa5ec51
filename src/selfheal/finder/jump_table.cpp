/*
 * Recognises code that loads its jump target from a table, works out the table's size and turns
 * its entries into code to walk. An instruction first completes or cancels a pending pattern in w_
 * and may then start a new one, judged by the register facts from before it. Word tables yield
 * entries in cross_mode_, Thumb offset tables yield blocks of the current record, and arrays of
 * records yield speculative pointers. Accepted word and offset tables become excluded ranges,
 * which later walks must not decode as code.
 */
#include "selfheal/finder/jump_table.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "armv4t/decoder.h"
#include "base/state_entry.h"
#include "selfheal/finder/function_finder.h"

namespace tessel {

namespace {

using armv4t::DecodedInsn;
using armv4t::Op;

// Upper limit when neither a bound nor the table's position gives a size; reading normally stops
// sooner, at the first word that does not lead to plausible code.
constexpr uint32_t kDefaultTableReads = 1024;
constexpr uint32_t kInferredTableSpan = 4096;

}  // namespace

// Only the presence of the variable counts, so setting it to any value, even an empty one, turns
// the tables off. Changes after the first call have no effect.
bool jump_tables_enabled() {
  static const bool enabled = std::getenv("TESSEL_NO_JT") == nullptr;
  TESSEL_PROCESS_LIFETIME(enabled, "environment switch, read once and cached for the process");
  return enabled;
}

bool jump_table_report_enabled() {
  static const bool report = std::getenv("TESSEL_JT_REPORT") != nullptr;
  TESSEL_PROCESS_LIFETIME(report, "environment switch, read once and cached for the process");
  return report;
}

// A pending load is resolved before a new one is detected, because the instruction may both use
// the old pointer and load the next. Offset tables are tracked regardless of the switch, which is
// checked when one would be accepted.
void FunctionFinder::match_jump_tables(const DecodedInsn& insn) {
  if (w_.word_load.active) resolve_word_load(insn);
  if (jump_tables_enabled() && is_op(insn, Op::Ldr)) detect_word_load(insn);
  match_thumb_offset_table(insn);
}

bool FunctionFinder::is_bx_of(uint64_t address, uint8_t reg) const {
  if (!readable(address, 2)) return false;
  const DecodedInsn v = decode(static_cast<uint32_t>(address), true);
  return is_op(v, Op::Bx) && v.rm == reg;
}

// Waits for the jump that uses the loaded word. Unrelated instructions may stand between load and
// jump, but a write to the loaded register drops the pending load. The kind found decides how bit
// 0 of the table words is read.
void FunctionFinder::resolve_word_load(const DecodedInsn& insn) {
  PendingWordLoad& p = w_.word_load;
  std::optional<JumpKind> kind;
  if (is_op(insn, Op::Bx) && insn.rm == p.loaded) {
    kind = JumpKind::BX;
  } else if (is_op(insn, Op::Mov) && insn.rd == 15 && plain_register_operand(insn) &&
             insn.operand2.reg.rm == p.loaded) {
    kind = JumpKind::MOVpc;
  } else if (!insn.thumb && is_op(insn, Op::Bl) && insn.target != 0 && is_bx_of(insn.target, p.loaded)) {
    // A call through a register veneer.
    kind = JumpKind::BX;
  } else if (insn.thumb && is_op(insn, Op::BlHi) && readable(uint64_t{insn.address} + 2, 2)) {
    const DecodedInsn suffix = decode(insn.address + 2, true);
    if (is_op(suffix, Op::BlLo) && is_bx_of((insn.target + suffix.imm24) & ~1u, p.loaded)) {
      kind = JumpKind::BX;
    }
  }
  if (!kind) {
    if (writes_register(insn, p.loaded)) p = PendingWordLoad{};
    return;
  }
  // p refers to the state in w_, so it is copied before being cleared.
  const PendingWordLoad load = p;
  p = PendingWordLoad{};
  if (load.record) {
    if (*kind == JumpKind::BX) scan_record_table(load.base, load.stride);
    return;
  }
  // A count of 0 tells the sizing step that the length is unknown.
  size_word_jump_table(load.base, 4, insn.address, *kind, load.bounded ? load.count : 0);
}

// Notes a load that may fetch a code pointer, replacing any load still pending. With an index
// scaled by 4 and a bound of 7, the table has 8 words. An unscaled index is already a byte offset,
// so its bound does not count entries and is not used.
void FunctionFinder::detect_word_load(const DecodedInsn& insn) {
  const RegisterFacts& f = w_.facts;
  const armv4t::MemAddressing& m = insn.mem;
  const uint8_t rn = m.base & 15;
  const uint8_t rd = insn.rd & 15;
  PendingWordLoad& p = w_.word_load;
  if (m.register_offset) {
    const armv4t::ShiftedRegister& o = m.offset_reg;
    if (o.shift == armv4t::kShiftLsl && (o.amount == 0 || o.amount == 2) && holds_readable_address(f, rn)) {
      const BoundFact& b = f.regs[o.rm & 15].bound;
      const bool bounded = o.amount == 2 && b.known;
      p = {true, f.regs[rn].constant.value, 4, rd, bounded, bounded ? b.bound + 1 : 0, false};
    }
  } else {
    const TableAddressFact& t = f.regs[rn].table;
    if (t.valid && (t.stride == 0 || t.stride == 4)) {
      const uint32_t base = m.pre_index ? (m.up ? t.base + m.offset_imm : t.base - m.offset_imm) : t.base;
      const bool bounded = t.stride == 4 && t.bounded;
      p = {true, base, 4, rd, bounded, bounded ? t.bound + 1 : 0, false};
    }
  }
  // A pointer loaded from an array of records indexed by a loaded byte.
  const RecordAddressFact& r = f.regs[rn].record;
  // Tested last so that it overrides the guesses above. With records of 12 bytes at 0x08010000 and
  // the pointer at offset 8, the scan starts at 0x08010008 and goes on to 0x08010014.
  if (!m.register_offset && !m.writeback && rn < 15 && rd < 15 && r.valid) {
    const uint32_t a = m.pre_index ? (m.up ? r.base + m.offset_imm : r.base - m.offset_imm) : r.base;
    if (a % 4 == 0 && r.stride > 4 && r.stride % 4 == 0) p = {true, a, r.stride, rd, false, 0, true};
  }
}

// Matches three adjacent Thumb instructions: a byte or halfword load from base plus index, a left
// shift of the result by 1, and its addition to pc. Anything else in between cancels the match,
// though the cancelling instruction may itself be the load that starts a new one.
void FunctionFinder::match_thumb_offset_table(const DecodedInsn& insn) {
  PendingThumbTable& t = w_.thumb_table;
  const armv4t::Operand2& op2 = insn.operand2;
  if (t.active) {
    bool keep = false;
    if (insn.address == t.expected && !t.shifted && is_op(insn, Op::Mov) && insn.rd == t.loaded &&
        op2.is_register && !op2.reg.by_register && op2.reg.shift == armv4t::kShiftLsl &&
        op2.reg.amount == 1 && op2.reg.rm == t.loaded) {
      t.shifted = true;
      t.expected += 2;
      keep = true;
    } else if (insn.address == t.expected && t.shifted && jump_tables_enabled() &&
               is_op(insn, Op::Add) && insn.rd == 15 && insn.rn == 15 && plain_register_operand(insn) &&
               op2.reg.rm == t.loaded) {
      accept_thumb_relative_table(t.base, t.entry_size, t.count, insn.address);
    }
    if (!keep) t = PendingThumbTable{};
  }

  if (!w_.thumb || !(is_op(insn, Op::Ldrb) || is_op(insn, Op::Ldrh))) return;
  const armv4t::MemAddressing& m = insn.mem;
  const armv4t::ShiftedRegister& o = m.offset_reg;
  if (!m.register_offset || !m.pre_index || !m.up || m.writeback || o.shift != armv4t::kShiftLsl ||
      o.amount != 0 || m.base >= 15 || insn.rd >= 15 || o.rm >= 15) {
    return;
  }
  const RegisterFacts& f = w_.facts;
  const uint64_t gen = w_.generation;
  const ConstantFact& base = f.regs[m.base].constant;
  // A constant from an earlier generation may no longer hold, so base and bound must both carry
  // the current stamp.
  if (!base.known || base.stamp != gen) return;
  std::optional<uint32_t> bound;
  if (is_op(insn, Op::Ldrb)) {
    const BoundFact& b = f.regs[o.rm].bound;
    if (b.known && b.stamp == gen) bound = b.bound;
  } else {
    // A halfword load takes a byte offset, so the bound must come from the index before it was
    // doubled: either saved with the shift or still known for the unchanged source register. An
    // index of at most 5 gives 6 entries, 12 bytes.
    const ShiftedIndexFact& s = f.regs[o.rm].shifted;
    if (s.valid && s.shift == 1 && s.bounded && s.stamp == gen) {
      bound = s.bound;
    } else if (s.valid && s.shift == 1 && s.source_intact) {
      const BoundFact& b = f.regs[s.source].bound;
      if (b.known && b.stamp == gen) bound = b.bound;
    }
  }
  // Adding 1 to this bound would wrap the count to 0.
  if (!bound || *bound == 0xFFFFFFFFu) return;
  t = {true, insn.rd, base.value, is_op(insn, Op::Ldrb) ? 1u : 2u, *bound + 1, false, insn.address + 2};
}

// want is the exact number of words, or 0 if unknown. A base is tried once: later jumps through it
// do nothing, even if the first attempt was rejected.
void FunctionFinder::size_word_jump_table(uint32_t base, uint32_t stride, uint32_t site, JumpKind kind,
                                          uint32_t want) {
  if (stride != 4) return;
  if (!table_bases_.insert(base).second) return;

  const bool fn_thumb = w_.thumb;
  const uint32_t entry = w_.record.entry;
  auto target_of = [&](uint32_t word, uint32_t& target, uint8_t& mode) {
    // A bx takes the mode from bit 0, while a write to pc stays in the current mode. The word
    // 0x08000123 means Thumb code at 0x08000122 for a bx, but ARM code at 0x08000120 for a mov in
    // an ARM function.
    if (kind == JumpKind::BX) {
      target = word & ~1u;
      mode = word & 1;
    } else {
      target = word & (fn_thumb ? ~1u : ~3u);
      mode = fn_thumb ? 1 : 0;
    }
  };

  // A table right below an ARM function that starts with a push.
  std::optional<uint32_t> inferred;
  // The function's entry then marks the table's end: base 0x08000100 and entry 0x08000120 give 8
  // words. Zero words are allowed as holes, but the others must all lead to plausible code and
  // number at least two; otherwise the size stays unknown.
  if (want == 0 && !fn_thumb && base < entry && (entry - base) % 4 == 0 &&
      entry - base <= kInferredTableSpan && has_arm_push_prologue(entry)) {
    bool ok = true;
    unsigned nonzero = 0;
    for (uint32_t a = base; a < entry; a += 4) {
      if (!readable(a, 4) || in_excluded(a)) {
        ok = false;
        break;
      }
      const uint32_t word = read_u32(a);
      if (word == 0) continue;
      uint32_t target = 0;
      uint8_t mode = 0;
      target_of(word, target, mode);
      if (!is_plausible_code(target, mode, true)) {
        ok = false;
        break;
      }
      ++nonzero;
    }
    if (ok && nonzero >= 2) inferred = (entry - base) / 4;
  }

  const uint64_t reads = want != 0 ? want : inferred ? *inferred : kDefaultTableReads;
  struct Target {
    uint32_t address;
    uint8_t mode;
  };
  std::vector<Target> collected;
  bool overlap = false;
  for (uint64_t i = 0; i < reads; ++i) {
    const uint64_t a = uint64_t{base} + 4 * i;
    if (!readable(a, 4)) break;
    if (in_excluded(a)) {
      overlap = i == 0;
      break;
    }
    const uint32_t word = read_u32(static_cast<uint32_t>(a));
    if (inferred && word == 0) continue;
    uint32_t target = 0;
    uint8_t mode = 0;
    target_of(word, target, mode);
    // Without a known count the targets themselves mark the table's end, so six instructions must
    // decode instead of one.
    if (target == 0 || !is_plausible_code(target, mode, want == 0)) break;
    collected.push_back({target, mode});
  }

  // A known count demands that every word passed; an unknown one needs at least two good words in
  // a row, holes aside.
  const bool accept = want == 0 ? collected.size() > 1 : collected.size() == want;
  if (jump_table_report_enabled()) {
    std::fprintf(stderr, "[jt] base=0x%08X site=0x%08X %-6s bound=%-4s want=%u got=%zu -> %s\n", base,
                 site, kind == JumpKind::MOVpc ? "MOVpc" : "BX", want != 0 ? "yes" : "no", want,
                 collected.size(), accept ? "EMIT" : overlap ? "overlap" : "reject");
  }
  if (!accept) return;
  // Holes belong to the table too: with 8 inferred words of which 2 are zero, 6 targets are
  // collected but all 32 bytes are excluded.
  const uint64_t n = inferred ? *inferred : collected.size();
  add_excluded(base, static_cast<uint32_t>(uint64_t{base} + 4 * n));
  for (const Target& t : collected) cross_mode_.push_back({t.address, t.mode, false});
}

// All or nothing: the targets are checked in full before any shared state changes, so one bad
// entry leaves no trace of the table.
void FunctionFinder::accept_thumb_relative_table(uint32_t base, uint32_t entry_size, uint32_t count,
                                                 uint32_t site) {
  if (entry_size != 1 && entry_size != 2) return;
  if (count == 0 || (entry_size == 2 && (base & 1) != 0)) return;
  // Rejects a count larger than the image could hold before memory is reserved for it.
  if (length_ / entry_size < count) return;
  const uint64_t bytes = uint64_t{entry_size} * count;
  const uint64_t table_end = uint64_t{base} + bytes;
  if (table_end > 0xFFFFFFFFull || !readable(base, bytes)) return;
  if ((site & 1) != 0) return;

  std::vector<uint32_t> targets;
  targets.reserve(count);
  for (uint32_t g = 0; g < count; ++g) {
    const uint32_t at = base + g * entry_size;
    const uint32_t offset = entry_size == 1 ? bytes_[at - base_] : read_u16(at);
    // In Thumb, pc reads as the instruction's address plus 4. With the add at 0x08000200, an
    // offset of 6 leads to 0x08000210.
    const uint64_t target = uint64_t{offset} * 2 + site + 4;
    if (target > 0xFFFFFFFFull || (target >= base && target < table_end) || in_excluded(target) ||
        !readable(target, 2) || decode(static_cast<uint32_t>(target), true).undefined) {
      return;
    }
    targets.push_back(static_cast<uint32_t>(target));
  }
  // The table is excluded once, but its targets are added even if the base is already known, since
  // another function's walk needs the blocks in its own record.
  if (table_bases_.insert(base).second) add_excluded(base, static_cast<uint32_t>(table_end));
  for (uint32_t t : targets) {
    // Several cases often share one target, which must be queued only once.
    if (w_.block_targets.insert(t).second) {
      w_.blocks.push_back(t);
      w_.record.resume_points.push_back(t);
    }
  }
}

void FunctionFinder::scan_record_table(uint32_t base, uint32_t stride) {
  // The index is a loaded byte, so 256 records are the most it can reach. The real length is
  // unknown, so an unfit element is skipped and does not end the scan. A target needs a push
  // prologue as well as six decodable instructions, and remains speculative.
  for (uint64_t i = 0; i < 256; ++i) {
    const uint64_t a = uint64_t{base} + i * stride;
    if (a > 0xFFFFFFFFull || !readable(a, 4)) continue;
    const uint32_t value = read_u32(static_cast<uint32_t>(a));
    const uint32_t target = value & ~1u;
    const uint8_t mode = value & 1;
    const bool prologue = mode == 1 ? has_thumb_push_prologue(target) : has_arm_push_prologue(target);
    if (!prologue || !is_plausible_code(target, mode, true)) continue;
    if (pointer_candidates_.insert(function_key(target, mode == 1)).second) {
      pointer_list_.push_back({target, mode, true});
    }
  }
}

}  // namespace tessel
