// One decoded ARMv4T instruction, ARM or Thumb, and the per-operation tables.
#pragma once

#include <cstdint>

namespace armv4t {

// Operation codes. Data-processing codes are the ARM opcode plus one.
enum class Op : uint16_t {
  Und = 0,
  And, Eor, Sub, Rsb, Add, Adc, Sbc, Rsc, Tst, Teq, Cmp, Cmn, Orr, Mov, Bic, Mvn,  // 1-16
  B, Bl, Bx, Blx,                                                                 // 17-20
  BlHi, BlLo,                                                                     // 21-22
  Ldr, Str, Ldrb, Strb, Ldrh, Strh, Ldrsb, Ldrsh,                                 // 23-30
  Ldm, Stm,                                                                       // 31-32
  Swp, Swpb,                                                                      // 33-34
  Mul, Mla, Umull, Umlal, Smull, Smlal,                                           // 35-40
  Swi, Mrs, Msr,                                                                  // 41-43
};

inline constexpr uint16_t kOpCount = 44;

// Shift types of ShiftedRegister::shift.
enum ShiftType : uint8_t {
  kShiftLsl = 0,
  kShiftLsr = 1,
  kShiftAsr = 2,
  kShiftRor = 3,
  kShiftRrx = 4,  // never stored as ROR #0
};

// imm_carry value meaning "the operand leaves C unchanged".
inline constexpr uint32_t kCarryUnchanged = 2;

struct ShiftedRegister {
  uint8_t rm;
  uint8_t shift;      // ShiftType
  bool by_register;
  uint8_t amount;     // immediate amount 0-31 (0 with LSR/ASR means 32), or the shift register
};

struct Operand2 {
  bool is_register;
  uint32_t imm;        // already rotated
  uint32_t imm_carry;  // 0 or 1: shifter carry of a rotated immediate; 2: carry unchanged
  ShiftedRegister reg;
};

struct MemAddressing {
  uint8_t base;
  bool pre_index;
  bool up;
  bool writeback;  // the W bit, or post-indexing
  bool byte;
  bool register_offset;
  uint32_t offset_imm;
  ShiftedRegister offset_reg;  // by_register always false
};

struct BlockTransfer {
  uint8_t base;
  bool pre_index;
  bool up;
  bool user_bank;  // the S bit
  bool writeback;
  bool load;
  uint16_t reg_list;  // bit n = register n
};

// Plain value record. A decode starts from all zeroes, so fields an
// operation does not use stay 0. op is Und exactly when undefined is set.
struct DecodedInsn {
  uint32_t address;
  bool thumb;
  uint32_t raw;        // a Thumb halfword zero-extended
  uint8_t cond;        // 0-15; Thumb: 14 except conditional branches
  Op op;
  bool set_flags;
  uint8_t rd;          // long multiplies: RdHi
  uint8_t rn;          // MLA accumulator; long multiplies: RdLo; SWP address
  uint8_t rs;
  uint8_t rm;          // BX register; multiplicand; SWP source
  Operand2 operand2;
  MemAddressing mem;
  BlockTransfer block;
  uint32_t target;     // B/BL target; Thumb BL prefix: the LR value
  bool link;
  bool exchange;
  uint32_t imm24;      // SWI comment; Thumb BL suffix: offset in bytes
  uint8_t psr_fields;  // bit 0 c, 1 x, 2 s, 3 f
  bool use_spsr;
  bool writes_pc;
  bool is_call;
  bool is_return;
  bool indirect;
  bool computed_pc;
  bool undefined;
};

constexpr uint16_t op_code(Op op) { return static_cast<uint16_t>(op); }

namespace detail {

struct OpInfo {
  const char* mnemonic;
  uint8_t timing_class;
  bool fetch_nonsequential;
};

inline constexpr OpInfo kOpInfo[kOpCount] = {
    {"UND", 1, false},   {"and", 1, false},   {"eor", 1, false},   {"sub", 1, false},
    {"rsb", 1, false},   {"add", 1, false},   {"adc", 1, false},   {"sbc", 1, false},
    {"rsc", 1, false},   {"tst", 1, false},   {"teq", 1, false},   {"cmp", 1, false},
    {"cmn", 1, false},   {"orr", 1, false},   {"mov", 1, false},   {"bic", 1, false},
    {"mvn", 1, false},   {"b", 3, false},     {"bl", 3, false},    {"bx", 3, false},
    {"blx", 3, false},   {"bl.hi", 1, false}, {"bl.lo", 3, false}, {"ldr", 2, true},
    {"str", 1, true},    {"ldrb", 2, true},   {"strb", 1, true},   {"ldrh", 2, true},
    {"strh", 1, true},   {"ldrsb", 2, true},  {"ldrsh", 2, true},  {"ldm", 2, true},
    {"stm", 1, true},    {"swp", 2, false},   {"swpb", 2, false},  {"mul", 1, true},
    {"mla", 1, true},    {"umull", 1, true},  {"umlal", 1, true},  {"smull", 1, true},
    {"smlal", 1, true},  {"swi", 3, false},   {"mrs", 1, false},   {"msr", 1, false},
};

}  // namespace detail

// Mnemonic of an operation code; "?" above 43.
constexpr const char* op_mnemonic(uint16_t code) {
  return code < kOpCount ? detail::kOpInfo[code].mnemonic : "?";
}
constexpr const char* op_mnemonic(Op op) { return op_mnemonic(op_code(op)); }

// Base cycle count (1, 2 or 3); 1 above 43.
constexpr uint32_t op_timing_class(uint16_t code) {
  return code < kOpCount ? detail::kOpInfo[code].timing_class : 1;
}
constexpr uint32_t op_timing_class(Op op) { return op_timing_class(op_code(op)); }

// True when the next code fetch is charged non-sequential (single and block
// transfers, multiplies).
constexpr bool op_fetch_nonsequential(uint16_t code) {
  return code < kOpCount && detail::kOpInfo[code].fetch_nonsequential;
}
constexpr bool op_fetch_nonsequential(Op op) { return op_fetch_nonsequential(op_code(op)); }

// Significant bytes of the multiplier value (1-4) plus extra.
uint32_t multiply_cycles(uint32_t value, bool is_signed, uint32_t extra);

}  // namespace armv4t
