/*
 * Turns decoded ARM and Thumb instructions into C source text that does the same work on g_cpu
 * through the runtime's bus, tick and dispatch calls. Each entry point near the end builds a fresh
 * Lowerer, which emits one labelled block per instruction: first the cycle cost, then the effect,
 * then a tick or a transfer of control. Cartridge functions may also get a fast copy of
 * straight-line runs, planned before any text is written and guarded at run time by an upper bound
 * on the run's cycles. Overlay bodies are scanned first for calls that cannot come back and for BX
 * returns. RAM windows are decoded at a fixed canonical address, printed relative to a run-time
 * base, and checked against live memory at each slot.
 */
#include "armv4t/arm_codegen.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "armv4t/decoder.h"
#include "armv4t/disassembler.h"

namespace armv4t {

// The sum is done in 64 bits so that an address near the top of the range cannot wrap past the
// test. With base 0x08000000 and size 4, 0x08000002 gives 4 > 4 and is read, while 0x08000003
// gives 5 and fails. Alignment is not checked, and out is untouched on failure.
bool CodeImage::read16(uint32_t address, uint16_t& out) const {
  if (address < base || uint64_t{address} - base + 2 > size) return false;
  const uint8_t* p = bytes + (address - base);
  out = static_cast<uint16_t>(p[0] | p[1] << 8);
  return true;
}

// The same bounds rule for four bytes, put together in little-endian order whatever the host's own
// order is.
bool CodeImage::read32(uint32_t address, uint32_t& out) const {
  if (address < base || uint64_t{address} - base + 4 > size) return false;
  const uint8_t* p = bytes + (address - base);
  out = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return true;
}

// Direct calls to known entries are spelled through here as well, so definition and call meet only
// while they share this format and the same Thumb state. Thumb entry 0x080001A4 gives
// tfunc_080001A4.
std::string function_name(uint32_t entry, bool thumb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%08X", thumb ? "tfunc" : "afunc", entry);
  return buf;
}

namespace {

// Window code is decoded as if it sat here. The address must not reach the output as it stands:
// A() and A_word() turn it into an offset from _ram_base.
constexpr uint32_t kRamCanonical = 0x03000000u;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off silently. Strings that can grow, such as a run's cycle
// bound, are therefore mostly joined with + outside this call.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string hex(uint32_t v) { return format("0x%08Xu", v); }

// These operations take C from the shifter and leave V alone. The remaining data-processing
// operations compute both from the sum or difference.
bool is_logical(Op op) {
  return op == Op::And || op == Op::Eor || op == Op::Tst || op == Op::Teq || op == Op::Orr ||
         op == Op::Mov || op == Op::Bic || op == Op::Mvn;
}
bool is_compare(Op op) { return op == Op::Tst || op == Op::Teq || op == Op::Cmp || op == Op::Cmn; }
// A range test, so the opcodes from And to Mvn must stay contiguous with nothing else between
// them.
bool is_data_processing(Op op) { return op_code(op) >= op_code(Op::And) && op_code(op) <= op_code(Op::Mvn); }
bool is_load_single(Op op) {
  return op == Op::Ldr || op == Op::Ldrb || op == Op::Ldrh || op == Op::Ldrsb || op == Op::Ldrsh;
}

// A cycle count: a constant plus run-time terms.
struct Cost {
  uint32_t c = 0;
  // C expressions copied into the generated text, so their values are looked up when the generated
  // code runs, not here.
  std::vector<std::string> terms;
};

// A constant of 1 with one term gives "1u + TS_S16(8)". mergeable() compares two costs by this
// text, so the order in which terms are pushed matters.
std::string render(const Cost& k) {
  std::string s = format("%uu", k.c);
  for (const std::string& t : k.terms) s += " + " + t;
  return s;
}

// Whether the instruction writes PC by its effect (for the +2 of the count).
bool count_writes_pc(const DecodedInsn& d) {
  if (is_data_processing(d.op)) return d.rd == 15 && !is_compare(d.op);
  if (is_load_single(d.op)) return d.rd == 15;
  // An empty register list counts as well, because block_transfer() then loads PC alone.
  if (d.op == Op::Ldm) return d.block.reg_list == 0 || (d.block.reg_list & 0x8000);
  return false;
}

// One object lowers one unit: the overlay tables are not cleared between uses. The helpers for
// cost and effect take the current instruction from d_ and pc_ rather than as arguments, so code
// that looks at another instruction through them has to save and restore both, as mergeable(),
// run_bound() and fast_run() do.
class Lowerer {
 public:
  // The context is held by reference and must outlive the object. w_ is the step between slots, 2
  // bytes for Thumb and 4 for ARM.
  Lowerer(const CodegenContext& ctx, bool thumb) : ctx_(ctx), thumb_(thumb), w_(thumb ? 2 : 4) {}

  // ROM-resident generated function.
  std::string function(const FunctionSpec& fn) {
    fn_ = fn;
    ram_ = false;
    const std::string name = fn.name.empty() ? function_name(fn.entry, fn.thumb) : fn.name;
    range_start_ = fn.entry;
    range_end_ = fn.end;
    out_ = "void " + name + "(void) {\n";
    // Must be set before the resume switch and the slots are written, since both choose their
    // polling macros by it.
    tick_polls_ = ctx_.mode == CodegenMode::kGeneratedUnit;
    plan_runs(fn.entry, fn.end);
    // Stands ahead of the hooks, so a function resumed in its middle jumps over them and they do
    // not run a second time for the same call.
    resume_switch(fn.entry, fn.end);
    if (fn.hook) put(format("    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;", fn.entry, fn.thumb ? 1 : 0));
    put(format("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);", fn.entry));
    // An entry that opens a fast run: its test covers the entry poll, so a run that
    // can be taken skips both.
    entry_fast_ = tick_polls_ && in_run(fn.entry) && run_start_ == fn.entry;
    // The E_ label lies inside the block that fast_run() opens, behind that block's own test, so
    // the goto does not test twice. When this test fails, control drops to the entry poll and then
    // to the first slot.
    if (entry_fast_) {
      put(format("    if (runtime_run_fast(%s) && !g_runtime_insn_trace) { g_cpu.R[15] = 0x%08Xu; goto E_%08X; }",
                 run_bound(run_start_, run_end_).c_str(), fn.entry, fn.entry));
    }
    if (tick_polls_) put(format("    TS_INSN(0x%08Xu);", fn.entry));
    body(fn.entry, fn.end);
    entry_fast_ = false;
    out_ += "}\n";
    return out_;
  }

  // Overlay body: every transfer goes through dispatch, slots are scoped.
  std::string overlay(const OverlayFunctionSpec& fn) {
    // Returns statements only, with neither a signature nor a closing brace. tick_polls_ keeps its
    // default of false, so each slot starts with its own TS_INSN.
    fn_.entry = fn.entry;
    fn_.end = fn.end;
    fn_.thumb = fn.thumb;
    ram_ = false;
    scoped_ = true;
    out_.clear();
    // Resume points are listed by the caller here. Each must be the start of a slot in one of the
    // ranges, or the goto names a label that is not emitted.
    if (!fn.resume_points.empty()) {
      put("    if (g_runtime_resume_pc) {");
      put("        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;");
      put("        switch (_resume) {");
      for (uint32_t p : fn.resume_points) put(format("        case 0x%08Xu: goto L_%08X;", p, p));
      put("        default: break;");
      put("        }\n    }");
    }
    put(format("    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;", fn.entry, fn.thumb ? 1 : 0));
    put(format("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);", fn.entry));
    // The ranges are sorted and joined so that no instruction is lowered twice, which would define
    // its L_ label twice. 0x100-0x120 and 0x110-0x140 become 0x100-0x140. Ranges that merely touch
    // are joined too, so code runs on from one to the next without a dispatch. Empty ranges are
    // dropped.
    std::vector<std::pair<uint32_t, uint32_t>> ranges = fn.ranges;
    ranges.emplace_back(fn.entry, fn.end);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : ranges) {
      if (r.second <= r.first) continue;
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    // Both scans fill tables that lowering looks up by address, so they have to run before body()
    // reaches the same instructions.
    for (const auto& r : merged) {
      scan_return_bx(r.first, r.second);
      scan_noreturn_calls(r.first, r.second);
    }
    for (const auto& r : merged) {
      // Branches are local to the merged range being lowered. A branch into another range of the
      // same overlay goes through dispatch.
      range_start_ = r.first;
      range_end_ = r.second;
      body(r.first, r.second);
    }
    return out_;
  }

  // Overlays: calls whose callee overwrites r14 on every path before reading
  // it can never come back, so they are lowered as jumps.
  void scan_noreturn_calls(uint32_t start, uint32_t end) {
    // Stops at the first word it cannot decode; calls after that point are lowered as ordinary
    // calls.
    for (uint32_t pc = start; pc < end; pc += w_) {
      DecodedInsn d{};
      if (!decode_at(pc, d) || d.undefined) break;
      uint32_t t = 0;
      if (d.op == Op::Bl) {
        t = d.target;
      } else if (d.op == Op::BlLo) {
        // The low half of a Thumb call holds only part of the target, so the high half must stand
        // right before it. A high half with target 0x08000104 and a low offset of 0x20 give
        // 0x08000124.
        DecodedInsn hi{};
        if (pc < 2 || !decode_at(pc - 2, hi) || hi.op != Op::BlHi) continue;
        t = (hi.target + d.imm24) & ~1u;
      } else {
        continue;
      }
      // A call to the very next instruction is left alone. Callees must lie below 0x4000 or in the
      // cartridge range, since code in RAM can change after this scan.
      if (t == pc + w_ || !(t < 0x4000u || (t >= 0x08000000u && t <= 0x0DFFFFFFu))) continue;
      std::vector<uint32_t> visited;
      // The budget of 256 instructions is shared by all the paths explored from one call site.
      int budget = 256;
      if (callee_never_returns(t & ~1u, visited, budget)) noreturn_.emplace_back(pc, t);
    }
  }

  // Decodes the callee in the caller's state, as BL on ARMv4T does not switch between ARM and
  // Thumb. The answer is true only when each path explored writes r14 before reading it; whatever
  // is unclear gives false, which keeps the ordinary call.
  bool callee_never_returns(uint32_t pc, std::vector<uint32_t>& visited, int& budget) const {
    for (;;) {
      // Coming back to a visited address adds nothing new: it belongs to a loop, or to a path that
      // has already passed. A failed path ends the whole search, so a visited address cannot stand
      // for a failure.
      if (std::find(visited.begin(), visited.end(), pc) != visited.end()) return true;
      visited.push_back(pc);
      if (budget <= 0) return false;
      --budget;
      if (!(pc < 0x4000u || (pc >= 0x08000000u && pc <= 0x0DFFFFFFu))) return false;
      DecodedInsn d{};
      if (!decode_at(pc, d) || d.undefined) return false;
      switch (d.op) {
        case Op::B:
          if (d.cond == 14) {
            pc = d.target;
            continue;
          }
          // Both ways of a conditional branch have to pass. The taken side is explored by
          // recursion, the other by going on in this loop.
          if (!callee_never_returns(d.target, visited, budget)) return false;
          pc += w_;
          continue;
        // An unconditional call replaces r14 itself, as does the high half of a Thumb call. The
        // low half reads r14, so it counts against the callee.
        case Op::Bl: return d.cond == 14;
        case Op::BlHi: return true;
        case Op::BlLo: case Op::Swi: case Op::Msr: return false;
        default: break;
      }
      if (d.writes_pc || d.computed_pc) return false;
      switch (lr_use_class(d)) {
        case 1: return true;
        case 2: pc += w_; continue;
        default: return false;
      }
    }
  }

