// The generated-unit frame: a function of the BIOS or cartridge units, at the
// guest addresses its code lies at. Known entries of the same image are called
// by name, ticks poll for a yield (TS_STEP), and runs of straight-line
// instructions get a fast copy ahead of their per-instruction form.
#include <bit>
#include <map>
#include <tuple>

#include "armv4t/codegen/lowering.h"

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

// A sum of cycle costs, equal terms counted together.
struct CycleSum {
  uint32_t c = 0;
  std::map<std::string, uint32_t> terms;

  void add(const Cost& k) {
    c += k.c;
    for (const std::string& t : k.terms) ++terms[t];
  }
  std::string str() const {
    std::string out = format("%uu", c);
    for (const auto& [t, n] : terms) out += n == 1 ? " + " + t : format(" + %uu * ", n) + t;
    return out;
  }
};

class UnitFrame final : public Frame {
 public:
  UnitFrame(const CodegenContext& options, const FunctionSpec& fn)
      : Frame(options, fn.thumb, options.image, fn.entry, fn.end), fn_(fn) {
    parts_.push_back(fn.entry);
    for (uint32_t e : fn.inner_entries) parts_.push_back(e);
    plan();
  }

  // Each part is lowered as the function entered at its start would be; the parts after
  // the first are entered by a jump to their entry label (P_), which does what entering
  // that function does.
  std::string lower() {
    Text t;
    t.out = "void " + (fn_.name.empty() ? function_name(fn_.entry, fn_.thumb) : fn_.name) + "(void) {\n";
    resume_switch(t);
    if (parts_.size() > 1) t.put(format("P_%08X: ;", fn_.entry));
    if (fn_.hook) t.put(format("    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;", fn_.entry, fn_.thumb ? 1 : 0));
    for (size_t i = 0; i < parts_.size(); ++i) {
      set_range(parts_[i], part_end(i));
      if (i != 0) {
        t.put(format("    /* entry 0x%08X, a function of its own too */", parts_[i]));
        t.put(format("P_%08X: ;", parts_[i]));
      }
      entry_lines(t, parts_[i]);
      lower_range(t, parts_[i], part_end(i));
    }
    t.out += "}\n";
    return t.out;
  }

