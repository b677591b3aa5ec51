// What every frame shares: the text, the slot sequence, the resume switch and
// the fall-through, and the frame's default answers.
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "armv4t/decoder.h"
#include "armv4t/disassembler.h"
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy. Each
  // way out of the function has to end that copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    throw std::runtime_error(std::string("lowering: bad format \"") + fmt + "\"");
  }
  // n leaves out the terminator: 511 characters still fit in buf, while 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(again);
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte lets vsnprintf put its terminator on the string's own, so no character is cut
  // off.
  std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

std::string hex(uint32_t v) { return format("0x%08Xu", v); }

bool is_logical(Op op) {
  return op == Op::And || op == Op::Eor || op == Op::Tst || op == Op::Teq || op == Op::Orr ||
         op == Op::Mov || op == Op::Bic || op == Op::Mvn;
}
bool is_compare(Op op) { return op == Op::Tst || op == Op::Teq || op == Op::Cmp || op == Op::Cmn; }
// Relies on the codes from And to Mvn being contiguous: an operation numbered between them would
// count as data processing.
bool is_data_processing(Op op) { return op_code(op) >= op_code(Op::And) && op_code(op) <= op_code(Op::Mvn); }
bool is_load_single(Op op) {
  return op == Op::Ldr || op == Op::Ldrb || op == Op::Ldrh || op == Op::Ldrsb || op == Op::Ldrsh;
}
bool is_multiply(Op op) {
  return op == Op::Mul || op == Op::Mla || op == Op::Umull || op == Op::Umlal || op == Op::Smull ||
         op == Op::Smlal;
}

// The constant always comes first, so the expression is complete even without terms: c = 1 with
// terms a and b gives "1u + a + b".
std::string render(const Cost& k) {
  std::string s = format("%uu", k.c);
  for (const std::string& t : k.terms) s += " + " + t;
  return s;
}

void Text::put(const std::string& s) {
  out.append(static_cast<size_t>(indent) * 4, ' ');
  out += s;
  out += '\n';
}

// Writes one level deeper than put: at indent 1 the text starts after 8 spaces instead of 4.
void Text::stmt(const std::string& s) {
  out.append(static_cast<size_t>(indent + 1) * 4, ' ');
  out += s;
  out += '\n';
}

Frame::Frame(const CodegenContext& options, bool thumb, CodeImage image, uint32_t entry, uint32_t end)
    : options_(options),
      thumb_(thumb),
      width_(thumb ? 2 : 4),
      image_(image),
      entry_(entry),
      end_(end),
      range_start_(entry),
      range_end_(end) {}

// False means only that the image lacks the bytes. An undefined encoding still answers true with
// d.undefined set, so callers that need a real instruction test both.
bool Frame::decode(uint32_t pc, DecodedInsn& d) const {
  if (thumb_) {
    uint16_t h = 0;
    if (!image_.read16(pc, h)) return false;
    decode_thumb(d, h, pc);
  } else {
    uint32_t word = 0;
    if (!image_.read32(pc, word)) return false;
    decode_arm(d, word, pc);
  }
  return true;
}

bool Frame::prefetch_region(uint32_t pc) const {
  // The top address byte selects the region: 8 to 13 covers 0x08000000 to 0x0DFFFFFF, the game-pak
  // ROM with its mirrors.
  const uint32_t r = pc >> 24;
  return r >= 8 && r <= 13;
}

bool Frame::inner_target(uint32_t pc, uint32_t t) const {
  // A target must lie on a slot boundary of the current range. In an ARM range from 0x08000100,
  // 0x08000104 qualifies and 0x08000102 does not, as no label starts there.
  if (t < range_start_ || t >= range_end_ || ((t - range_start_) % width_) != 0) return false;
  return !own_entry(pc, t);
}

// The loop [t, pc] holds no store, call, SWI or status write.
bool Frame::idle_candidate(uint32_t pc, uint32_t t) const {
  // Only backward branches count, and the scan stops before pc, so the closing branch itself is
  // not examined. A branch to itself (t == pc) has nothing to scan and qualifies.
  if (!options_.idle_backedges || t > pc) return false;
  for (uint32_t p = t; p < pc; p += width_) {
    DecodedInsn d{};
    if (!decode(p, d) || d.undefined) return false;
    switch (d.op) {
      case Op::Str: case Op::Strb: case Op::Strh: case Op::Stm: case Op::Swp: case Op::Swpb:
      case Op::Bl: case Op::BlHi: case Op::BlLo: case Op::Swi: case Op::Msr: case Op::Bx:
        return false;
      default:
        // Other writes to the PC leave for a place this scan does not know. A plain B is let
        // through, so a loop with conditional exits can still qualify.
        if (d.writes_pc && d.op != Op::B) return false;
        break;
    }
  }
  return true;
}

bool Frame::bx_returns(const DecodedInsn& d) const {
  if (d.rm == 14) return true;
  // Without the scan of a derived frame, ARM code returns only through r14. In Thumb, r15 is ruled
  // out because it holds the current position, not a saved address.
  if (!thumb_ || d.rm == 15) return false;
  // POP {.., Rm} right before: the saved return address reloaded.
  DecodedInsn prev{};
  if (d.address < 2 || !decode(d.address - 2, prev)) return false;
  // The list must hold Rm but not the PC, since a pop into the PC would already have left. POP
  // {r3} then BX r3 has list 0x0008, whose bit 3 is set.
  return prev.op == Op::Ldm && prev.block.base == 13 && prev.block.load && !(prev.block.reg_list & 0x8000) &&
         ((prev.block.reg_list >> d.rm) & 1);
}