  // 0 reads r14, 1 overwrites it unconditionally without reading, 2 neither, 3 not classified.
  static int lr_use_class(const DecodedInsn& d) {
    const Operand2& o = d.operand2;
    const bool op2_lr = o.is_register && ((o.reg.rm & 15) == 14 || (o.reg.by_register && (o.reg.amount & 15) == 14));
    // A conditional write may leave the old value in place, so it does not count as overwriting
    // r14 and the scan goes on past it.
    const bool writes_lr = (d.rd & 15) == 14 && d.cond == 14;
    switch (d.op) {
      case Op::And: case Op::Eor: case Op::Sub: case Op::Rsb: case Op::Add: case Op::Adc: case Op::Sbc:
      case Op::Rsc: case Op::Orr: case Op::Bic:
        // Reading is tested before writing: ADD lr, lr, #4 does both and must be class 0.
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
        if (d.block.user_bank) return 3;
        if ((d.block.base & 15) == 14) return 0;
        // Loading r14 from memory replaces it without reading it.
        return ((d.block.reg_list >> 14) & 1) && d.cond == 14 ? 1 : 2;
      case Op::Stm:
        if (d.block.user_bank) return 3;
        // Saving r14 is a read. A callee that opens with PUSH {r4, lr} is class 0 at once, so
        // calls to it stay calls.
        return ((d.block.base & 15) == 14 || ((d.block.reg_list >> 14) & 1)) ? 0 : 2;
      case Op::Swp: case Op::Swpb:
        if ((d.rn & 15) == 14 || (d.rm & 15) == 14) return 0;
        return writes_lr ? 1 : 2;
      case Op::Mul: case Op::Mla: case Op::Umull: case Op::Umlal: case Op::Smull: case Op::Smlal:
        // Any mention of r14 counts as a read here, destinations included, which errs towards
        // keeping the call.
        return ((d.rd & 15) == 14 || (d.rn & 15) == 14 || (d.rs & 15) == 14 || (d.rm & 15) == 14) ? 0 : 2;
      case Op::Mrs: return writes_lr ? 1 : 2;
      default: return 3;
    }
  }

  // Null when the call at pc_ may come back.
  const uint32_t* noreturn_target() const {
    for (const auto& n : noreturn_) {
      if (n.first == pc_) return &n.second;
    }
    return nullptr;
  }

  // Overlays: the BX instructions that leave the function through the return
  // address, found by following which registers hold it (r14 at entry, copies
  // by plain MOV) and the register a pop just loaded.
  void scan_return_bx(uint32_t start, uint32_t end) {
    // A bit mask of the registers that hold the return address. The scan is linear and does not
    // follow branches. MOV r3, lr turns 0x4000 into 0x4008, and a later BX r3 is then recorded as
    // a return.
    uint16_t link = 1u << 14;
    DecodedInsn prev{};
    bool have_prev = false;
    for (uint32_t pc = start; pc < end; pc += w_) {
      DecodedInsn d{};
      if (!decode_at(pc, d) || d.undefined) break;
      const unsigned rd = d.rd & 15u, rm = d.rm & 15u;
      if (d.op == Op::Bx) {
        // Covers POP {r0} followed by BX r0. The LDM must be the instruction directly before, with
        // r13 as its written-back base.
        const bool popped = have_prev && prev.op == Op::Ldm && prev.block.load && prev.block.writeback &&
                            prev.block.base == 13 && ((prev.block.reg_list >> rm) & 1);
        if (popped || ((link >> rm) & 1)) return_bx_.push_back(pc);
      }
      const Operand2& o = d.operand2;
      // Worked out before the mask changes, so the source register is judged by what it held ahead
      // of this instruction.
      const bool copy = d.op == Op::Mov && d.cond == 14 && o.is_register && !o.reg.by_register &&
                        o.reg.shift == kShiftLsl && o.reg.amount == 0 && ((link >> (o.reg.rm & 15)) & 1);
      uint16_t written = 0;
      if (is_data_processing(d.op) && !is_compare(d.op)) written = static_cast<uint16_t>(1u << rd);
      switch (d.op) {
        case Op::Ldr: case Op::Ldrb: case Op::Ldrh: case Op::Ldrsb: case Op::Ldrsh: case Op::Swp: case Op::Swpb:
        case Op::Mul: case Op::Mla: case Op::Mrs:
          written = static_cast<uint16_t>(1u << rd);
          break;
        // After a call r14 points back into this function, no longer to the caller.
        case Op::Bl: case Op::BlHi: case Op::BlLo: written = 1u << 14; break;
        case Op::Ldm: if (d.block.load) written = d.block.reg_list; break;
        case Op::Umull: case Op::Umlal: case Op::Smull: case Op::Smlal:
          written = static_cast<uint16_t>(1u << rd | 1u << (d.rn & 15u));
          break;
        default: break;
      }
      // Clears first and then sets, so a copy into a register that already held the address keeps
      // its bit. A conditional write clears the bit as well, since the register can no longer be
      // relied on.
      link = static_cast<uint16_t>(link & ~written);
      if (copy) link = static_cast<uint16_t>(link | 1u << rd);
      prev = d;
      have_prev = true;
    }
  }

  std::string window(const RamWindowSpec& win) {
    // Set first, because decoding, address text and costs all switch on it.
    ram_ = true;
    tick_polls_ = false;
    win_ = &win;
    // Only points into the spec's code, so the spec has to live until the text is complete.
    ram_image_ = CodeImage{win.code.data(), win.code.size(), kRamCanonical};
    fn_.entry = kRamCanonical;
    fn_.end = kRamCanonical + static_cast<uint32_t>(win.code.size());
    fn_.thumb = win.thumb;
    range_start_ = fn_.entry;
    range_end_ = fn_.end;
    out_ = "void " + win.name + "(void) {\n";
    // Read once into a local, so the addresses in this function stay the same if the global
    // changes during a call. It stands before the resume switch so that a resumed window has its
    // base too.
    put("    const uint32_t _ram_base = g_runtime_native_ram_base;");
    resume_switch(fn_.entry, fn_.end);
    put("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);");
    body(fn_.entry, fn_.end);
    out_ += "}\n";
    return out_;
  }

  // Gives the static part only: memory waits, multiplier cycles and refills with a computed target
  // are added by effect() in the generated code.
  std::string cost_text(const DecodedInsn& d) {
    d_ = d;
    pc_ = d.address;
    return render(executed_cost());
  }

 private:
  // Here the caller writes the base four spaces into s itself, and indent_ adds to them. S()
  // supplies the base as well, so the two take differently prepared text.
  void put(const std::string& s) {
    out_.append(static_cast<size_t>(indent_) * 4, ' ');
    out_ += s;
    out_ += '\n';
  }
  // A statement at the current indentation (4 spaces per level, base level 1).
  void S(const std::string& s) {
    out_.append(static_cast<size_t>(indent_ + 1) * 4, ' ');
    out_ += s;
    out_ += '\n';
  }

  void resume_switch(uint32_t entry, uint32_t end) {
    // A function of one instruction has no inner point to resume at. The entry is not listed
    // either: starting from the top covers it.
    if (end - entry <= w_) return;
    put("    if (g_runtime_resume_pc) {");
    // Cleared before the jump, so that the next function entered does not take the same address
    // for its own. An address without a case falls out of the switch into the normal entry.
    put("        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;");
    // With polling tied to the ticks, an L_ label has no poll of its own, so the resumed
    // instruction gets it here.
    if (tick_polls_) put("        TS_INSN(_resume);");
    put("        switch (_resume) {");
    // Each slot after the entry is a possible target, which is why slots inside fast runs keep
    // their labels and their per-instruction form.
    for (uint32_t p = entry + w_; p < end; p += w_) put(format("        case 0x%08Xu: goto L_%08X;", p, p));
    put("        default: break;");
    put("        }\n    }");
  }

  // False means only that the image does not cover the address. An undefined encoding still
  // returns true with d.undefined set, so callers have to test both.
  bool decode_at(uint32_t pc, DecodedInsn& d) const {
    const CodeImage& img = ram_ ? ram_image_ : ctx_.image;
    if (thumb_) {
      uint16_t h = 0;
      if (!img.read16(pc, h)) return false;
      decode_thumb(d, h, pc);
    } else {
      uint32_t word = 0;
      if (!img.read32(pc, word)) return false;
      decode_arm(d, word, pc);
    }
    return true;
  }

  // A straight-line instruction whose effect stays in registers and flags: no bus access,
  // PC write or runtime call (the game-pak prefetch update of a multiply aside).
  bool mergeable(uint32_t pc) {
    DecodedInsn d{};
    if (!decode_at(pc, d) || d.undefined || d.cond == 15) return false;
    // executed_cost() and not_executed_cost() read d_ and pc_, so the instruction under test is
    // put there for a while.
    const DecodedInsn saved = d_;
    const uint32_t saved_pc = pc_;
    d_ = d;
    pc_ = pc;
    bool ok = false;
    if (is_data_processing(d.op)) {
      ok = (d.rd & 15) != 15 || is_compare(d.op);
      if (is_compare(d.op) && d.set_flags && (d.rd & 15) == 15 && !thumb_) ok = false;  // CPSR from SPSR
    } else if (d.op == Op::BlHi) {
      // The high half of a Thumb call only writes r14, with a value known now.
      ok = true;
    } else if (is_multiply(d.op)) {
      const bool is_long = d.op != Op::Mul && d.op != Op::Mla;
      // Multiplies must be unconditional and must not name PC as a destination, the low word of a
      // long product included.
      ok = d.cond == 14 && (d.rd & 15) != 15 && !(is_long && (d.rn & 15) == 15);
    } else if (d.cond == 14) {
      ok = fast_memory(d);
    }
    // fast_run() adds the executed cost without looking at the condition, so a conditional
    // instruction may join a run only if it costs the same when it is skipped.
    if (ok && d.cond != 14) ok = render(executed_cost()) == render(not_executed_cost());
    d_ = saved;
    pc_ = saved_pc;
    return ok;
  }

  // The address of the PC-based immediate transfer m at pc.
  uint32_t pc_relative_address(uint32_t pc, const MemAddressing& m) const {
    // Thumb rounds PC down to a word: at 0x08000102 with offset 8 the base is 0x08000104 and the
    // address 0x0800010C. Post-indexed forms use the base alone.
    const uint32_t pcv = thumb_ ? ((pc + 4) & ~3u) : pc + 8;
    return m.pre_index ? (m.up ? pcv + m.offset_imm : pcv - m.offset_imm) : pcv;
  }

  // A transfer the fast copy makes through the inline bus paths: single loads (but LDRSH)
  // and stores not writing PC, and block transfers of registers below PC, not of the user
  // bank; a constant address must lie where the inline path reaches.
  bool fast_memory(const DecodedInsn& d) const {
    if (d.op == Op::Ldm || d.op == Op::Stm) {
      const BlockTransfer& bt = d.block;
      // PC in the list would end the run, and PC as base is left to the ordinary form.
      return !bt.user_bank && bt.reg_list != 0 && (bt.base & 15) != 15 && !(bt.reg_list & 0x8000);
    }
    const bool load = d.op == Op::Ldr || d.op == Op::Ldrb || d.op == Op::Ldrh || d.op == Op::Ldrsb;
    if (!load && d.op != Op::Str && d.op != Op::Strb && d.op != Op::Strh) return false;
    if (load && (d.rd & 15) == 15) return false;
    const MemAddressing& m = d.mem;
    // With another base register the address is unknown until run time, and fast_check() then
    // decides.
    if ((m.base & 15) != 15) return true;
    if (m.register_offset) return false;
    const uint32_t a = pc_relative_address(d.address, m);
    // Work RAM suits loads and stores, the cartridge loads only. Within the cartridge, offsets
    // overlapping 0xC0 to 0xCB are kept off the inline path: 0xBC passes because 0xBC + 4 is 0xC0,
    // 0xC4 fails and 0xCC passes.
    const uint32_t r = a >> 24;
    if (r == 2 || r == 3) return true;
    const uint32_t off = a & 0x1FFFFFFu;
    return load && r >= 8 && r <= 0xC && (off >= 0xCCu || off + 4 <= 0xC0u);
  }