  bool ticks_poll() const override { return true; }
  bool known(uint32_t t, bool thumb) const override {
    return options().known_entry && options().known_entry(t, thumb);
  }
  void before_instruction(Text& t, uint32_t pc) const override {
    const Run* run = run_at(pc);
    if (run != nullptr && run->start == pc) fast_run(t, *run);
  }
  bool in_fast_run(uint32_t pc) const override { return run_at(pc) != nullptr; }
  // A call that comes back at the start of a run with a fast copy goes straight into
  // the copy when its test holds; the copy's entry label is put where the run is lowered.
  std::string call_returned(uint32_t next) const override {
    const Run* run = run_at(next);
    if (run == nullptr || run->start != next || next == range_start()) return Frame::call_returned(next);
    return format("TS_CALLED_INTO(%s, %s, E_%08X);", address(next).c_str(), run_bound(run->start, run->end).c_str(),
                  next);
  }
  uint32_t resume_end() const override { return part_end(0); }
  std::vector<std::pair<uint32_t, uint32_t>> hosted_parts() const override {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t e : fn_.hosted_entries) {
      const int i = part_index(e);
      if (i > 0) out.emplace_back(e, part_end(static_cast<size_t>(i)));
    }
    return out;
  }
  std::string local_entry(uint32_t t) const override {
    return part_index(t) >= 0 && t != range_start() ? format("goto P_%08X;", t) : std::string();
  }
  std::string fall_into(uint32_t next) const override {
    if (part_index(next) <= 0) return Frame::fall_into(next);
    return format("TESSEL_FALL_INTO(%s, %s, P_%08X);", address(next).c_str(), function_name(next, thumb()).c_str(),
                  next);
  }

 private:
  uint32_t part_end(size_t i) const { return i + 1 < parts_.size() ? parts_[i + 1] : end(); }
  int part_index(uint32_t pc) const {
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (parts_[i] == pc) return static_cast<int>(i);
    }
    return -1;
  }

  // What entering the function at pc runs before its first label, after the resume
  // switch and the guest hook: the entry hook, then the entry poll. An entry that opens
  // a fast run: its test covers the entry poll, so a run that can be taken skips both.
  void entry_lines(Text& t, uint32_t pc) const {
    t.put(format("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);", pc));
    if (const Run* run = run_at(pc); run != nullptr && run->start == pc) {
      t.put(format("    if (TS_ENTRY_FAST(%s)) { g_cpu.R[15] = 0x%08Xu; goto E_%08X; }",
                   run_bound(run->start, run->end).c_str(), pc, pc));
    }
    t.put(format("    TS_INSN(0x%08Xu);", pc));
  }

  // ---- The plan: what each slot and each run is, found from the decoded instructions
  // before any text is written; the emission below prints from it.

  // How a slot's instruction reaches the bus.
  enum class MemClass : uint8_t {
    kNone,    // registers and flags only
    kInline,  // a transfer a fast copy makes through the inline bus paths
    kBus,     // any other transfer
  };

  struct SlotPlan {
    DecodedInsn insn{};
    bool ok = false;        // the slot decodes
    uint32_t reads = 0;     // flags it reads (NZCV as bits 3-0)
    uint32_t writes = 0;    // flags it always writes
    MemClass mem = MemClass::kNone;
    Cost own;               // its own cycles when it runs
    bool mergeable = false;
    // In a fast copy: it loads (the copy's last read), its stores, its prefetch correction.
    bool fast_read = false;
    uint32_t fast_stores = 0;
    bool memo = false;
  };

  struct Run {
    uint32_t start = 0;
    uint32_t end = 0;       // exclusive
    bool branch = false;    // closed by a B
    uint32_t stop = 0;         // the closing B, or end
    bool again = false;        // the B turns back to start: the copy loops (F_)
    bool idle = false;         // that loop may be idle
    bool part = false;         // a loop of register work alone, with its turn's T_ copy
    bool flags = false;        // the copy keeps the flags in locals
    bool entered = false;      // entered at its E_ label (the part's entry or a call's return)
    std::vector<bool> dead;    // per slot: the flags it sets are written again before a read
    uint32_t turn_read = 0;    // a looping copy: the last read of a turn, or 0
    uint32_t turn_memos = 0;   // a looping copy: the prefetch corrections of a turn
    uint32_t deferred = 0;     // the instruction whose subtraction flags the back-edge compares, or 0
    bool bails = false;        // the copy may leave at its first instruction, a transfer (S_)
  };

  const SlotPlan& at(uint32_t pc) const { return slots_[(pc - entry()) / width()]; }

  const Run* run_at(uint32_t pc) const {
    auto it = runs_.upper_bound(pc);
    if (it == runs_.begin()) return nullptr;
    --it;
    return pc < it->second.end ? &it->second : nullptr;
  }

  void plan() {
    const uint32_t w = width();
    for (uint32_t pc = entry(); pc < end(); pc += w) {
      SlotPlan s;
      s.ok = decode(pc, s.insn);
      const DecodedInsn& d = s.insn;
      s.reads = flags_read(d);
      s.writes = flags_written(d);
      s.own = executed_cost(*this, d);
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
                                    pc_relative_address(pc, thumb(), d.mem) >= 0x08000000u;
          s.memo = prefetch_region(pc) && !rom_constant;
        } else if (is_multiply(d.op)) {
          s.memo = prefetch_region(pc);
        }
      }
      slots_.push_back(s);
    }
    for (uint32_t pc = entry(); pc < end(); pc += w) slots_[(pc - entry()) / w].mergeable = mergeable(pc);
    for (size_t i = 0; i < parts_.size(); ++i) plan_runs(parts_[i], part_end(i));
    for (size_t i = 0; i < parts_.size(); ++i) {
      set_range(parts_[i], part_end(i));
      for (auto& [start, run] : runs_) {
        if (start >= parts_[i] && start < part_end(i)) plan_run(run);
      }
      plan_called_into();
    }
    set_range(entry(), end());
  }

  // What the fast copy of the run does, as its emission prints it.
  void plan_run(Run& run) const {
    const uint32_t w = width();
    run.stop = run.branch ? run.end - w : run.end;
    run.dead = dead_flags(run.start, run.end);
    run.entered = run.start == range_start();
    bool again_leaves = false;
    if (run.branch) {
      const DecodedInsn& b = at(run.stop).insn;
      run.again = b.target == run.start && inner_target(run.stop, b.target);
      run.idle = run.again && idle_candidate(run.stop, b.target);
      // (where the loop leaves, the per-instruction copy goes on at a slot of its own)
      again_leaves = b.cond != 14 && run.end == range_end();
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
  void step(FastCopy& copy, uint32_t pc, bool dead) const {
    const SlotPlan& s = at(pc);
    if (s.fast_read) copy.last_read = pc;
    copy.stores += s.fast_stores;
    if (copy.loops && s.memo) ++copy.turn_memos;
    const bool sets = (is_data_processing(s.insn.op) || is_multiply(s.insn.op)) && s.insn.set_flags && !dead;
    if (copy.flags && sets) copy.flags_dirty = true;
  }

  // A call that comes back at the start of a fast run of the range enters its copy there
  // (TS_CALLED_INTO; call_returned).
  void plan_called_into() {
    const uint32_t w = width();
    for (uint32_t pc = range_start(); pc + w < range_end(); pc += w) {
      const SlotPlan& s = at(pc);
      if (!s.ok || s.insn.undefined || s.insn.cond != 14 || (s.insn.op != Op::Bl && s.insn.op != Op::BlLo)) continue;
      if (in_fast_run(pc)) continue;
      auto it = runs_.find(pc + w);
      if (it != runs_.end() && pc + w != range_start()) it->second.entered = true;
    }
  }

  // Splits the part [first, last) into runs of mergeable instructions that are entered only
  // at their first instruction (inner branch targets start a run), each optionally closed by
  // the B after it; runs of one are left out. A run without a branch never takes the last slot.
  void plan_runs(uint32_t first, uint32_t last) {
    const uint32_t w = width();
    std::vector<bool> target((last - first) / w + 1, false);
    for (uint32_t pc = first; pc < last; pc += w) {
      const SlotPlan& s = at(pc);
      if (!s.ok || s.insn.undefined || s.insn.op != Op::B) continue;
      const uint32_t t = s.insn.target;
      if (t >= first && t < last && (t - first) % w == 0) target[(t - first) / w] = true;
    }
    uint32_t start = first, count = 0;
    auto close = [&](bool branch) {
      const uint32_t n = count + (branch ? 1 : 0);
      if (n >= 2) {
        Run& run = runs_[start];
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
        close(branch);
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
  bool mergeable(uint32_t pc) const {
    const SlotPlan& s = at(pc);
    const DecodedInsn& d = s.insn;
    if (!s.ok || d.undefined || d.cond == 15) return false;
    bool ok = false;
    if (is_data_processing(d.op)) {
      ok = (d.rd & 15) != 15 || is_compare(d.op);
      if (is_compare(d.op) && d.set_flags && (d.rd & 15) == 15 && !thumb()) ok = false;  // CPSR from SPSR
    } else if (d.op == Op::BlHi) {
      ok = true;
    } else if (is_multiply(d.op)) {
      const bool is_long = d.op != Op::Mul && d.op != Op::Mla;
      ok = d.cond == 14 && (d.rd & 15) != 15 && !(is_long && (d.rn & 15) == 15);
    } else if (d.cond == 14) {
      ok = s.mem == MemClass::kInline;
    }
    if (ok && d.cond != 14) {
      const Cost skipped = not_executed_cost(*this, pc);
      ok = s.own.c == skipped.c && s.own.terms == skipped.terms;
    }
    return ok;
  }

  // A transfer the fast copy makes through the inline bus paths: single loads (but LDRSH)
  // and stores not writing PC, and block transfers of registers below PC, not of the user
  // bank; a constant address must lie where the inline path reaches.
  bool fast_memory(const DecodedInsn& d) const {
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
    const uint32_t a = pc_relative_address(d.address, thumb(), m);
    const uint32_t r = a >> 24;
    if (r == 2 || r == 3) return true;
    const uint32_t off = a & 0x1FFFFFFu;
    return load && r >= 8 && r <= 0xC && (off >= 0xCCu || off + 4 <= 0xC0u);
  }

  // Cycles of the transfer d beyond its static cost, at most: each access in work RAM
  // (or at its constant cartridge address), and the prefetch bound. The bus's wait table is
  // the runtime's while a bus is attached.
  void add_mem_bound(Cost& k, const DecodedInsn& d) const {
    if (d.op == Op::Ldm || d.op == Op::Stm) {
      const uint32_t n = static_cast<uint32_t>(std::popcount(d.block.reg_list));
      k.c += n;
      for (uint32_t r = 2; r <= 3; ++r) {
        k.terms.push_back(format("TS_N32(%u)", r));
        for (uint32_t i = 1; i < n; ++i) k.terms.push_back(format("TS_S32(%u)", r));
      }
    } else {
      const char* bits = d.op == Op::Ldr || d.op == Op::Str ? "32" : "16";
      const MemAddressing& m = d.mem;
      k.c += 1;
      if ((m.base & 15) == 15) {
        k.terms.push_back(format("TS_N%s(%u)", bits, pc_relative_address(d.address, thumb(), m) >> 24));
      } else {
        k.terms.push_back(format("TS_N%s(2)", bits));
        k.terms.push_back(format("TS_N%s(3)", bits));
      }
    }
    if (prefetch_region(d.address)) k.terms.push_back(format("TS_S16(%u)", d.address >> 24));
  }

  // Extra cycles of the multiply d beyond its static cost, at most: the multiplier's four
  // bytes, and under the game-pak prefetch buffer less than one sequential fetch.
  void add_mul_bound(Cost& k, const DecodedInsn& d) const {
    uint32_t extra = 0;
    switch (d.op) {
      case Op::Mla: case Op::Umull: case Op::Smull: extra = 1; break;
      case Op::Umlal: case Op::Smlal: extra = 2; break;
      default: break;
    }
    k.c += 4 + extra;
    if (prefetch_region(d.address)) k.terms.push_back(format("TS_S16(%u)", d.address >> 24));
  }

  // Per slot of the fast run [start, stop): the flags it sets are written again before
  // anything reads them. Every flag is live where the run leaves and before each
  // transfer, which may leave the fast copy.
  std::vector<bool> dead_flags(uint32_t start, uint32_t stop) const {
    const uint32_t w = width();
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

  // Upper bound of the cycles of the run [start, stop): the static costs (a branch taken)
  // plus the bounds of multiplies and transfers.
  std::string run_bound(uint32_t start, uint32_t stop) const { return run_cycles(start, stop, true); }

  // The cycles of the run [start, stop) that do not depend on its accesses (each
  // instruction's own, its fetch waits included), or with bound their upper bound.
  std::string run_cycles(uint32_t start, uint32_t stop, bool bound) const {
    CycleSum sum;
    for (uint32_t pc = start; pc < stop; pc += width()) {
      const DecodedInsn& d = at(pc).insn;
      Cost k = at(pc).own;
      if (bound && is_multiply(d.op)) {
        add_mul_bound(k, d);
      } else if (bound && !is_data_processing(d.op) && d.op != Op::BlHi && d.op != Op::B) {
        add_mem_bound(k, d);
      }
      sum.add(k);
    }
    return sum.str();
  }

  // The fast copy of the run, ahead of its per-instruction form: taken when no poll, trace
  // or device event can fall inside it (runtime_run_fast of its bound), it holds the run's
  // effects with nothing between them, so values stay in host registers, keeps the status
  // word in a local written back where the copy is left, leaves out flags a later
  // instruction writes before anything reads them, sums the cycles and ticks once where
  // the run leaves.
  void fast_run(Text& t, const Run& run) const {
    const uint32_t w = width();
    const uint32_t stop = run.stop;
    const std::string bound = run_bound(run.start, run.end);
    const std::vector<bool>& dead = run.dead;
    t.put("    if (runtime_run_fast(" + bound + ")) {");
    if (run.entered) t.put(format("        E_%08X: ;", run.start));
    t.indent = 1;
    const bool again = run.again, idle = run.idle, part = run.part;
    FastCopy copy;
    copy.run_start = run.start;
    copy.loops = again;
    // A loop turning in its copy keeps the flags in locals.
    copy.flags = run.flags;
    const FastCopy turn_start = copy;
    // Each instruction's own cycles are summed here and added where the copy is left;
    // _cyc holds what its accesses add. (An instruction of the copy costs the same
    // whether its condition passes or not.)
    const std::string own = run_cycles(run.start, stop, false);
    CycleSum done;
    if (again) {
      // The bound holds while the loop turns: nothing in the copy changes the wait states
      // (a device stop in the turn's T_ copy reads them again). Nor does anything tick
      // there, so the turns' cycles are held against one limit (_lim) made from the
      // countdown where the copy is entered; _tk is the taken back-edge's cost.
      const char* q = part ? "" : "const ";
      for (const auto& [type, name, value] : turn_limits(run, stop, idle)) t.stmt(q + type + " " + name + " = " + value + ";");
    }
    if (copy.flags) t.stmt("TS_FLAGS_IN();");
    // Turning in its copy, a loop brings the flags of its last turn to every exit.
    copy.flags_dirty = again && copy.flags;
    if (again) {
      // What a turn's last read leaves on the bus is set where the loop leaves its copy;
      // an exit ahead of the turn's first read sets it after a turn (_lp).
      copy.turn_read = run.turn_read;
      if (copy.turn_read != 0) t.stmt("uint32_t _lp = 0u;");
      // A turn's prefetch corrections, each remembered from the last turn: the wait
      // states and the probe mode hold while the loop turns.
      for (uint32_t k = 0; k < run.turn_memos; ++k) t.stmt(format("TS_TURN_MEMO(_pm%u);", k));
    }
    // A loop's turns add their cycles up in _rc, ticked where the loop leaves its copy.
    t.stmt("uint32_t _rc = 0u;");
    const uint32_t defer = run.deferred;
    copy.deferred = defer;
    if (defer != 0) t.stmt("uint32_t _da = 0u, _db = 0u;");
    if (again) t.stmt(format("F_%08X: ;", run.start));
    for (uint32_t pc = run.start; pc < stop; pc += w) {
      const DecodedInsn& d = at(pc).insn;
      t.stmt("{");
      t.indent = 2;
      copy.done = done.str();
      done.add(at(pc).own);
      t.stmt("uint32_t _cyc = 0u;");
      if (d.cond != 14) {
        t.stmt(format("if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
        t.indent = 3;
      }
      InsnLowering(*this, t, d, &copy, dead[(pc - run.start) / w]).effect();
      step(copy, pc, dead[(pc - run.start) / w]);
      if (d.cond != 14) {
        t.indent = 2;
        t.stmt("}");
      }
      t.stmt("_rc += _cyc;");
      t.indent = 1;
      t.stmt("}");
    }
    t.stmt("_rc += " + (again ? std::string("_st") : own) + ";");
    copy.count_stores(t);
    if (!again) copy.read_state(*this, t);
    if (run.branch) {
      const DecodedInsn& d = at(stop).insn;
      if (d.cond != 14) {
        t.stmt(format(defer != 0 ? "if (TS_DEFER_SUB_COND(0x%Xu)) {" : "if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
        t.indent = 2;
      }
      t.stmt(again ? std::string("_rc += _tk;") : format("_rc += %s;", render(at(stop).own).c_str()));
      fast_branch_exit(t, run, copy, stop, d.target, again ? std::string("_lim") : bound, part,
                       defer != 0 ? "TS_FLAGS_SETTLE_SUB()" : "(void)0");
      if (d.cond != 14) {
        t.indent = 1;
        t.stmt("}");
        t.stmt(format("_rc += %s;", render(not_executed_cost(*this, stop)).c_str()));
        if (defer != 0) t.stmt("TS_FLAGS_SETTLE_SUB();");
        if (part) t.stmt(format("X_%08X: ;", run.start));
        if (again) copy.read_state(*this, t);
        fast_leave(t, copy, run.end);
      }
    } else {
      fast_leave(t, copy, run.end);
    }
    if (part) part_turn(t, run, turn_start, stop, idle);
    t.indent = 0;
    t.put("    }");
    if (run.bails) t.put(format("    S_%08X: ;", run.start));
  }

  // The locals a looping run's fast copy holds its turns against (type, name, value): the
  // bound, the turn's own cycles, the idle bound, the taken back-edge's cost and the limit
  // made from the countdown; declared where the copy is entered, made again in its T_ copy.
  std::vector<std::tuple<std::string, std::string, std::string>> turn_limits(const Run& run, uint32_t stop,
                                                                             bool idle) const {
    std::vector<std::tuple<std::string, std::string, std::string>> v;
    v.emplace_back("uint32_t", "_bd", run_bound(run.start, run.end));
    v.emplace_back("uint32_t", "_st", run_cycles(run.start, stop, false));
    if (idle) v.emplace_back("int64_t", "_bi", "TS_RUN_IDLE_BOUND(_bd)");
    v.emplace_back("uint32_t", "_tk", render(at(stop).own));
    v.emplace_back("int64_t", "_lim", std::string("TS_RUN_LIMIT(") + (idle ? "_bi" : "_bd") + ")");
    return v;
  }

  // The instruction of a looping run's turn whose subtraction flags only the back-edge
  // reads, when no other instruction of the turn's fast copy touches the flags: its
  // operands stand for them there (TS_FLAGS_DEFER_SUB), the back-edge compares them and
  // the flags are made where the copy is left (TS_FLAGS_SETTLE_SUB). Else 0. A turn of
  // register work alone: data processing and multiplies.
  uint32_t deferred_compare(const Run& run) const {
    if (!run.flags || at(run.stop).insn.cond == 14) return 0;
    uint32_t found = 0;
    for (uint32_t pc = run.start; pc < run.stop; pc += width()) {
      const DecodedInsn& d = at(pc).insn;
      const bool dead = run.dead[(pc - run.start) / width()];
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

  // The fast copy's data processing d reads the carry local (_fc): an operation with carry
  // in, a shifter that shifts it in or passes it on as its carry-out (dead: its flags left out).
  static bool reads_carry_local(const DecodedInsn& d, bool dead) {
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

  // Whether the turn [start, stop) of a looping run does register work alone (no access,
  // so nothing but a device stop's tick sets where it may be left).
  bool plain_turn(uint32_t start, uint32_t stop) const {
    for (uint32_t pc = start; pc < stop; pc += width()) {
      const DecodedInsn& d = at(pc).insn;
      if (!is_data_processing(d.op) && !is_multiply(d.op)) return false;
    }
    return true;
  }

  // The T_ copy of a looping run's turn: the fast copy's effects with every flag set,
  // each instruction's cycles added as it ends and the countdown tested there. Where an
  // instruction reaches the device stop, its tick and poll come as in the per-instruction
  // copy; the turn goes on here when the fast test holds again, else in that copy. Its
  // back-edge turns in the fast copy again while the countdown covers a whole turn.
  void part_turn(Text& t, const Run& run, FastCopy copy, uint32_t stop, bool idle) const {
    const uint32_t w = width();
    std::string reload = copy.flags ? "TS_FLAGS_RELOAD()" : "";
    for (const auto& [type, name, value] : turn_limits(run, stop, idle))
      reload += (reload.empty() ? "" : ", ") + name + " = " + value;
    for (uint32_t k = 0; k < copy.turn_memos; ++k) reload += format(", TS_TURN_MEMO_RESET(_pm%u)", k);
    copy.turn_memos = 0;
    copy.flags_dirty = copy.flags;
    const std::string out = copy.flags ? std::string(kFlagsOut) : std::string("(void)0");
    t.indent = 1;
    t.stmt(format("T_%08X: ;", run.start));
    for (uint32_t pc = run.start; pc < stop; pc += w) {
      const DecodedInsn& d = at(pc).insn;
      t.stmt("{");
      t.indent = 2;
      t.stmt("uint32_t _cyc = 0u;");
      if (d.cond != 14) {
        t.stmt(format("if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
        t.indent = 3;
      }
      InsnLowering(*this, t, d, &copy, false).effect();
      step(copy, pc, false);
      if (d.cond != 14) {
        t.indent = 2;
        t.stmt("}");
      }
      t.stmt(format("_rc += %s + _cyc;", render(at(pc).own).c_str()));
      t.indent = 1;
      t.stmt("}");
      t.stmt(format("TS_RUN_STOP(_rc, L_%08X, (g_cpu.R[15] = %s, %s), (%s));", pc + w,
                    address(pc + w).c_str(), out.c_str(), reload.c_str()));
    }
    const DecodedInsn& d = at(stop).insn;
    if (d.cond != 14) {
      t.stmt(format("if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
      t.indent = 2;
    }
    t.stmt(format("_rc += %s;", render(at(stop).own).c_str()));
    const std::string back = format("(g_cpu.R[15] = %s, ", address(run.start).c_str()) + out + ")";
    t.stmt(format("TS_RUN_STOP_BACK(_rc, L_%08X, %s, %s);", run.start, back.c_str(),
                  idle ? format("TS_IDLE(%s)", address(run.start).c_str()).c_str() : "(void)0"));
    const std::string to =
        format(", F_%08X, T_%08X, L_%08X, (void)0, ", run.start, run.start, run.start) + back + ");";
    if (idle) {
      t.stmt(format("TS_RUN_AGAIN_IDLE_SPLIT(_rc, %s, _lim", address(run.start).c_str()) + to);
    } else {
      t.stmt("TS_RUN_AGAIN_SPLIT(_rc, _lim" + to);
    }
    if (d.cond != 14) {
      t.indent = 1;
      t.stmt("}");
      t.stmt(format("_rc += %s;", render(not_executed_cost(*this, stop)).c_str()));
      t.stmt(format("TS_RUN_STOP(_rc, L_%08X, (g_cpu.R[15] = %s, %s), (%s));", run.end, address(run.end).c_str(),
                    out.c_str(), reload.c_str()));
      t.stmt(format("goto X_%08X;", run.start));
    }
  }

  // The taken branch at pc to target at the end of a fast run (the trace is off there).
  void fast_branch_exit(Text& t, const Run& run, const FastCopy& copy, uint32_t pc, uint32_t target,
                        const std::string& bound, bool part = false,
                        const std::string& settle = "(void)0") const {
    // A turn of register work alone reads no R15 (nothing in it leaves at an access): the
    // PC goes back with the rest of the state where the loop leaves its copy.
    if (!part) t.stmt(format("g_cpu.R[15] = %s;", address(target).c_str()));
    if (target == run.start && inner_target(pc, target)) {
      // Back to the run's own start: only the event countdown can have moved. The flags
      // go back to the CPU state only where the loop leaves its copy.
      std::string store = copy.flags_dirty ? std::string(kFlagsOut) : std::string("(void)0");
      if (part) store = format("(g_cpu.R[15] = %s, ", address(target).c_str()) + store + ")";
      if (copy.last_read != 0) {
        store = format("(runtime_fast_read_state(%s, %uu), ", address(copy.last_read).c_str(), thumb() ? 1u : 0u) +
                store + ")";
        t.stmt("_lp = 1u;");
      }
      const std::string to = part ? format(", F_%08X, T_%08X, L_%08X, ", target, target, target) + settle + ", "
                                  : format(", F_%08X, L_%08X, ", target, target);
      const char* suffix = part ? "_SPLIT" : "";
      if (idle_candidate(pc, target)) {
        t.stmt(format("TS_RUN_AGAIN_IDLE%s(_rc, %s, ", suffix, address(target).c_str()) + bound + to + store + ");");
      } else {
        t.stmt(format("TS_RUN_AGAIN%s(_rc, ", suffix) + bound + to + store + ");");
      }
      return;
    }
    copy.write_back(t);
    if (inner_target(pc, target)) {
      if (idle_candidate(pc, target)) {
        t.stmt(format("TS_RUN_IDLE(_rc, %s);", address(target).c_str()));
      } else {
        t.stmt("TS_RUN_END(_rc);");
      }
      t.stmt(format("goto L_%08X;", target));
      return;
    }
    t.stmt("TS_RUN_LEAVE(_rc);");
    // Into a fast run at an entry of this function: straight into its fast copy when the
    // entry's own test would take it.
    if (const Run* next = run_at(target); next != nullptr && next->start == target && !local_entry(target).empty()) {
      t.stmt(format("TS_RUN_ENTER(%s, E_%08X);", run_bound(next->start, next->end).c_str(), target));
    }
    t.stmt(tail_to(target));
  }

  // A fast run continuing at next: the slot there, or the function's fall-through,
  // which dispatches as the per-instruction form's does.
  void fast_leave(Text& t, const FastCopy& copy, uint32_t next) const {
    copy.write_back(t);
    t.stmt(format("g_cpu.R[15] = %s;", address(next).c_str()));
    const SlotPlan* after = next != range_end() ? &at(next) : nullptr;
    if (after != nullptr && after->ok && !after->insn.undefined && after->insn.op == Op::Bx && after->insn.cond == 14) {
      const DecodedInsn& x = after->insn;
      // A BX that leaves: its copy here ticks the run's cycles with its own. No event
      // falls in the run, and nothing the BX does before its tick reads the time.
      t.stmt("TS_RUN_HANDOFF(_rc);");
      t.stmt("{");
      t.indent = 2;
      t.stmt(format("uint32_t _cyc = %s + TS_RUN_CARRIED(_rc);", render(at(next).own).c_str()));
      InsnLowering(*this, t, x).effect();
      t.indent = 1;
      t.stmt("}");
      return;
    }
    if (next != range_end()) {
      t.stmt("TS_RUN_END(_rc);");
      t.stmt(format("goto L_%08X;", next));
      return;
    }
    t.stmt("TS_RUN_LEAVE(_rc);");
    t.stmt(fall_into(next));
  }

  const FunctionSpec& fn_;
  std::vector<uint32_t> parts_;  // the function's entry, then its inner entries
  std::vector<SlotPlan> slots_;   // [entry, end) slot by slot
  std::map<uint32_t, Run> runs_;  // by start
};

}  // namespace

void FastCopy::read_state(const Frame& f, Text& t) const {
  if (last_read != 0) {
    t.stmt(format("runtime_fast_read_state(%s, %uu);", f.address(last_read).c_str(), f.thumb() ? 1u : 0u));
  }
}

void FastCopy::count_stores(Text& t) const {
  if (stores != 0) t.stmt(format("TS_FAST_STORES(%uu);", stores));
}

void FastCopy::write_back(Text& t) const {
  if (flags_dirty) t.stmt(std::string(kFlagsOut) + ";");
}

std::string lower_unit_function(const CodegenContext& options, const FunctionSpec& fn) {
  if (fn.host != 0) {
    // Its slots are a part of the host's body, entered there afresh at the entry or at
    // the slot a resume names.
    const std::string name = fn.name.empty() ? function_name(fn.entry, fn.thumb) : fn.name;
    const std::string host = function_name(fn.host, fn.thumb);
    return format("void %s(void) {\n"
                  "    /* a part of %s */\n"
                  "    if (g_runtime_resume_pc == 0u) g_runtime_resume_pc = 0x%08Xu;\n"
                  "    TESSEL_TAIL_CALL(%s);\n"
                  "}\n",
                  name.c_str(), host.c_str(), fn.entry, host.c_str());
  }
  return UnitFrame(options, fn).lower();
}

}  // namespace armv4t::lowering
