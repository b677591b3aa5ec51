// The generated-unit frame: a function of the BIOS or cartridge units, at the
// guest addresses its code lies at. Known entries of the same image are called
// by name, ticks poll for a yield (TS_STEP), and runs of straight-line
// instructions get a fast copy ahead of their per-instruction form.
#include <bit>
#include <map>
#include <tuple>

#include "armv4t/codegen/lowering.h"
#include "armv4t/codegen/unit_plan.h"

namespace armv4t::lowering {

namespace {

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
      : Frame(options, fn.thumb, options.image, fn.entry, fn.end), fn_(fn), plan_(*this) {
    parts_.push_back(fn.entry);
    for (uint32_t e : fn.inner_entries) parts_.push_back(e);
    plan_.plan_slots();
    for (size_t i = 0; i < parts_.size(); ++i) {
      set_range(parts_[i], part_end(i));
      plan_.plan_part();
    }
    set_range(entry(), end());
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
    const RunPlan* run = plan_.run_at(pc);
    if (run != nullptr && run->start == pc) fast_run(t, *run);
  }
  bool in_fast_run(uint32_t pc) const override { return plan_.run_at(pc) != nullptr; }
  // A call that comes back at the start of a run with a fast copy goes straight into
  // the copy when its test holds; the copy's entry label is put where the run is lowered.
  std::string call_returned(uint32_t next) const override {
    const RunPlan* run = plan_.run_at(next);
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
    return format("TESSEL_FALL_INTO(%s, %s, P_%08X);", address(next).c_str(), callee_name(next, thumb()).c_str(),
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
    if (const RunPlan* run = plan_.run_at(pc); run != nullptr && run->start == pc) {
      t.put(format("    if (TS_ENTRY_FAST(%s)) { g_cpu.R[15] = 0x%08Xu; goto E_%08X; }",
                   run_bound(run->start, run->end).c_str(), pc, pc));
    }
    t.put(format("    TS_INSN(0x%08Xu);", pc));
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

  // Upper bound of the cycles of the run [start, stop): the static costs (a branch taken)
  // plus the bounds of multiplies and transfers.
  std::string run_bound(uint32_t start, uint32_t stop) const { return run_cycles(start, stop, true); }

  // The cycles of the run [start, stop) that do not depend on its accesses (each
  // instruction's own, its fetch waits included), or with bound their upper bound.
  std::string run_cycles(uint32_t start, uint32_t stop, bool bound) const {
    CycleSum sum;
    for (uint32_t pc = start; pc < stop; pc += width()) {
      const DecodedInsn& d = plan_.at(pc).insn;
      Cost k = plan_.at(pc).own;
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
  void fast_run(Text& t, const RunPlan& run) const {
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
    std::vector<uint32_t> exits;
    if (!again) copy.exits = &exits;
    const size_t exit_locals = t.out.size();
    const uint32_t defer = run.deferred;
    copy.deferred = defer;
    if (defer != 0) t.stmt("uint32_t _da = 0u, _db = 0u;");
    if (again) t.stmt(format("F_%08X: ;", run.start));
    for (uint32_t pc = run.start; pc < stop; pc += w) {
      const DecodedInsn& d = plan_.at(pc).insn;
      t.stmt("{");
      t.indent = 2;
      copy.done = done.str();
      done.add(plan_.at(pc).own);
      t.stmt("uint32_t _cyc = 0u;");
      if (d.cond != 14) {
        t.stmt(format("if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
        t.indent = 3;
      }
      InsnLowering(*this, t, d, &copy, dead[(pc - run.start) / w]).effect();
      plan_.step(copy, pc, dead[(pc - run.start) / w]);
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
      const DecodedInsn& d = plan_.at(stop).insn;
      if (d.cond != 14) {
        t.stmt(format(defer != 0 ? "if (TS_DEFER_SUB_COND(0x%Xu)) {" : "if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
        t.indent = 2;
      }
      t.stmt(again ? std::string("_rc += _tk;") : format("_rc += %s;", render(plan_.at(stop).own).c_str()));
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
    if (!exits.empty()) {
      Text locals;
      locals.indent = 1;
      locals.stmt("uint32_t _xpc = 0u, _xr = 1u, _xs = 0u;");
      t.out.insert(exit_locals, locals.out);
      // The leave of an access that left the copy: what its last read left on the bus,
      // its stores, the flags back (the same status word where no instruction before it
      // set them), the PC and the tick, then its instruction in the per-instruction copy.
      t.indent = 1;
      t.stmt("if (0) {");
      t.stmt(format("Q_%08X: ;", run.start));
      t.indent = 2;
      t.stmt(format("if (_xr != 1u) runtime_fast_read_state(_xr, %uu);", thumb() ? 1u : 0u));
      t.stmt("TS_FAST_STORES(_xs);");
      if (copy.flags) t.stmt(std::string(kFlagsOut) + ";");
      t.stmt("g_cpu.R[15] = _xpc;");
      t.stmt("TS_RUN_END(_rc);");
      if (exits.size() == 1) {
        t.stmt(format("goto L_%08X;", exits[0]));
      } else {
        t.stmt("switch (_xpc) {");
        for (size_t i = 0; i + 1 < exits.size(); ++i) {
          t.stmt(format("case %s: goto L_%08X;", address(exits[i]).c_str(), exits[i]));
        }
        t.stmt(format("default: goto L_%08X;", exits.back()));
        t.stmt("}");
      }
      t.indent = 1;
      t.stmt("}");
    }
    t.indent = 0;
    t.put("    }");
    if (run.bails) t.put(format("    S_%08X: ;", run.start));
  }

  // The locals a looping run's fast copy holds its turns against (type, name, value): the
  // bound, the turn's own cycles, the idle bound, the taken back-edge's cost and the limit
  // made from the countdown; declared where the copy is entered, made again in its T_ copy.
  std::vector<std::tuple<std::string, std::string, std::string>> turn_limits(const RunPlan& run, uint32_t stop,
                                                                             bool idle) const {
    std::vector<std::tuple<std::string, std::string, std::string>> v;
    v.emplace_back("uint32_t", "_bd", run_bound(run.start, run.end));
    v.emplace_back("uint32_t", "_st", run_cycles(run.start, stop, false));
    if (idle) v.emplace_back("int64_t", "_bi", "TS_RUN_IDLE_BOUND(_bd)");
    v.emplace_back("uint32_t", "_tk", render(plan_.at(stop).own));
    v.emplace_back("int64_t", "_lim", std::string("TS_RUN_LIMIT(") + (idle ? "_bi" : "_bd") + ")");
    return v;
  }

  // The T_ copy of a looping run's turn: the fast copy's effects with every flag set,
  // each instruction's cycles added as it ends and the countdown tested there. Where an
  // instruction reaches the device stop, its tick and poll come as in the per-instruction
  // copy; the turn goes on here when the fast test holds again, else in that copy. Its
  // back-edge turns in the fast copy again while the countdown covers a whole turn.
  void part_turn(Text& t, const RunPlan& run, FastCopy copy, uint32_t stop, bool idle) const {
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
      const DecodedInsn& d = plan_.at(pc).insn;
      t.stmt("{");
      t.indent = 2;
      t.stmt("uint32_t _cyc = 0u;");
      if (d.cond != 14) {
        t.stmt(format("if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
        t.indent = 3;
      }
      InsnLowering(*this, t, d, &copy, false).effect();
      plan_.step(copy, pc, false);
      if (d.cond != 14) {
        t.indent = 2;
        t.stmt("}");
      }
      t.stmt(format("_rc += %s + _cyc;", render(plan_.at(pc).own).c_str()));
      t.indent = 1;
      t.stmt("}");
      t.stmt(format("TS_RUN_STOP(_rc, L_%08X, (g_cpu.R[15] = %s, %s), (%s));", pc + w,
                    address(pc + w).c_str(), out.c_str(), reload.c_str()));
    }
    const DecodedInsn& d = plan_.at(stop).insn;
    if (d.cond != 14) {
      t.stmt(format("if (TS_FLAGS_COND(0x%Xu)) {", d.cond));
      t.indent = 2;
    }
    t.stmt(format("_rc += %s;", render(plan_.at(stop).own).c_str()));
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
  void fast_branch_exit(Text& t, const RunPlan& run, const FastCopy& copy, uint32_t pc, uint32_t target,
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
    if (const RunPlan* next = plan_.run_at(target); next != nullptr && next->start == target && !local_entry(target).empty()) {
      t.stmt(format("TS_RUN_ENTER(%s, E_%08X);", run_bound(next->start, next->end).c_str(), target));
    }
    t.stmt(tail_to(target));
  }

  // A fast run continuing at next: the slot there, or the function's fall-through,
  // which dispatches as the per-instruction form's does.
  void fast_leave(Text& t, const FastCopy& copy, uint32_t next) const {
    copy.write_back(t);
    t.stmt(format("g_cpu.R[15] = %s;", address(next).c_str()));
    const SlotPlan* after = next != range_end() ? &plan_.at(next) : nullptr;
    if (after != nullptr && after->ok && !after->insn.undefined && after->insn.op == Op::Bx && after->insn.cond == 14) {
      const DecodedInsn& x = after->insn;
      // A BX that leaves: its copy here ticks the run's cycles with its own. No event
      // falls in the run, and nothing the BX does before its tick reads the time.
      t.stmt("TS_RUN_HANDOFF(_rc);");
      t.stmt("{");
      t.indent = 2;
      t.stmt(format("uint32_t _cyc = %s + TS_RUN_CARRIED(_rc);", render(plan_.at(next).own).c_str()));
      InsnLowering(*this, t, x).effect();
      t.indent = 1;
      t.stmt("}");
      return;
    }
    if (after != nullptr && after->pops_pc) {
      // A block load of PC: its words through the fast paths when they lie in work RAM
      // (else the run ends and its per-instruction copy loads them), its tick carrying
      // the run's cycles as a BX's does.
      FastCopy pop;
      pop.handoff = true;
      t.stmt("{");
      t.indent = 2;
      t.stmt(format("uint32_t _cyc = %s;", render(after->own).c_str()));
      InsnLowering(*this, t, after->insn, &pop).effect();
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
  UnitPlan plan_;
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
    if (options.named) options.named(fn.host, fn.thumb);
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