  // Cycles of the transfer d_ beyond its static cost, at most: each access in work RAM
  // (or at its constant cartridge address), and the prefetch bound. The bus's wait table is
  // the runtime's while a bus is attached.
  void add_mem_bound(Cost& k) const {
    if (d_.op == Op::Ldm || d_.op == Op::Stm) {
      const uint32_t n = static_cast<uint32_t>(std::popcount(d_.block.reg_list));
      k.c += n;
      // Which work RAM is used is not known yet, so the waits of both regions are added: too much,
      // but never too little. Three registers give c + 3 and, for each region, one TS_N32 and two
      // TS_S32.
      for (uint32_t r = 2; r <= 3; ++r) {
        k.terms.push_back(format("TS_N32(%u)", r));
        for (uint32_t i = 1; i < n; ++i) k.terms.push_back(format("TS_S32(%u)", r));
      }
    } else {
      const char* bits = d_.op == Op::Ldr || d_.op == Op::Str ? "32" : "16";
      const MemAddressing& m = d_.mem;
      k.c += 1;
      // A PC-based address is constant, so the one region it lies in is enough.
      if ((m.base & 15) == 15) {
        k.terms.push_back(format("TS_N%s(%u)", bits, pc_relative_address(pc_, m) >> 24));
      } else {
        k.terms.push_back(format("TS_N%s(2)", bits));
        k.terms.push_back(format("TS_N%s(3)", bits));
      }
    }
    // The prefetch adjustment adds at most one sequential fetch at the instruction's own region.
    if (prefetch_region()) k.terms.push_back(format("TS_S16(%u)", pc_ >> 24));
  }

  static bool is_multiply(Op op) {
    return op == Op::Mul || op == Op::Mla || op == Op::Umull || op == Op::Umlal || op == Op::Smull ||
           op == Op::Smlal;
  }

  // Splits [entry, end) into runs of mergeable instructions that are entered only at their
  // first instruction (inner branch targets start a run), each optionally closed by the B
  // after it; runs of one are left out. A run without a branch never takes the last slot.
  void plan_runs(uint32_t entry, uint32_t end) {
    runs_.clear();
    // Other kinds of output get no runs, so in_run() stays false for them.
    if (ram_ || ctx_.mode != CodegenMode::kGeneratedUnit) return;
    // Marks the slots that a B inside the function jumps to. Such a slot may begin a run but not
    // sit inside one, for nothing enters a fast copy in its middle.
    std::vector<bool> target((end - entry) / w_ + 1, false);
    for (uint32_t pc = entry; pc < end; pc += w_) {
      DecodedInsn d{};
      if (!decode_at(pc, d) || d.undefined || d.op != Op::B) continue;
      const uint32_t t = d.target;
      if (t >= entry && t < end && (t - entry) % w_ == 0) target[(t - entry) / w_] = true;
    }
    uint32_t start = entry, count = 0;
    auto close = [&](bool branch) {
      // Three mergeable Thumb instructions from 0x100 and a B at 0x106 give the run 0x100 to 0x108
      // with branch set. One instruction closed by a B is enough for a run, one without is not.
      if (count + (branch ? 1 : 0) >= 2) runs_[start] = Run{start + (count + (branch ? 1 : 0)) * w_, branch};
      count = 0;
    };
    for (uint32_t pc = entry; pc < end; pc += w_) {
      const bool is_target = target[(pc - entry) / w_];
      if (!mergeable(pc) || pc + w_ == end) {
        DecodedInsn d{};
        // A B that is itself a branch target cannot close the run before it, since it has to stay
        // a starting point.
        const bool branch = count != 0 && !is_target && decode_at(pc, d) && !d.undefined && d.op == Op::B &&
                            d.cond != 15;
        close(branch);
        continue;
      }
      // The target slot ends the run before it and then opens a new one.
      if (count != 0 && is_target) close(false);
      if (count == 0) start = pc;
      ++count;
    }
    close(false);
  }

  // Extra cycles of the multiply d_ beyond its static cost, at most: the multiplier's four
  // bytes, and under the game-pak prefetch buffer less than one sequential fetch.
  void add_mul_bound(Cost& k) const {
    // These extras must agree with the ones multiply() passes to runtime_mul_cycles(), or the
    // bound could fall short of the true count. MLA gives at most 4 + 1.
    uint32_t extra = 0;
    switch (d_.op) {
      case Op::Mla: case Op::Umull: case Op::Smull: extra = 1; break;
      case Op::Umlal: case Op::Smlal: extra = 2; break;
      default: break;
    }
    k.c += 4 + extra;
    if (prefetch_region()) k.terms.push_back(format("TS_S16(%u)", pc_ >> 24));
  }

  // Flags (NZCV as bits 3-0) the instruction d reads, and those it always writes.
  static uint32_t flags_read(const DecodedInsn& d) {
    // N, Z, C and V are bits 8, 4, 2 and 1. A conditional instruction counts as reading all four:
    // it tests some, and when it is skipped the old ones live on.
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
        // An immediate that leaves the carry unchanged passes the old C through, which makes it a
        // read.
        if (logical_s && o.imm_carry == kCarryUnchanged) r |= 0x2u;
      } else if (!plain || (!o.reg.by_register && o.reg.shift == kShiftRor && o.reg.amount == 0)) {
        r |= 0x2u;
      } else if (logical_s && (o.reg.by_register || (o.reg.shift == kShiftLsl && o.reg.amount == 0))) {
        r |= 0x2u;
      }
    }
    return r;
  }
  static uint32_t flags_written(const DecodedInsn& d) {
    // Only certain writes count. A conditional one may not happen, so it cannot make an earlier
    // write dead.
    if (d.cond != 14 || !d.set_flags) return 0;
    // Logical operations leave V, hence 0xE and not 0xF. Multiplies set N and Z only.
    if (is_data_processing(d.op)) return is_logical(d.op) ? 0xEu : 0xFu;
    if (is_multiply(d.op)) return 0xCu;
    return 0;
  }

  // Marks the instructions of the fast run [start, stop) whose flags are written again
  // before anything reads them. Every flag is live where the run leaves and before each
  // transfer, which may leave the fast copy.
  void plan_dead_flags(uint32_t start, uint32_t stop) {
    // Walks backwards with the set of flags still needed. In ADDS, MOVS #0, CMP, the CMP brings
    // the set to 0, so the flags of the MOVS are dead. Its immediate leaves C unchanged, though,
    // which puts 0x2 back, and the ADDS keeps its flags.
    dead_flags_.assign((stop - start) / w_, false);
    uint32_t live = 0xF;
    for (uint32_t pc = stop; pc > start;) {
      pc -= w_;
      DecodedInsn d{};
      decode_at(pc, d);
      const uint32_t written = flags_written(d);
      if (written != 0 && (written & live) == 0 && !is_compare(d.op)) dead_flags_[(pc - start) / w_] = true;
      live = (live & ~written) | flags_read(d);
      // fast_check() can leave the copy just before a transfer, and the per-instruction code must
      // then find each flag in place.
      if (!is_data_processing(d.op) && !is_multiply(d.op) && d.op != Op::BlHi && d.op != Op::B) live = 0xF;
    }
  }

  // Upper bound of the cycles of the run [start, stop): the static costs (a branch taken)
  // plus the bounds of multiplies and transfers, equal terms counted together.
  std::string run_bound(uint32_t start, uint32_t stop) {
    const DecodedInsn saved = d_;
    const uint32_t saved_pc = pc_;
    uint32_t c = 0;
    // A map, so equal terms are merged and the text comes out in the same order for each call on
    // the same run.
    std::map<std::string, uint32_t> terms;
    for (uint32_t pc = start; pc < stop; pc += w_) {
      DecodedInsn d{};
      decode_at(pc, d);
      d_ = d;
      pc_ = pc;
      // The closing branch is counted as taken, with its refill included.
      Cost k = executed_cost();
      if (is_multiply(d.op)) {
        add_mul_bound(k);
      } else if (!is_data_processing(d.op) && d.op != Op::BlHi && d.op != Op::B) {
        add_mem_bound(k);
      }
      c += k.c;
      for (const std::string& t : k.terms) ++terms[t];
    }
    d_ = saved;
    pc_ = saved_pc;
    std::string out = format("%uu", c);
    // Two instructions of cost 1 at a cartridge address give "2u + 2u * TS_S16(8)".
    for (const auto& [t, n] : terms) out += n == 1 ? " + " + t : format(" + %uu * ", n) + t;
    return out;
  }

  void body(uint32_t entry, uint32_t end) {
    bool leaves = false;
    // Only the answer of the last slot matters: if control can run off it, the code below has to
    // hand over to the address after the range.
    for (uint32_t pc = entry; pc < end; pc += w_) leaves = slot(pc);
    if (!leaves) {
      put(format("    /* fall-through to 0x%08X */", end));
      if (ram_) {
        put(format("    g_cpu.R[15] = %s;", A(end).c_str()));
        put(format("    TESSEL_TAIL_DISPATCH(%s);", A(end).c_str()));
      } else {
        put(format("    g_cpu.R[15] = 0x%08Xu;", end));
        if (known(end, thumb_)) {
          // As a branch to a known entry: the function itself, which polls at its entry.
          put(format("    TESSEL_TAIL_CALL(%s);", function_name(end, thumb_).c_str()));
        } else {
          put(format("    TESSEL_TAIL_DISPATCH(0x%08Xu);", end));
        }
      }
    }
  }

  // Guest address expression of a canonical address.
  std::string A(uint32_t canonical) const {
    // Offset 0x10 in a window prints as (_ram_base + 0x10u), elsewhere the address is a plain
    // constant.
    if (!ram_) return hex(canonical);
    const uint32_t off = canonical - kRamCanonical;
    return off == 0 ? std::string("_ram_base") : format("(_ram_base + 0x%Xu)", off);
  }
  // PC-relative base with bits 1-0 cleared.
  std::string A_word(uint32_t canonical) const {
    // In a window the rounding must wait for run time, because the offset alone does not tell how
    // _ram_base is aligned.
    if (!ram_) return hex(canonical & ~3u);
    return format("((_ram_base + 0x%Xu) & ~3u)", canonical - kRamCanonical);
  }

  // Tells whether the current instruction is fetched from the cartridge, regions 8 to 13. Windows
  // run from RAM and so are out.
  bool prefetch_region() const {
    if (ram_) return false;
    const uint32_t r = pc_ >> 24;
    return r >= 8 && r <= 13;
  }

  // Fetch wait of one access at address (static) in a state.
  void add_wait_at(Cost& k, uint32_t address, bool thumb, bool seq) const {
    if (address > 0x0FFFFFFFu) return;
    const uint32_t r = address >> 24;
    // Work RAM region 2 and regions 8 to 14 take their waits from a table at run time. A 32-bit
    // fetch from region 5 or 6 costs one cycle more, as those memories are 16 bits wide. The other
    // regions add nothing.
    if (r == 2 || (r >= 8 && r <= 14)) {
      k.terms.push_back(format("TS_%c%s(%u)", seq ? 'S' : 'N', thumb ? "16" : "32", r));
    } else if (!thumb && (r == 5 || r == 6)) {
      k.c += 1;
    }
  }
  // The next code fetch after the current instruction.
  void add_fetch_wait(Cost& k, bool seq) const {
    // The region a window runs in is known only from _ram_base, so the table index is computed in
    // the generated code.
    if (ram_) {
      k.terms.push_back(format("(uint32_t)g_runtime_waits.%c%s[(_ram_base >> 24) & 15u]", seq ? 's' : 'n',
                               thumb_ ? "16" : "32"));
    } else {
      add_wait_at(k, pc_, thumb_, seq);
    }
  }
  void add_static_refill(Cost& k, uint32_t target, bool thumb) const {
    // Refilling the pipeline takes one nonsequential and one sequential fetch at the target. In a
    // window the runtime works this out from the final address.
    if (ram_) {
      k.terms.push_back(format("runtime_refill_cycles(%s, %uu)", A(target).c_str(), thumb ? 1u : 0u));
      return;
    }
    add_wait_at(k, target, thumb, false);
    add_wait_at(k, target, thumb, true);
  }

  Cost not_executed_cost() const {
    // A skipped instruction still takes one cycle and its sequential fetch.
    Cost k;
    k.c = 1;
    add_fetch_wait(k, true);
    return k;
  }

  Cost executed_cost() const {
    const DecodedInsn& d = d_;
    Cost k;
    k.c = op_timing_class(d.op);
    // A shift amount held in a register takes one cycle more.
    if (is_data_processing(d.op) && d.operand2.is_register && d.operand2.reg.by_register) k.c += 1;
    if (count_writes_pc(d)) k.c += 2;
    add_fetch_wait(k, !op_fetch_nonsequential(d.op));
    // Only these two have a target known here. For the other jumps effect() adds the refill to
    // _cyc at run time, so counting it here too would charge it twice.
    if (d.op == Op::B || d.op == Op::Bl) add_static_refill(k, d.target, thumb_);
    return k;
  }

