/*
 * Prints a decoded instruction as one line of text: address, A or T for the instruction set,
 * mnemonic with its suffixes, then the operands. disassemble chooses an operand layout by
 * operation code and passes the shared operand kinds to helpers, which append to the same string
 * in the order the text reads. It works from the record's fields and needs no memory access;
 * undefined instructions and operations without a layout show the raw word instead.
 */
#include "armv4t/disassembler.h"

#include <cstdarg>
#include <cstdio>

namespace armv4t {

namespace {

// Formats into a bounded buffer of N bytes and appends the result.
template <size_t N>
void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

template <size_t N>
void append(std::string& text, const char* format, ...) {
  char buf[N];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length it needed, not the length it wrote, so n can exceed the buffer.
  // The clamp below then appends the N - 1 characters that fit, without the terminator; a negative
  // n is an error and appends nothing.
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n > 0) text.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

constexpr size_t kPiece = 96;
constexpr size_t kOperand2 = 64;
constexpr size_t kRegName = 8;

const char* condition_suffix(uint8_t cond) {
  // Condition 14, always, is the default in ARM syntax and prints as nothing.
  static const char* const kSuffix[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                          "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};
  return cond < 16 ? kSuffix[cond] : "??";
}

// The bracket closes before the offset when post-indexed and after it when pre-indexed:
// r0,[r1],#0x4 against r0,[r1,#0x4]. An immediate offset of zero is left out.
void format_addressing(std::string& text, const DecodedInsn& insn) {
  const MemAddressing& m = insn.mem;
  append<kPiece>(text, "r%u,[r%u", unsigned{insn.rd}, unsigned{m.base});
  if (!m.pre_index) text += "]";
  if (m.register_offset) {
    append<kPiece>(text, ",%sr%u", m.up ? "+" : "-", unsigned{m.offset_reg.rm});
  } else if (m.offset_imm != 0) {
    append<kPiece>(text, ",#%s0x%x", m.up ? "" : "-", m.offset_imm);
  }
  // Post-indexing implies writeback, so only the pre-indexed form needs the mark.
  if (m.pre_index) text += m.writeback ? "]!" : "]";
}

}  // namespace

void format_operand2(std::string& text, const Operand2& op2) {
  if (!op2.is_register) {
    append<kOperand2>(text, "#0x%x", op2.imm);
    return;
  }
  const ShiftedRegister& r = op2.reg;
  append<kOperand2>(text, "r%u", unsigned{r.rm});
  // LSL #0 is just the register. by_register must be tested too, as an amount of 0 then names r0.
  if (r.shift == kShiftLsl && !r.by_register && r.amount == 0) return;
  static const char* const kShiftName[5] = {"lsl", "lsr", "asr", "ror", "rrx"};
  append<kOperand2>(text, ",%s", r.shift < 5 ? kShiftName[r.shift] : "?");
  // RRX rotates by one bit through C and has no amount to print.
  if (r.shift == kShiftRrx) return;
  if (r.by_register) {
    append<kOperand2>(text, " r%u", unsigned{r.amount});
  } else {
    append<kOperand2>(text, " #%u", unsigned{r.amount});
  }
}

// Names each register singly instead of joining ranges: 0x8003 gives {r0,r1,r15}, and an empty
// list gives {}.
void format_register_list(std::string& text, uint16_t list) {
  text += "{";
  bool first = true;
  for (unsigned n = 0; n < 16; ++n) {
    if (!((list >> n) & 1)) continue;
    if (!first) text += ",";
    append<kRegName>(text, "r%u", n);
    first = false;
  }
  text += "}";
}

std::string disassemble(const DecodedInsn& insn) {
  std::string text;
  // The s follows the condition, as in addeqs. Compares have set_flags too, so a CMP shows as
  // cmps.
  append<kPiece>(text, "%08x %s %s%s%s ", insn.address, insn.thumb ? "T" : "A", op_mnemonic(insn.op),
                 condition_suffix(insn.cond), insn.set_flags ? "s" : "");
  // Comes before the switch because the decoder marks a record undefined without filling its
  // operand fields.
  if (insn.undefined) {
    append<kPiece>(text, "raw=0x%08x", insn.raw);
    return text;
  }
  switch (insn.op) {
    case Op::B: case Op::Bl: case Op::BlHi: case Op::BlLo:
      append<kPiece>(text, "0x%08x", insn.target);
      break;
    case Op::Bx: case Op::Blx:
      append<kPiece>(text, "r%u", unsigned{insn.rm});
      break;
    case Op::Mov: case Op::Mvn:
      append<kPiece>(text, "r%u,", unsigned{insn.rd});
      format_operand2(text, insn.operand2);
      break;
    case Op::Tst: case Op::Teq: case Op::Cmp: case Op::Cmn:
      append<kPiece>(text, "r%u,", unsigned{insn.rn});
      format_operand2(text, insn.operand2);
      break;
    case Op::And: case Op::Eor: case Op::Sub: case Op::Rsb: case Op::Add:
    case Op::Adc: case Op::Sbc: case Op::Rsc: case Op::Orr: case Op::Bic:
      append<kPiece>(text, "r%u,r%u,", unsigned{insn.rd}, unsigned{insn.rn});
      format_operand2(text, insn.operand2);
      break;
    case Op::Ldr: case Op::Str: case Op::Ldrb: case Op::Strb:
    case Op::Ldrh: case Op::Strh: case Op::Ldrsb: case Op::Ldrsh:
      format_addressing(text, insn);
      break;
    case Op::Ldm: case Op::Stm:
      append<kPiece>(text, "r%u%s%s,", unsigned{insn.block.base}, insn.block.writeback ? "!" : "",
                     insn.block.user_bank ? "^" : "");
      format_register_list(text, insn.block.reg_list);
      break;
    case Op::Swi:
      append<kPiece>(text, "#0x%x", insn.imm24);
      break;
    case Op::Mul:
      append<kPiece>(text, "r%u,r%u,r%u", unsigned{insn.rd}, unsigned{insn.rm}, unsigned{insn.rs});
      break;
    case Op::Mla:
      append<kPiece>(text, "r%u,r%u,r%u,r%u", unsigned{insn.rd}, unsigned{insn.rm}, unsigned{insn.rs},
                     unsigned{insn.rn});
      break;
    case Op::Mrs:
      append<kPiece>(text, "r%u,%s", unsigned{insn.rd}, insn.use_spsr ? "spsr" : "cpsr");
      break;
    case Op::Msr: {
      // Room for four letters and the terminator. Letters go from the lowest bit up, so a mask of
      // 9 prints as cpsr_cf.
      char fields[5];
      size_t n = 0;
      static const char kLetters[4] = {'c', 'x', 's', 'f'};
      for (unsigned f = 0; f < 4; ++f) {
        if ((insn.psr_fields >> f) & 1) fields[n++] = kLetters[f];
      }
      fields[n] = '\0';
      append<kPiece>(text, "%s_%s,", insn.use_spsr ? "spsr" : "cpsr", fields);
      if (insn.operand2.is_register) {
        append<kPiece>(text, "r%u", unsigned{insn.operand2.reg.rm});
      } else {
        append<kPiece>(text, "#0x%x", insn.operand2.imm);
      }
      break;
    }
    default:  // swaps, long multiplies and anything else
      append<kPiece>(text, "raw=0x%08x", insn.raw);
      break;
  }
  return text;
}

}  // namespace armv4t