bool Frame::slot(Text& t, uint32_t pc) const {
  t.indent = 0;
  DecodedInsn d{};
  const bool ok = decode(pc, d);
  if (ok && options_.annotate) {
    std::string text = disassemble(d);
    for (size_t i; (i = text.find("*/")) != std::string::npos;) text.replace(i, 2, "* /");
    t.put(format("    /* %08X  %s */", pc, text.c_str()));
  }
  t.put(format("L_%08X: {", pc));
  before_instruction(t, pc);
  // A slot whose bytes are absent is still lowered, with ok false, so its label exists for jumps
  // to it. The answer tells lower_range whether control can run on into the next slot.
  const bool leaves = lower_instruction(*this, t, pc, d, ok, in_fast_run(pc));
  t.indent = 0;
  t.put("    }");
  return leaves;
}

void Frame::resume_switch(Text& t) const {
  std::vector<std::pair<uint32_t, uint32_t>> slots;  // [first, end) of resumed slots
  // The entry gets no case: a resume there takes the default and starts from the top. A Thumb
  // entry 0x08000100 with resume end 0x08000108 gives cases for 0102, 0104 and 0106.
  if (resume_end() - entry_ > width_) slots.emplace_back(entry_ + width_, resume_end());
  const std::vector<std::pair<uint32_t, uint32_t>> hosted = hosted_parts();
  for (const auto& [start, end] : hosted) {
    if (end - start > width_) slots.emplace_back(start + width_, end);
  }
  if (slots.empty() && hosted.empty()) return;
  t.put("    if (g_runtime_resume_pc) {");
  // The global is cleared before the jump, so that a function entered later does not take the same
  // value as its own resume.
  t.put("        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;");
  if (ticks_poll() && !slots.empty()) {
    // The resumed instruction's poll, for a value that names a slot: a stray one is
    // dropped and the function starts afresh, entry hooks and poll included.
    // Slot ranges that only the hosted entries part are tested as one range without them.
    bool gapless = true;
    // A gap of exactly one slot is a hosted entry, which has its own case. With width 2, ranges
    // ending at 0x110 and starting at 0x112 leave out only 0x110.
    for (size_t i = 1; i < slots.size(); ++i) gapless = gapless && slots[i].first == slots[i - 1].second + width_;
    std::string test;
    if (gapless) {
      const uint32_t first = slots.front().first, end = slots.back().second;
      // One unsigned compare checks both bounds: a value below first wraps to a huge number and
      // fails. The mask then rejects addresses between slots.
      test = format("_resume - 0x%08Xu < 0x%Xu && ((_resume - 0x%08Xu) & %uu) == 0u", first, end - first, first,
                    width_ - 1);
      for (const auto& part : hosted) {
        if (part.first > first && part.first < end) test += format(" && _resume != 0x%08Xu", part.first);
      }
    } else {
      for (const auto& [first, end] : slots) {
        test += format("%s(_resume - 0x%08Xu < 0x%Xu && ((_resume - 0x%08Xu) & %uu) == 0u)", test.empty() ? "" : " || ",
                       first, end - first, first, width_ - 1);
      }
    }
    t.put("        if (" + test + ") TS_INSN(_resume);");
  }
  t.put("        switch (_resume) {");
  // Hosted entries go to their part's P_ label and not to a slot label, so they enter as a
  // function start does.
  for (const auto& [start, end] : hosted) t.put(format("        case 0x%08Xu: goto P_%08X;", start, start));
  for (const auto& [first, end] : slots) {
    for (uint32_t p = first; p < end; p += width_) t.put(format("        case 0x%08Xu: goto L_%08X;", p, p));
  }
  t.put("        default: break;");
  t.put("        }\n    }");
}

void Frame::lower_range(Text& t, uint32_t start, uint32_t end) const {
  bool leaves = false;
  for (uint32_t pc = start; pc < end; pc += width_) leaves = slot(t, pc);
  // Only the last slot's answer counts, because earlier slots run on into the next one. An empty
  // range keeps leaves false and so emits just the fall-through.
  if (leaves) return;
  t.put(format("    /* fall-through to 0x%08X */", end));
  t.put(format("    g_cpu.R[15] = %s;", address(end).c_str()));
  t.put("    " + fall_into(end));
}

// Never a direct call, also into a known entry: the dispatch traces it and asks the PC
// hooks and forced interpretation, and its site cache keeps it cheap when none applies.
std::string Frame::fall_into(uint32_t next) const { return format("TESSEL_TAIL_DISPATCH(%s);", address(next).c_str()); }

std::string Frame::callee_name(uint32_t entry, bool thumb) const {
  // Reporting happens here so that no name gets into the text without its declaration. Call this
  // only when the name is really emitted.
  if (options_.named) options_.named(entry, thumb);
  return function_name(entry, thumb);
}

std::string Frame::tail_to(uint32_t t) const {
  // The order matters: a label in this body is cheapest, then a known function by name, and
  // dispatch takes whatever is left.
  if (std::string local = local_entry(t); !local.empty()) return local;
  if (known(t, thumb_)) return format("TESSEL_TAIL_CALL(%s);", callee_name(t, thumb_).c_str());
  return format("TESSEL_TAIL_DISPATCH(%s);", address(t).c_str());
}

}  // namespace armv4t::lowering