  // Each instruction's locals live in its own block: no suffix needed.
  std::string sfx() const { return std::string(); }
  std::string T(const char* base) const { return std::string(base) + sfx(); }
  std::string cyc() const { return T("_cyc"); }

  // Register operand; pc_read is the value PC reads as.
  std::string reg(unsigned n, uint32_t pc_read) const {
    // PC reads ahead of the running instruction, so it is printed as a constant of the caller's
    // choosing and not taken from g_cpu.R[15].
    n &= 15;
    if (n == 15) return A(pc_read);
    return format("g_cpu.R[%u]", n);
  }

  bool bx_is_return() const {
    // Answering true merely adds a runtime_call_should_return() test in front of the dispatch, so
    // windows can afford it for each BX.
    if (ram_) return true;
    if (scoped_ && std::find(return_bx_.begin(), return_bx_.end(), pc_) != return_bx_.end()) return true;
    if (d_.rm == 14) return true;
    if (!thumb_ || d_.rm == 15) return false;
    // POP {.., Rm} right before: the saved return address reloaded.
    DecodedInsn prev{};
    if (pc_ < 2 || !decode_at(pc_ - 2, prev)) return false;
    // A list that loads PC as well has already left the function, so it does not count as the pop
    // before a BX.
    return prev.op == Op::Ldm && prev.block.base == 13 && prev.block.load && !(prev.block.reg_list & 0x8000) &&
           ((prev.block.reg_list >> d_.rm) & 1);
  }

  // One instruction slot; true when it always leaves the function.
  bool slot(uint32_t pc) {
    pc_ = pc;
    indent_ = 0;
    DecodedInsn d{};
    const bool ok = decode_at(pc, d);
    d_ = d;
    if (ok && ctx_.annotate) {
      std::string text = disassemble(d);
      for (size_t i; (i = text.find("*/")) != std::string::npos;) text.replace(i, 2, "* /");
      put(format("    /* %08X  %s */", pc, text.c_str()));
    }
    // The label opens a block, so each slot can reuse the same local names and gotos do not jump
    // into their scope.
    put(format("L_%08X: {", pc));
    in_run_ = in_run(pc);
    // The fast copy goes first in the first slot of its run. When its test fails, control falls
    // into the ordinary form right after it.
    if (in_run_ && pc == run_start_) fast_run();
    const bool leaves = slot_body(ok, d);
    in_run_ = false;
    put("    }");
    return leaves;
  }

  bool in_run(uint32_t pc) {
    // Finds the last run starting at or before pc, and also loads run_start_, run_end_ and
    // run_branch_ for the code that follows. On false those fields keep the values of an earlier
    // run. With a run 0x100 to 0x108, 0x104 is inside and 0x108 is not.
    auto it = runs_.upper_bound(pc);
    if (it == runs_.begin()) return false;
    --it;
    if (pc >= it->second.end) return false;
    run_start_ = it->first;
    run_end_ = it->second.end;
    run_branch_ = it->second.branch;
    return true;
  }

  // The fast copy of the run at run_start_, ahead of its per-instruction form: taken when
  // no poll, trace or device event can fall inside it (runtime_run_fast of its bound), it
  // holds the run's effects with nothing between them, so values stay in host registers,
  // leaves out flags a later instruction writes before anything reads them, sums the
  // cycles and ticks once where the run leaves.
  void fast_run() {
    const DecodedInsn saved = d_;
    const uint32_t saved_pc = pc_;
    // Leaves out the closing branch, which needs its own exit code.
    const uint32_t stop = run_branch_ ? run_end_ - w_ : run_end_;
    run_bound_text_ = run_bound(run_start_, run_end_);
    plan_dead_flags(run_start_, run_end_);
    put("    if (runtime_run_fast(" + run_bound_text_ + ")) {");
    if (entry_fast_ && run_start_ == fn_.entry) put(format("        E_%08X: ;", run_start_));
    indent_ = 1;
    if (run_branch_) {
      DecodedInsn b{};
      decode_at(stop, b);
      // inner_target() compares against pc_, so it has to name the branch before the test.
      pc_ = stop;
      if (b.target == run_start_ && inner_target(b.target)) S(format("F_%08X: ;", run_start_));
    }
    // Stands after the F_ label, so each pass of a run that loops on itself starts its cycle sum
    // at zero.
    S("uint32_t _rc = 0u;");
    last_read_ = 0;
    for (uint32_t pc = run_start_; pc < stop; pc += w_) {
      DecodedInsn d{};
      decode_at(pc, d);
      d_ = d;
      pc_ = pc;
      S("{");
      indent_ = 2;
      S(format("uint32_t %s = %s;", cyc().c_str(), render(executed_cost()).c_str()));
      if (d.cond != 14) {
        S(format("if (arm_cond_passes(0x%Xu)) {", d.cond));
        indent_ = 3;
      }
      // fast_ makes the effect code use checked host pointers and drop write traces. It must be
      // off again before the ordinary slot is lowered.
      fast_ = true;
      skip_flags_ = dead_flags_[(pc - run_start_) / w_];
      effect();
      skip_flags_ = false;
      fast_ = false;
      if (d.cond != 14) {
        indent_ = 2;
        S("}");
      }
      // Added after the effect, so a transfer that leaves the copy early reports the cycles of the
      // finished instructions and not its own.
      S(format("_rc += %s;", cyc().c_str()));
      indent_ = 1;
      S("}");
    }
    // Placed ahead of the branch so that both of its outcomes have the bus state set.
    read_state();
    if (run_branch_) {
      DecodedInsn d{};
      decode_at(stop, d);
      d_ = d;
      pc_ = stop;
      if (d.cond != 14) {
        S(format("if (arm_cond_passes(0x%Xu)) {", d.cond));
        indent_ = 2;
      }
      S(format("_rc += %s;", render(executed_cost()).c_str()));
      fast_branch_exit(d.target);
      if (d.cond != 14) {
        indent_ = 1;
        S("}");
        // Reached only when the condition fails, because fast_branch_exit() has left the copy on
        // the other path.
        S(format("_rc += %s;", render(not_executed_cost()).c_str()));
        fast_leave(run_end_);
      }
    } else {
      fast_leave(run_end_);
    }
    indent_ = 0;
    put("    }");
    // The way out when the first instruction's check fails. Jumping to its L_ label instead would
    // run the same fast test again and could loop without end.
    if (fast_bails_) put(format("    S_%08X: ;", run_start_));
    fast_bails_ = false;
    d_ = saved;
    pc_ = saved_pc;
  }

  // The taken branch d_ at the end of a fast run (the trace is off there).
  void fast_branch_exit(uint32_t t) {
    S(format("g_cpu.R[15] = %s;", A(t).c_str()));
    if (t == run_start_ && inner_target(t)) {
      // Back to the run's own start: only the event countdown can have moved.
      if (idle_candidate(t)) {
        // The bound is joined with + here, as it may be too long for the buffer in format().
        S(format("TS_RUN_AGAIN_IDLE(_rc, %s, ", A(t).c_str()) + run_bound_text_ + format(", F_%08X, L_%08X);", t, t));
      } else {
        S("TS_RUN_AGAIN(_rc, " + run_bound_text_ + format(", F_%08X, L_%08X);", t, t));
      }
      return;
    }
    if (inner_target(t)) {
      if (idle_candidate(t)) {
        S(format("TS_RUN_IDLE(_rc, %s);", A(t).c_str()));
      } else {
        S("TS_RUN_END(_rc);");
      }
      S(format("goto L_%08X;", t));
      return;
    }
    S("TS_RUN_LEAVE(_rc);");
    // The tick has to come before the tail call, since nothing after the call belongs to this
    // function.
    if (known(t, thumb_)) {
      S(format("TESSEL_TAIL_CALL(%s);", function_name(t, thumb_).c_str()));
    } else {
      S(format("TESSEL_TAIL_DISPATCH(%s);", A(t).c_str()));
    }
  }

  // A fast run continuing at next: the slot there, or the function's fall-through.
  void fast_leave(uint32_t next) {
    S(format("g_cpu.R[15] = %s;", A(next).c_str()));
    // A run without a branch cannot end at the range's end, so the code further down serves a run
    // closed by a conditional B in the last slot.
    if (next != range_end_) {
      S("TS_RUN_END(_rc);");
      S(format("goto L_%08X;", next));
      return;
    }
    S("TS_RUN_LEAVE(_rc);");
    if (known(next, thumb_)) {
      S(format("TESSEL_TAIL_CALL(%s);", function_name(next, thumb_).c_str()));
    } else {
      S(format("TESSEL_TAIL_DISPATCH(%s);", A(next).c_str()));
    }
  }

  bool slot_body(bool ok, const DecodedInsn& d) {
    const uint32_t pc = pc_;
    // Live only when the spec lists this offset and the instruction is of a form whose immediate
    // can be read at run time. guard() and operand2() both depend on it, so it is set ahead of
    // them.
    live_ = ram_ && ok && live_immediate_candidate(d) &&
            std::find(win_->live_offsets.begin(), win_->live_offsets.end(), pc - kRamCanonical) !=
                win_->live_offsets.end();
    if (ram_) guard();
    return slot_effect(pc, ok, d);
  }

  // The slot after its label: the frame and the effect of d.
  bool slot_effect(uint32_t pc, bool ok, const DecodedInsn& d) {
    // A word that cannot be read or decoded ends the function here. Reporting it as leaving spares
    // body() a fall-through.
    if (!ok || d.undefined) {
      put(format("    /* undefined encoding at 0x%08X */", pc));
      put(format("    runtime_unimplemented_op(\"undefined\", %s);", A(pc).c_str()));
      put("    return;");
      return true;
    }
    const uint32_t next = pc + w_;
    // The function's fall-through dispatches, and the entered function polls.
    const char* close = tick_polls_ && next != fn_.end ? (in_run_ ? "TS_RUN_STEP" : "TS_STEP") : "TS_NEXT";
    // Condition 15 has no effect at all on this architecture and only costs its fetch.
    if (d.cond == 15) {
      put("    /* cond NV: never executes */");
      if (!tick_polls_) {
        put(format("    g_cpu.R[15] = %s;", A(pc).c_str()));
        put("    if (g_runtime_insn_trace) runtime_insn_fp();");
      }
      put(format("    %s(%s, %s);", close, A(next).c_str(), render(not_executed_cost()).c_str()));
      return false;
    }
    if (!tick_polls_) put(format("    TS_INSN(%s);", A(pc).c_str()));
    const bool conditional = d.cond != 14;
    const bool swi = d.op == Op::Swi;
    if (!conditional) {
      // An SWI is charged only its plain cost here, in the conditional form below too.
      put(format("    uint32_t %s = %s;", cyc().c_str(), render(swi ? not_executed_cost() : executed_cost()).c_str()));
    } else {
      put(format("    uint32_t %s = %s;", cyc().c_str(), render(not_executed_cost()).c_str()));
      put(format("    if (arm_cond_passes(0x%Xu)) {", d.cond));
      indent_ = 1;
      // _cyc starts as the cost of a skipped instruction and is replaced once the condition has
      // passed.
      if (!swi) S(format("%s = %s;", cyc().c_str(), render(executed_cost()).c_str()));
    }
    const bool leaves = effect();
    if (conditional) {
      indent_ = 0;
      put("    }");
    }
    // Nothing after an unconditional exit can be reached. A conditional one still needs the
    // closing tick for the path where it is skipped.
    if (leaves && !conditional) return true;
    if (!conditional && (d.op == Op::Bl || d.op == Op::BlLo) && std::string(close) == "TS_STEP") {
      // The call ticked its cycles before the callee ran: only the poll is left.
      put(format("    TS_CALLED(%s);", A(next).c_str()));
      return false;
    }
    // A conditional call arrives here by both paths: with _cyc at 0 if the call ran and ticked, or
    // with the skipped cost if not.
    put(format("    %s(%s, %s);", close, A(next).c_str(), cyc().c_str()));
    return false;
  }

  // Compares the word now in RAM with the one this code was made from, before anything of the slot
  // is done. On a mismatch R15 is set to the slot and the dispatcher takes over.
  void guard() {
    const uint32_t off = pc_ - kRamCanonical;
    uint32_t expected = 0;
    const uint32_t size = thumb_ ? 2 : 4;
    if (thumb_) {
      uint16_t h = 0;
      ram_image_.read16(pc_, h);
      expected = h;
    } else {
      ram_image_.read32(pc_, expected);
    }
    if (live_) {
      // The mask leaves out the low 12 bits, the immediate field of an ARM data-processing word.
      // 0xE3A00001 and 0xE3A000FF both match, and operand2() reads the real value later.
      put(format("    if (!runtime_native_ram_instruction_matches_masked(_ram_base + %uu, 0x%08Xu, %uu, 0xFFFFF000u)) {",
                 off, expected, size));
    } else {
      put(format("    if (!runtime_native_ram_instruction_matches(_ram_base + %uu, 0x%08Xu, %uu)) {", off, expected, size));
    }
    put(format("        g_cpu.R[15] = _ram_base + %uu;", off));
    put(format("        TESSEL_TAIL_DISPATCH(_ram_base + %uu);", off));
    put("    }");
  }

  bool live_ = false;  // current window slot carries a live immediate

  // The effect of d_; true when it always leaves the function.
  bool effect() {
    const Op op = d_.op;
    if (is_data_processing(op)) return data_processing();
    switch (op) {
      case Op::B: return branch();
      case Op::Bl: return arm_call();
      case Op::Bx: return bx();
      case Op::BlHi:
        // Only half of the call: r14 holds the upper part of the target until the low half adds
        // its offset, even if other code runs between the two.
        S(format("g_cpu.R[14] = %s;", A(d_.target).c_str()));
        return false;
      case Op::BlLo: return thumb_call();
      case Op::Ldr: case Op::Str: case Op::Ldrb: case Op::Strb: case Op::Ldrh: case Op::Strh:
      case Op::Ldrsb: case Op::Ldrsh:
        return single_transfer();
      case Op::Ldm: case Op::Stm: return block_transfer();
      case Op::Swp: case Op::Swpb: swap(); return false;
      case Op::Mul: case Op::Mla: case Op::Umull: case Op::Umlal: case Op::Smull: case Op::Smlal:
        multiply();
        return false;
      case Op::Swi:
        // R15 is moved past the SWI before the transfer, so that it names the instruction to go on
        // with.
        S(format("g_cpu.R[15] = %s;", A(pc_ + w_).c_str()));
        S(format("TESSEL_TAIL_SWI(0x%08Xu);", d_.imm24));
        return true;
      case Op::Mrs:
        // A status read into PC is emitted as nothing.
        if ((d_.rd & 15) != 15) {
          S(format("g_cpu.R[%u] = %s;", d_.rd & 15u, d_.use_spsr ? "runtime_mrs_spsr()" : "runtime_mrs_cpsr()"));
        }
        return false;
      case Op::Msr: {
        const std::string v = d_.operand2.is_register ? reg(d_.operand2.reg.rm, pc_ + 8) : hex(d_.operand2.imm);
        S(format("uint32_t _msrv%s = %s;", sfx().c_str(), v.c_str()));
        S(format("%s(_msrv%s, %uu);", d_.use_spsr ? "runtime_msr_spsr" : "runtime_msr_cpsr", sfx().c_str(),
                 d_.psr_fields));
        return false;
      }
      default:
        S(format("runtime_unimplemented_op(\"%s\", %s);", op_mnemonic(op), A(pc_).c_str()));
        S("return;");
        return true;
    }
  }

  std::string mode_test() const {
    // Modes 0x10 (user) and 0x1F (system) have no SPSR, so an exception return is tried only
    // outside them. The text opens a brace that the caller must close.
    return "if ((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu) {";
  }

  // Immediate shift of variable v; the carry-out goes to *carry when asked.
  static std::string imm_shift(const std::string& v, uint8_t shift, uint32_t n, std::string* carry) {
    // A count of 0 is the special encoding: LSR and ASR then mean 32, with bit 31 as the carry,
    // and LSL leaves value and carry alone. Handling it apart also keeps a shift by 32, undefined
    // in C, out of the output. LSL #4 of 0x10000001 gives 0x10 with carry 1.
    std::string value, c;
    switch (shift) {
      case kShiftLsl:
        if (n == 0) {
          value = v;
          c = "cpsr_c()";
        } else {
          value = format("(%s << %u)", v.c_str(), n);
          c = format("((%s >> %u) & 1u)", v.c_str(), 32 - n);
        }
        break;
      case kShiftLsr:
        if (n == 0) {
          value = "0u";
          c = format("(%s >> 31)", v.c_str());
        } else {
          value = format("(%s >> %u)", v.c_str(), n);
          c = format("((%s >> %u) & 1u)", v.c_str(), n - 1);
        }
        break;
      case kShiftAsr:
        if (n == 0) {
          value = format("(uint32_t)((int32_t)%s >> 31)", v.c_str());
          c = format("(%s >> 31)", v.c_str());
        } else {
          value = format("(uint32_t)((int32_t)%s >> %u)", v.c_str(), n);
          c = format("((%s >> %u) & 1u)", v.c_str(), n - 1);
        }
        break;
      case kShiftRor:
        if (n == 0) {  // never stored (RRX), kept for safety
          value = v;
          c = "cpsr_c()";
        } else {
          value = format("((%s >> %u) | (%s << %u))", v.c_str(), n, v.c_str(), 32 - n);
          c = format("((%s >> %u) & 1u)", v.c_str(), n - 1);
        }
        break;
      default:  // RRX
        value = format("((%s >> 1) | (cpsr_c() << 31))", v.c_str());
        c = format("(%s & 1u)", v.c_str());
        break;
    }
    if (carry) *carry = c;
    return value;
  }

  // Second operand into _op2 (and _sc when need_sc); returns false for an
  // encoding that cannot be lowered.
  void operand2(bool need_sc) {
    const Operand2& o = d_.operand2;
    const std::string op2 = T("_op2"), sc = T("_sc");
    if (!o.is_register) {
      if (ram_ && live_) {
        // The instruction word is read again at run time, so a changed immediate takes effect
        // without new code.
        S(format("uint32_t %s = runtime_native_arm_immediate(%s);", op2.c_str(), A(pc_).c_str()));
      } else {
        S(format("uint32_t %s = %s;", op2.c_str(), hex(o.imm).c_str()));
      }
      if (need_sc) {
        // The carry of an immediate has three states: unchanged, known 1 or known 0.
        const char* c = o.imm_carry == kCarryUnchanged ? "cpsr_c()" : (o.imm_carry ? "1u" : "0u");
        S(format("uint32_t %s = %s;", sc.c_str(), c));
      }
      return;
    }
    const std::string v = T("_v");
    // ARM reads PC as the instruction plus 8, or plus 12 when the shift amount comes from a
    // register. At 0x08000100 the second form gives 0x0800010C. Thumb uses plus 4.
    const uint32_t pc_read = pc_ + (thumb_ ? 4 : 8) + (o.reg.by_register && !thumb_ ? 4 : 0);
    S(format("uint32_t %s = %s;", v.c_str(), reg(o.reg.rm, pc_read).c_str()));
    if (!o.reg.by_register) {
      std::string c;
      S(format("uint32_t %s = %s;", op2.c_str(), imm_shift(v, o.reg.shift, o.reg.amount, &c).c_str()));
      if (need_sc) S(format("uint32_t %s = %s;", sc.c_str(), c.c_str()));
      return;
    }
    const std::string n = T("_n");
    // Only the low byte of the register counts as the shift amount, so 0x100 shifts by nothing.
    S(format("uint32_t %s = %s & 0xFFu;", n.c_str(), reg(o.reg.amount, pc_ + 12).c_str()));
    S(format("uint32_t %s;", op2.c_str()));
    S(format("uint32_t %s;", sc.c_str()));
    const char* V = v.c_str();
    const char* N = n.c_str();
    const char* O = op2.c_str();
    const char* C = sc.c_str();
    // The cases below all begin with "else", so this line has to come first. A zero amount keeps
    // both value and carry.
    S(format("if (%s == 0u) { %s = %s; %s = cpsr_c(); }", N, O, V, C));
    switch (o.reg.shift) {
      case kShiftLsl:
        // Amounts from 32 up are split off because C does not define such shifts, while the guest
        // does: LSL by 32 gives 0 with bit 0 as the carry, and more than 32 gives 0 for both.
        S(format("else if (%s < 32u) { %s = %s << %s; %s = (%s >> (32u - %s)) & 1u; }", N, O, V, N, C, V, N));
        S(format("else if (%s == 32u) { %s = 0u; %s = %s & 1u; }", N, O, C, V));
        S(format("else { %s = 0u; %s = 0u; }", O, C));
        break;
      case kShiftLsr:
        S(format("else if (%s < 32u) { %s = %s >> %s; %s = (%s >> (%s - 1u)) & 1u; }", N, O, V, N, C, V, N));
        S(format("else if (%s == 32u) { %s = 0u; %s = %s >> 31; }", N, O, C, V));
        S(format("else { %s = 0u; %s = 0u; }", O, C));
        break;
      case kShiftAsr:
        S(format("else if (%s < 32u) { %s = (uint32_t)((int32_t)%s >> %s); %s = (%s >> (%s - 1u)) & 1u; }", N, O, V,
                 N, C, V, N));
        // From 32 up the sign fills the whole word and is the carry too.
        S(format("else { %s = (uint32_t)((int32_t)%s >> 31); %s = %s >> 31; }", O, V, C, V));
        break;
      case kShiftRor:
        // A nonzero multiple of 32 leaves the value as it is but still sets C from bit 31. Other
        // amounts count modulo 32, so 33 rotates by 1.
        S(format("else if ((%s & 31u) == 0u) { %s = %s; %s = %s >> 31; }", N, O, V, C, V));
        S(format("else { %s = (%s >> (%s & 31u)) | (%s << (32u - (%s & 31u))); %s = %s >> 31; }", O, V, N, V, N, C,
                 O));
        break;
      default:
        S(format("else { %s = 0u; %s = 0u; }", O, C));
        S(format("runtime_unimplemented_op(\"reg-shift RRX\", %s);", A(pc_).c_str()));
        break;
    }
  }

  bool data_processing() {
    const Op op = d_.op;
    const bool compare = is_compare(op);
    const bool set_flags = d_.set_flags && !skip_flags_;
    // The shifter carry is used by logical operations that set flags, so others skip computing it
    // for immediates and constant shifts.
    const bool need_sc = set_flags && is_logical(op);
    operand2(need_sc);
    const std::string rn = T("_rn"), op2 = T("_op2"), r = T("_r");
    const bool arithmetic = !is_logical(op);
    if (op != Op::Mov && op != Op::Mvn) {
      std::string v;
      if ((d_.rn & 15) != 15) {
        v = format("g_cpu.R[%u]", d_.rn & 15u);
      } else if (thumb_) {
        // ADD with PC and an immediate rounds PC down to a word, the register form does not: at
        // 0x08000102 the operands are 0x08000104 and 0x08000106.
        v = arithmetic && !d_.operand2.is_register ? A_word(pc_ + 4) : A(pc_ + 4);
      } else {
        v = A(pc_ + 8 + (d_.operand2.is_register && d_.operand2.reg.by_register ? 4 : 0));
      }
      // A copy, since the flag helpers further on need the old operand even if the result goes to
      // the same register.
      S(format("uint32_t %s = %s;", rn.c_str(), v.c_str()));
    }
    const char* a = rn.c_str();
    const char* b = op2.c_str();
    std::string e;
    switch (op) {
      case Op::And: case Op::Tst: e = format("%s & %s", a, b); break;
      case Op::Eor: case Op::Teq: e = format("%s ^ %s", a, b); break;
      case Op::Sub: case Op::Cmp: e = format("%s - %s", a, b); break;
      case Op::Rsb: e = format("%s - %s", b, a); break;
      case Op::Add: case Op::Cmn: e = format("%s + %s", a, b); break;
      case Op::Adc: e = format("%s + %s + cpsr_c()", a, b); break;
      // C set means no borrow, so with C clear 5 - 3 gives 1.
      case Op::Sbc: e = format("%s - %s - (1u - cpsr_c())", a, b); break;
      case Op::Rsc: e = format("%s - %s - (1u - cpsr_c())", b, a); break;
      case Op::Orr: e = format("%s | %s", a, b); break;
      case Op::Mov: e = b; break;
      case Op::Bic: e = format("%s & ~%s", a, b); break;
      default: e = format("~%s", b); break;  // Mvn
    }
    S(format("uint32_t %s = %s;", r.c_str(), e.c_str()));
    const char* R = r.c_str();
    const unsigned rd = d_.rd & 15u;
    // A flag-setting write to PC is an exception return in a mode that has an SPSR. Cycles are
    // ticked before the state changes, and the block returns. In user and system mode the ordinary
    // jump below is taken.
    if (d_.set_flags && rd == 15 && !compare && !thumb_) {
      S(mode_test());
      S(format("    %s += runtime_exception_return_refill(%s);", cyc().c_str(), R));
      S(format("    runtime_tick(%s);", cyc().c_str()));
      S(format("    runtime_exception_return(%s);", R));
      S("    return;");
      S("}");
    }
    if (set_flags) {
      switch (op) {
        case Op::Sub: case Op::Cmp: S(format("arm_set_nzcv_sub(%s, %s, %s);", a, b, R)); break;
        case Op::Rsb: S(format("arm_set_nzcv_sub(%s, %s, %s);", b, a, R)); break;
        case Op::Add: case Op::Cmn: S(format("arm_set_nzcv_add(%s, %s, %s);", a, b, R)); break;
        case Op::Adc: S(format("arm_set_nzcv_adc(%s, %s, cpsr_c(), %s);", a, b, R)); break;
        case Op::Sbc: S(format("arm_set_nzcv_sbc(%s, %s, cpsr_c(), %s);", a, b, R)); break;
        case Op::Rsc: S(format("arm_set_nzcv_sbc(%s, %s, cpsr_c(), %s);", b, a, R)); break;
        default: S(format("arm_set_nzc_logic(%s, %s);", R, T("_sc").c_str())); break;
      }
    }
    if (compare) {
      // Comes after the flags are set, so the restored status has the last word.
      if (d_.set_flags && rd == 15 && !thumb_) {
        S(mode_test());
        S("    runtime_restore_cpsr_from_spsr();");
        S("}");
      }
      return false;
    }
    if (rd != 15) {
      S(format("g_cpu.R[%u] = %s;", rd, R));
      return false;
    }
    S(format("g_cpu.R[15] = %s & %s;", R, thumb_ ? "~1u" : "~3u"));
    // The target is known only now, so its refill is added and ticked before control leaves.
    S(format("%s += runtime_refill_cycles(g_cpu.R[15], %uu);", cyc().c_str(), thumb_ ? 1u : 0u));
    S(format("runtime_tick(%s);", cyc().c_str()));
    const ShiftedRegister& s = d_.operand2.reg;
    // A plain MOV pc, lr is the usual return, so a matching pending call is tried first. Other
    // writes to PC go straight to dispatch.
    if (op == Op::Mov && d_.operand2.is_register && !s.by_register && s.rm == 14 && s.shift == kShiftLsl &&
        s.amount == 0) {
      S("if (runtime_call_should_return(g_cpu.R[15])) return;");
    }
    S("TESSEL_TAIL_DISPATCH(g_cpu.R[15]);");
    return true;
  }

  bool inner_target(uint32_t t) const {
    // A target between two slots has no label and must go through dispatch.
    if (t < range_start_ || t >= range_end_ || ((t - range_start_) % w_) != 0) return false;
    if (!ram_ && t == range_start_ && pc_ == range_start_) return false;  // own entry
    return true;
  }

  // The loop [t, pc_] holds no store, call, SWI or status write.
  bool idle_candidate(uint32_t t) const {
    // Only a backward branch, or one to itself, can close a loop. Loads, arithmetic and inner
    // branches are allowed, as in a loop that reads a register and tests a bit.
    if (ram_ || !ctx_.idle_backedges || t > pc_) return false;
    for (uint32_t p = t; p < pc_; p += w_) {
      DecodedInsn d{};
      if (!decode_at(p, d) || d.undefined) return false;
      switch (d.op) {
        case Op::Str: case Op::Strb: case Op::Strh: case Op::Stm: case Op::Swp: case Op::Swpb:
        case Op::Bl: case Op::BlHi: case Op::BlLo: case Op::Swi: case Op::Msr: case Op::Bx:
          return false;
        default:
          if (d.writes_pc && d.op != Op::B) return false;
          break;
      }
    }
    return true;
  }

  bool known(uint32_t t, bool thumb) const {
    // With no known_entry callback, or outside a generated unit, nothing is known and transfers go
    // through dispatch.
    return !ram_ && ctx_.mode == CodegenMode::kGeneratedUnit && ctx_.known_entry && ctx_.known_entry(t, thumb);
  }

  bool branch() {
    const uint32_t t = d_.target;
    S(format("g_cpu.R[15] = %s;", A(t).c_str()));
    if (inner_target(t)) {
      S(format("if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, %s, %s, 0u, 0u);",
               A(pc_).c_str(), A(t).c_str()));
      S(format("runtime_tick(%s);", cyc().c_str()));
      if (idle_candidate(t)) S(format("%s(%s);", tick_polls_ ? "TS_IDLE" : "runtime_idle_backedge", A(t).c_str()));
      // The label jumped to has no poll of its own in this mode, so the jump makes it.
      if (tick_polls_) S("TS_POLL();");
      S(format("goto L_%08X;", t));
      return true;
    }
    S(format("runtime_tick(%s);", cyc().c_str()));
    // A branch at the entry to itself is lowered as a return with R15 naming the entry, not as a
    // goto or a call to the same function.
    if (!ram_ && t == range_start_ && pc_ == range_start_) {
      S("return;");
    } else if (known(t, thumb_)) {
      S(format("TESSEL_TAIL_CALL(%s);", function_name(t, thumb_).c_str()));
    } else {
      S(format("TESSEL_TAIL_DISPATCH(%s);", A(t).c_str()));
    }
    return true;
  }

  void call_check(const std::string& ret) {
    // The callee came back with another PC, so the code after the call is not what runs next. The
    // pending return is withdrawn and this function returns as well, leaving R15 for its own
    // caller to look at.
    S(format("if (g_cpu.R[15] != %s) { runtime_call_cancel_return(%s); return; }", ret.c_str(), ret.c_str()));
  }

  bool arm_call() {
    const uint32_t t = d_.target;
    const std::string ret = A(pc_ + 4);
    S(format("g_cpu.R[14] = %s;", ret.c_str()));
    // branch() sets R15 and ticks on its own, so only r14 is written before it.
    if (scoped_ && noreturn_target() != nullptr) return branch();  // never comes back: a jump
    S(format("g_cpu.R[15] = %s;", A(t).c_str()));
    S(format("runtime_call_push_return(%s);", ret.c_str()));
    // The caller's cycles are ticked before the callee runs, then cleared so that the closing tick
    // does not count them again.
    S(format("runtime_tick(%s);", cyc().c_str()));
    S(format("%s = 0u;", cyc().c_str()));
    if (known(t, false)) {
      S(function_name(t, false) + "();");
    } else {
      S(format("runtime_dispatch(%s);", A(t).c_str()));
    }
    call_check(ret);
    return false;
  }

  bool thumb_call() {
    const std::string t = T("_t");
    const std::string ret = A(pc_ + 2);
    if (const uint32_t* callee = scoped_ ? noreturn_target() : nullptr) {
      // Never comes back: r14 as the pair leaves it, then a jump.
      S(format("g_cpu.R[14] = %s | 1u;", ret.c_str()));
      S(format("g_cpu.R[15] = %s;", A(*callee).c_str()));
      S(format("%s += runtime_refill_cycles(%s, 1u);", cyc().c_str(), A(*callee).c_str()));
      S(format("runtime_tick(%s);", cyc().c_str()));
      S(format("TESSEL_TAIL_DISPATCH(%s);", A(*callee).c_str()));
      return true;
    }
    // Must be read before the next line overwrites r14 with the return address.
    S(format("uint32_t %s = (g_cpu.R[14] + 0x%Xu) & ~1u;", t.c_str(), d_.imm24));
    S(format("g_cpu.R[14] = %s | 1u;", ret.c_str()));
    S(format("g_cpu.R[15] = %s;", t.c_str()));
    // Pushed without bit 0, because call_check() compares it with R15, which carries no state bit.
    S(format("runtime_call_push_return(%s);", ret.c_str()));
    S(format("%s += runtime_refill_cycles(%s, 1u);", cyc().c_str(), t.c_str()));
    S(format("runtime_tick(%s);", cyc().c_str()));
    S(format("%s = 0u;", cyc().c_str()));
    S(format("runtime_dispatch(%s);", t.c_str()));
    call_check(ret);
    return false;
  }

  bool bx() {
    const std::string v = T("_v");
    S(format("uint32_t %s = %s;", v.c_str(), reg(d_.rm, pc_ + (thumb_ ? 4 : 8)).c_str()));
    const char* V = v.c_str();
    S(format("g_cpu.R[15] = %s & ~1u;", V));
    // Bit 0 of the register selects the state, and R15 has it removed. The refill and the final
    // dispatch are both given that bit, so they act on the new state.
    S(format("if (%s & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;", V));
    S(format("%s += runtime_refill_cycles(%s & ~1u, %s & 1u);", cyc().c_str(), V, V));
    S(format("runtime_tick(%s);", cyc().c_str()));
    if (bx_is_return()) S("if (runtime_call_should_return(g_cpu.R[15])) return;");
    S(format("TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(%s);", V));
    return true;
  }

  // A bus read or write of w bytes; in a fast copy through the host address ptr the check
  // before it found.
  std::string read_call(unsigned w, const std::string& ptr, const std::string& addr) {
    if (!fast_) return format("bus_read_u%u(%s)", w * 8, addr.c_str());
    // Remembered for read_state(), so the reads must be generated in the order in which they run.
    last_read_ = pc_;
    return format("runtime_fast_load%u(%s, %s, %s, %uu)", w * 8, ptr.c_str(), addr.c_str(), A(pc_).c_str(),
                  thumb_ ? 1u : 0u);
  }
  std::string write_call(unsigned w, const std::string& ptr, const std::string& addr, const std::string& v) const {
    if (!fast_) return format("bus_write_u%u(%s, %s)", w * 8, addr.c_str(), v.c_str());
    return format("runtime_fast_store%u(%s, %s, %s)", w * 8, ptr.c_str(), addr.c_str(), v.c_str());
  }

  // Fast copy: the host address of the instruction's access, or the run goes on in its
  // per-instruction copy at this instruction (nothing of it done yet).
  void fast_check(const std::string& decl) {
    S(decl);
    S("if (__builtin_expect(_p == 0, 0)) {");
    // Earlier reads of the copy have happened already, so the bus state they leave is set before
    // leaving.
    if (last_read_ != 0) {
      indent_ += 1;
      read_state();
      indent_ -= 1;
    }
    // On the first instruction no cycles are pending, and S_ stands behind the fast test. From
    // later ones the cycles so far are settled and the instruction starts again at its own label.
    if (pc_ == run_start_) {
      S(format("    goto S_%08X;", pc_));
    } else {
      S(format("    g_cpu.R[15] = %s;", A(pc_).c_str()));
      S("    TS_RUN_END(_rc);");
      S(format("    goto L_%08X;", pc_));
    }
    S("}");
    fast_bails_ |= pc_ == run_start_;
  }

  // What the fast copy's last read so far leaves on the bus, set where the copy is left
  // rather than at every read.
  void read_state() {
    if (last_read_ != 0) S(format("runtime_fast_read_state(%s, %uu);", A(last_read_).c_str(), thumb_ ? 1u : 0u));
  }

  void store_trace(const std::string& addr, const std::string& value, unsigned size) {
    if (fast_) return;  // the trace is off in a fast copy
    S(format("if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, %s, %s, %s, %uu);",
             A(pc_).c_str(), addr.c_str(), value.c_str(), size));
  }

  bool single_transfer() {
    const Op op = d_.op;
    const MemAddressing& m = d_.mem;
    const bool load = is_load_single(op);
    const unsigned size = (op == Op::Ldr || op == Op::Str) ? 4 : (op == Op::Ldrb || op == Op::Strb || op == Op::Ldrsb) ? 1 : 2;
    const unsigned rn = m.base & 15u, rd = d_.rd & 15u;
    const std::string b = T("_b"), o = T("_o"), w = T("_w"), a = T("_a"), mc = T("_mc"), v = T("_v");
    // A PC base with an immediate offset folds to a constant address (not in RAM windows).
    bool const_addr = false;
    uint32_t ca = 0;
    std::string base;
    if (rn == 15) {
      // A folded address needs neither base nor offset at run time, and its region can be judged
      // here. In a window the base moves, so the sum stays in the output.
      if (!ram_ && !m.register_offset) {
        ca = pc_relative_address(pc_, m);
        const_addr = true;
      }
      base = thumb_ ? A_word(pc_ + 4) : A(pc_ + 8);
    } else {
      base = format("g_cpu.R[%u]", rn);
    }
    const bool wb = m.writeback && rn != 15;
    if (const_addr) {
      S(format("uint32_t %s = %s;", a.c_str(), hex(ca).c_str()));
    } else {
      S(format("uint32_t %s = %s;", b.c_str(), base.c_str()));
      std::string off;
      if (m.register_offset) {
        const ShiftedRegister& s = m.offset_reg;
        S(format("uint32_t %s = %s;", T("_ov").c_str(), reg(s.rm, pc_ + (thumb_ ? 4 : 8)).c_str()));
        off = imm_shift(T("_ov"), s.shift, s.amount, nullptr);
      } else {
        off = hex(m.offset_imm);
      }
      S(format("uint32_t %s = %s;", o.c_str(), off.c_str()));
      // The indexed address is always computed: pre-indexed forms access it, post-indexed forms
      // only write it back. With r1 = 0x02000000, LDR r0, [r1], #4 reads 0x02000000 and leaves
      // 0x02000004.
      S(format("uint32_t %s = %s %c %s;", w.c_str(), b.c_str(), m.up ? '+' : '-', o.c_str()));
      S(format("uint32_t %s = %s;", a.c_str(), m.pre_index ? w.c_str() : b.c_str()));
    }
    const char* Aa = a.c_str();
    if (fast_) {
      // The access address as the bus sees it; anything but the inline path leaves the fast copy.
      std::string at;
      if (const_addr) {
        // Words and halfwords are accessed at the address rounded down. Unaligned loads are turned
        // afterwards.
        at = hex(size == 4 ? ca & ~3u : size == 2 ? ca & ~1u : ca);
      } else {
        at = size == 4 ? format("%s & ~3u", Aa) : size == 2 ? format("%s & ~1u", Aa) : a;
      }
      fast_check(format("%s _p = %s(%s, %uu);", load ? "const uint8_t*" : "uint8_t*",
                        load ? "runtime_fast_read_at" : "runtime_fast_ram", at.c_str(), size));
    }
    S(format("uint32_t %s = runtime_mem_cycles(%s, %uu, 0u);", mc.c_str(), Aa, size));
    S(format("%s += %s;", cyc().c_str(), mc.c_str()));
    // Data taken from the cartridge keeps that bus busy, so a constant address there gets no
    // prefetch adjustment. Other addresses are passed on for the runtime to judge.
    if (prefetch_region() && !(const_addr && ca >= 0x08000000u)) {
      S(format("%s += runtime_prefetch_adjust(%s%s, %s, %s, %uu);", cyc().c_str(), mc.c_str(), load ? " + 1u" : "", Aa,
               A(pc_).c_str(), thumb_ ? 1u : 0u));
    }
    if (load) {
      const char* V = v.c_str();
      switch (op) {
        case Op::Ldr:
          if (const_addr) {
            // An unaligned word load rotates the aligned word: at offset 1, 0x44332211 becomes
            // 0x11443322. Rotation 0 is kept apart because it would shift by 32.
            const uint32_t rot = (ca & 3u) * 8u;
            if (rot == 0) {
              S(format("uint32_t %s = %s;", V, read_call(4, "_p", hex(ca)).c_str()));
            } else {
              S(format("uint32_t %s = %s;", V, read_call(4, "_p", hex(ca & ~3u)).c_str()));
              S(format("%s = (%s >> %u) | (%s << %u);", V, V, rot, V, 32 - rot));
            }
          } else {
            S(format("uint32_t %s = %s;", V, read_call(4, "_p", format("%s & ~3u", Aa)).c_str()));
            S(format("if (%s & 3u) %s = (%s >> ((%s & 3u) * 8u)) | (%s << (32u - (%s & 3u) * 8u));", Aa, V, V, Aa, V, Aa));
          }
          break;
        case Op::Ldrb: S(format("uint32_t %s = %s;", V, read_call(1, "_p", a).c_str())); break;
        case Op::Ldrh:
          S(format("uint32_t %s = %s;", V, read_call(2, "_p", format("%s & ~1u", Aa)).c_str()));
          // An odd halfword address rotates by 8 in a 32-bit register: 0x2211 becomes 0x11000022.
          S(format("if (%s & 1u) %s = (%s >> 8) | (%s << 24);", Aa, V, V, V));
          break;
        case Op::Ldrsb:
          S(format("uint32_t %s = (uint32_t)(int32_t)(int8_t)%s;", V, read_call(1, "_p", a).c_str()));
          break;
        default:  // Ldrsh
          // At an odd address the signed halfword load becomes a signed byte load. There is no
          // fast form of it, which is why fast_memory() turns LDRSH away.
          S(format("uint32_t %s = (%s & 1u) ? (uint32_t)(int32_t)(int8_t)bus_read_u8(%s) : "
                   "(uint32_t)(int32_t)(int16_t)bus_read_u16(%s);",
                   V, Aa, Aa, Aa));
          break;
      }
      // Done ahead of the destination write and left out when both name the same register, so the
      // loaded value wins.
      if (wb && rn != rd) S(format("g_cpu.R[%u] = %s;", rn, w.c_str()));
      if (rd != 15) {
        S(format("g_cpu.R[%u] = %s;", rd, V));
        return false;
      }
      // ARM code fetches from a word-aligned PC; no state change on loads.
      S(format("g_cpu.R[15] = %s & %s;", V, thumb_ ? "~1u" : "~3u"));
      S(format("%s += runtime_refill_cycles(g_cpu.R[15], %uu);", cyc().c_str(), thumb_ ? 1u : 0u));
      S(format("runtime_tick(%s);", cyc().c_str()));
      S("TESSEL_TAIL_DISPATCH(g_cpu.R[15]);");
      return true;
    }
    const std::string sv = T("_sv");
    // Taken before write-back, so storing the base register stores its old value. PC is stored as
    // the instruction plus 12.
    S(format("uint32_t %s = %s;", sv.c_str(), rd == 15 ? A(pc_ + 12).c_str() : format("g_cpu.R[%u]", rd).c_str()));
    const char* SV = sv.c_str();
    switch (op) {
      case Op::Str:
        store_trace(format("%s & ~3u", Aa), SV, 4);
        S(write_call(4, "_p", format("%s & ~3u", Aa), SV) + ";");
        break;
      case Op::Strb:
        store_trace(Aa, format("(uint32_t)(%s & 0xFFu)", SV), 1);
        S(write_call(1, "_p", a, format("(uint8_t)(%s & 0xFFu)", SV)) + ";");
        break;
      default:
        store_trace(format("%s & ~1u", Aa), format("(uint32_t)(%s & 0xFFFFu)", SV), 2);
        S(write_call(2, "_p", format("%s & ~1u", Aa), format("(uint16_t)(%s & 0xFFFFu)", SV)) + ";");
        break;
    }
    if (wb) S(format("g_cpu.R[%u] = %s;", rn, w.c_str()));
    return false;
  }

  bool block_transfer() {
    const BlockTransfer& bt = d_.block;
    const bool load = d_.op == Op::Ldm;
    const unsigned rn = bt.base & 15u;
    const uint16_t list = bt.reg_list;
    const std::string b = T("_b"), f = T("_f"), mc = T("_mc"), p = T("_p");
    const char* B = b.c_str();
    S(format("uint32_t %s = %s;", B, reg(rn, pc_ + (thumb_ ? 4 : 8)).c_str()));
    // An empty list transfers one register but moves the base as if there were 16, by 0x40.
    const uint32_t k = list == 0 ? 16u : static_cast<uint32_t>(std::popcount(list));
    // Offsets of the first transfer address and of the final base.
    int64_t start, final_off;
    // The lowest register goes to the lowest address in all four modes, so the descending ones
    // start at the far end. STMDB sp! with r4, r5 and lr gives a final offset of -12 and accesses
    // at -12, -8 and -4.
    if (bt.up) {
      start = bt.pre_index ? 4 : 0;
      final_off = 4 * int64_t{k};
    } else {
      final_off = -4 * int64_t{k};
      start = bt.pre_index ? final_off : final_off + 4;
    }
    auto at = [&](int64_t off) {
      if (off == 0) return b;
      return off > 0 ? format("%s + 0x%Xu", B, static_cast<uint32_t>(off))
                     : format("%s - 0x%Xu", B, static_cast<uint32_t>(-off));
    };
    S(format("uint32_t %s = %s;", f.c_str(), at(final_off).c_str()));
    // One check covers the whole block, so it is either done through the host pointer in full or
    // not started.
    if (fast_) fast_check(format("uint8_t* _p = runtime_fast_ram((%s) & ~3u, %uu);", at(start).c_str(), 4 * k));
    S(format("uint32_t %s = 0u;", mc.c_str()));
    const bool has_pc = list == 0 || (list & 0x8000);
    // With PC in a load list the same bit asks for an exception return instead of the user
    // registers.
    const bool user = bt.user_bank && !(load && has_pc);
    const unsigned lowest = list == 0 ? 15u : static_cast<unsigned>(std::countr_zero(list));
    const uint16_t effective = list == 0 ? 0x8000 : list;
    bool first = true;
    int64_t off = start;
    for (unsigned i = 0; i < 16; ++i) {
      if (!((effective >> i) & 1)) continue;
      const std::string addr = "(" + at(off) + ") & ~3u";
      // The first access is nonsequential, those after it sequential.
      S(format("%s += runtime_mem_cycles(%s, 4u, %uu);", mc.c_str(), addr.c_str(), first ? 0u : 1u));
      first = false;
      const std::string ptr = format("_p + %u", static_cast<unsigned>(off - start));
      if (load) {
        // PC waits in a local until base and cycles are settled. The local shares its name with
        // the host pointer of a fast copy, but fast_memory() refuses lists with PC, so the two do
        // not meet.
        if (i == 15) {
          S(format("uint32_t %s = bus_read_u32(%s);", p.c_str(), addr.c_str()));
        } else if (user) {
          S(format("runtime_write_user_reg(%uu, bus_read_u32(%s));", i, addr.c_str()));
        } else {
          // The addresses come from the copy of the base, so loading the base register halfway
          // does no harm.
          S(format("g_cpu.R[%u] = %s;", i, read_call(4, ptr, addr).c_str()));
        }
      } else {
        std::string value;
        if (i == 15) {
          value = A(pc_ + (thumb_ ? 6 : 12));
        } else if (i == rn && bt.writeback && i != lowest) {
          value = f;
        } else if (user) {
          value = format("runtime_read_user_reg(%uu)", i);
        } else {
          value = format("g_cpu.R[%u]", i);
        }
        const std::string sv = format("_s%u%s", i, sfx().c_str());
        S(format("uint32_t %s = %s;", sv.c_str(), value.c_str()));
        store_trace(addr, sv, 4);
        S(write_call(4, ptr, addr, sv) + ";");
      }
      off += 4;
    }
    S(format("%s += %s;", cyc().c_str(), mc.c_str()));
    if (prefetch_region()) {
      S(format("%s += runtime_prefetch_adjust(%s%s, %s, %s, %uu);", cyc().c_str(), mc.c_str(), load ? " + 1u" : "",
               at(start).c_str(), A(pc_).c_str(), thumb_ ? 1u : 0u));
    }
    const bool base_in_list = list != 0 && ((list >> rn) & 1);
    // In a load the value read for the base takes precedence over write-back.
    if (bt.writeback && !(load && base_in_list)) S(format("g_cpu.R[%u] = %s;", rn, f.c_str()));
    if (!load || !has_pc) return false;
    const char* P = p.c_str();
    // LDM with PC and the user-bank bit restores the saved status in a mode that has one.
    // Otherwise the plain jump below follows.
    if (bt.user_bank) {
      S(mode_test());
      S(format("    %s += runtime_exception_return_refill(%s & ~1u);", cyc().c_str(), P));
      S(format("    runtime_tick(%s);", cyc().c_str()));
      S(format("    runtime_exception_return(%s & ~1u);", P));
      S("    return;");
      S("}");
    }
    S(format("g_cpu.R[15] = %s & ~1u;", P));
    S(format("%s += runtime_refill_cycles(g_cpu.R[15], %uu);", cyc().c_str(), thumb_ ? 1u : 0u));
    S(format("runtime_tick(%s);", cyc().c_str()));
    // A pop into PC is a usual way to return, so a matching pending call is tried before dispatch.
    if (rn == 13 && list != 0) S("if (runtime_call_should_return(g_cpu.R[15])) return;");
    S("TESSEL_TAIL_DISPATCH(g_cpu.R[15]);");
    return true;
  }

  void swap() {
    const bool word = d_.op == Op::Swp;
    const std::string a = T("_a"), mc = T("_mc"), old = T("_old"), src = T("_src");
    const char* Aa = a.c_str();
    S(format("uint32_t %s = %s;", Aa, reg(d_.rn, pc_ + 8).c_str()));
    // Copied before memory or registers change, so the source and destination may be the same
    // register.
    S(format("uint32_t %s = %s;", src.c_str(), reg(d_.rm, pc_ + 8).c_str()));
    if (word) {
      S(format("uint32_t %s = runtime_mem_cycles(%s & ~3u, 4u, 0u);", mc.c_str(), Aa));
    } else {
      S(format("uint32_t %s = runtime_mem_cycles(%s, 1u, 0u);", mc.c_str(), Aa));
    }
    // The read and the write are each charged as a nonsequential access.
    S(format("%s += 2u * %s;", cyc().c_str(), mc.c_str()));
    if (prefetch_region()) {
      // The read and the write each give the prefetch buffer time.
      S(format("%s += runtime_prefetch_adjust(%s + 1u, %s, %s, %uu);", cyc().c_str(), mc.c_str(), Aa, A(pc_).c_str(),
               thumb_ ? 1u : 0u));
      S(format("%s += runtime_prefetch_adjust(%s, %s, %s, %uu);", cyc().c_str(), mc.c_str(), Aa, A(pc_).c_str(),
               thumb_ ? 1u : 0u));
    }
    const char* O = old.c_str();
    if (word) {
      S(format("uint32_t %s = bus_read_u32(%s & ~3u);", O, Aa));
      // An unaligned SWP rotates the value read as LDR does, while the write goes to the aligned
      // address unrotated.
      S(format("if (%s & 3u) %s = (%s >> ((%s & 3u) * 8u)) | (%s << (32u - (%s & 3u) * 8u));", Aa, O, O, Aa, O, Aa));
      store_trace(format("%s & ~3u", Aa), src, 4);
      S(format("bus_write_u32(%s & ~3u, %s);", Aa, src.c_str()));
    } else {
      S(format("uint32_t %s = bus_read_u8(%s);", O, Aa));
      store_trace(Aa, format("(uint32_t)(%s & 0xFFu)", src.c_str()), 1);
      S(format("bus_write_u8(%s, (uint8_t)(%s & 0xFFu));", Aa, src.c_str()));
    }
    if ((d_.rd & 15) != 15) S(format("g_cpu.R[%u] = %s;", d_.rd & 15u, O));
  }

  void multiply() {
    const Op op = d_.op;
    const std::string mw = T("_mw");
    const uint32_t pcr = pc_ + (thumb_ ? 4 : 8);
    // The extra cycles are for the accumulate and the long forms. add_mul_bound() has to allow for
    // the same numbers.
    unsigned is_signed = 1, extra = 0;
    switch (op) {
      case Op::Mla: extra = 1; break;
      case Op::Umull: is_signed = 0; extra = 1; break;
      case Op::Umlal: is_signed = 0; extra = 2; break;
      case Op::Smull: extra = 1; break;
      case Op::Smlal: extra = 2; break;
      default: break;
    }
    // Thumb MUL Rd, Rs times its multiplier from the old Rd.
    const unsigned timing_reg = thumb_ && op == Op::Mul ? d_.rm : d_.rs;
    const std::string rm = T("_m"), rs = T("_s");
    S(format("uint32_t %s = %s;", rm.c_str(), reg(d_.rm, pcr).c_str()));
    S(format("uint32_t %s = %s;", rs.c_str(), reg(d_.rs, pcr).c_str()));
    // Picks the local that holds the timing register, as the runtime count depends on the value of
    // the multiplier.
    S(format("uint32_t %s = runtime_mul_cycles(%s, %uu, %uu);", mw.c_str(),
             (timing_reg & 15) == (d_.rm & 15) ? rm.c_str() : rs.c_str(), is_signed, extra));
    S(format("%s += %s;", cyc().c_str(), mw.c_str()));
    if (prefetch_region()) {
      S(format("%s += runtime_prefetch_adjust(%s, 0u, %s, %uu);", cyc().c_str(), mw.c_str(), A(pc_).c_str(),
               thumb_ ? 1u : 0u));
    }
    const unsigned rd = d_.rd & 15u, rn = d_.rn & 15u;
    if (op == Op::Mul || op == Op::Mla) {
      const std::string r = T("_r");
      if (op == Op::Mla) {
        S(format("uint32_t %s = %s * %s + %s;", r.c_str(), rm.c_str(), rs.c_str(), reg(rn, pcr).c_str()));
      } else {
        S(format("uint32_t %s = %s * %s;", r.c_str(), rm.c_str(), rs.c_str()));
      }
      if (rd != 15) S(format("g_cpu.R[%u] = %s;", rd, r.c_str()));
      // The short forms touch N and Z only, so C and V stay as they were.
      if (d_.set_flags && !skip_flags_) S(format("arm_set_nz(%s);", r.c_str()));
      return;
    }
    const std::string p = T("_p");
    const char* P = p.c_str();
    if (op == Op::Smull || op == Op::Smlal) {
      // The 64-bit product of two sign-extended words fits, and the cast to unsigned lets the
      // accumulate below wrap around.
      S(format("uint64_t %s = (uint64_t)((int64_t)(int32_t)%s * (int64_t)(int32_t)%s);", P, rm.c_str(), rs.c_str()));
    } else {
      S(format("uint64_t %s = (uint64_t)%s * (uint64_t)%s;", P, rm.c_str(), rs.c_str()));
    }
    if (op == Op::Umlal || op == Op::Smlal) {
      // rd holds the high word and rn the low word of the sum. Both are read here before either is
      // overwritten.
      S(format("%s += ((uint64_t)%s << 32) | (uint64_t)%s;", P, reg(rd, pcr).c_str(), reg(rn, pcr).c_str()));
    }
    if (rn != 15) S(format("g_cpu.R[%u] = (uint32_t)%s;", rn, P));
    if (rd != 15) S(format("g_cpu.R[%u] = (uint32_t)(%s >> 32);", rd, P));
    if (d_.set_flags && !skip_flags_) {
      // Z looks at all 64 bits and N at bit 63, so a zero low word alone does not set Z.
      S(format("g_cpu.cpsr = (g_cpu.cpsr & ~(CPSR_N_BIT | CPSR_Z_BIT)) | ((%s >> 63) ? CPSR_N_BIT : 0u) | "
               "(%s == 0u ? CPSR_Z_BIT : 0u);",
               P, P));
    }
  }

  // Bounds of the range being lowered; local branches stay inside it.
  uint32_t range_start_ = 0;
  uint32_t range_end_ = 0;
  bool scoped_ = false;  // an overlay body
  // Looked up by bx_is_return(), and filled for overlays only.
  std::vector<uint32_t> return_bx_;  // overlays: BX known to return (scan_return_bx)
  std::vector<std::pair<uint32_t, uint32_t>> noreturn_;  // overlays: call site -> callee that never returns
  // The instruction after each tick is polled by the tick (TS_STEP) rather than at its start
  // (TS_INSN); windows and overlays keep the poll at every instruction start.
  bool tick_polls_ = false;
  struct Run {
    uint32_t end;  // exclusive
    bool branch;   // closed by a B
  };
  // Runs do not overlap, which in_run() relies on when it looks only at the nearest start at or
  // before an address.
  std::map<uint32_t, Run> runs_;  // by start
  // Set by in_run(), and valid only after it has returned true.
  uint32_t run_start_ = 0, run_end_ = 0;
  bool run_branch_ = false;
  std::string run_bound_text_;  // cycle bound of the run being lowered
  bool fast_ = false;        // lowering an instruction of a fast copy
  bool skip_flags_ = false;  // fast copy: the flags d_ sets are dead
  std::vector<bool> dead_flags_;  // per slot of the fast run being lowered
  bool fast_bails_ = false;  // the fast copy leaves at its first instruction
  uint32_t last_read_ = 0;   // fast copy: the instruction of the last read so far, or 0
  bool in_run_ = false;  // lowering the per-instruction form of a run's slot
  bool entry_fast_ = false;  // the function's entry opens a fast run (E_ label)
  // Set by window() and read only while ram_ is true.
  const RamWindowSpec* win_ = nullptr;
  const CodegenContext& ctx_;
  const bool thumb_;
  const uint32_t w_;
  bool ram_ = false;
  CodeImage ram_image_{};
  // For an overlay only entry, end and thumb are filled in.
  FunctionSpec fn_{};
  // The instruction being lowered or costed, always to be changed together with pc_.
  DecodedInsn d_{};
  uint32_t pc_ = 0;
  int indent_ = 0;
  std::string out_;
};

}  // namespace

bool live_immediate_candidate(const DecodedInsn& d) {
  // Flag-setting forms are out because the carry of a rotated immediate is fixed when the code is
  // lowered. Conditional, Thumb and register forms do not qualify either.
  if (d.thumb || d.undefined || d.cond != 14 || d.set_flags || d.operand2.is_register) return false;
  if (d.op == Op::Mov) return (d.rd & 15) != 15;
  // PC is refused as destination and as base, so the changed value is plain data and steers no
  // jump.
  if (d.op == Op::Add) return (d.rd & 15) != 15 && (d.rn & 15) != 15;
  return false;
}

std::string emit_function(const CodegenContext& ctx, const FunctionSpec& fn) {
  Lowerer l(ctx, fn.thumb);
  return l.function(fn);
}

std::string emit_overlay_body(const CodegenContext& ctx, const OverlayFunctionSpec& fn) {
  // Works on a copy, so the caller's context keeps its mode. Without known_entry no direct call to
  // a generated function can be emitted, and transfers out of the body go through dispatch.
  CodegenContext overlay_ctx = ctx;
  overlay_ctx.mode = CodegenMode::kOverlay;
  overlay_ctx.known_entry = nullptr;
  Lowerer l(overlay_ctx, fn.thumb);
  return l.overlay(fn);
}

std::string emit_ram_window(const CodegenContext& ctx, const RamWindowSpec& window) {
  // The context serves for its annotate setting; the code itself comes from the window's own
  // bytes.
  Lowerer l(ctx, window.thumb);
  return l.window(window);
}

std::string executed_cost_text(const CodegenContext& ctx, const DecodedInsn& insn) {
  // Costed as cartridge-style code at the instruction's own address, since ram_ is false in a new
  // Lowerer.
  Lowerer l(ctx, insn.thumb);
  return l.cost_text(insn);
}

}  // namespace armv4t
