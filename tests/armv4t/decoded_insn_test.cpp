/*
 * Pins down the lookup tables and the record layout that the rest of the decoder code builds on.
 * The operation numbers are checked as plain integers against their mnemonic, timing class and
 * fetch kind, and the multiply timing is checked at the values where its cycle count changes. The
 * last test compares field offsets, so that moving a field of the record fails here.
 */
#include "armv4t/decoded_insn.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using armv4t::Op;

TEST(DecodedInsn, OperationTables) {
  struct Row {
    // Kept as a plain number and not an Op, so that rows can also ask about codes that no
    // operation has.
    uint16_t code;
    const char* mnemonic;
    uint32_t timing;
    bool nonseq;
  };
  // 43 is the last operation, so 44 and 0xFFFF show that a code past the table gives "?", class 1
  // and a sequential fetch instead of reading beyond it.
  const Row rows[] = {
      {0, "UND", 1, false},    {1, "and", 1, false},    {14, "mov", 1, false},  {16, "mvn", 1, false},
      {17, "b", 3, false},     {18, "bl", 3, false},    {19, "bx", 3, false},   {20, "blx", 3, false},
      {21, "bl.hi", 1, false}, {22, "bl.lo", 3, false}, {23, "ldr", 2, true},   {24, "str", 1, true},
      {27, "ldrh", 2, true},   {30, "ldrsh", 2, true},  {31, "ldm", 2, true},   {32, "stm", 1, true},
      {33, "swp", 2, false},   {34, "swpb", 2, false},  {35, "mul", 1, true},   {40, "smlal", 1, true},
      {41, "swi", 3, false},   {42, "mrs", 1, false},   {43, "msr", 1, false},  {44, "?", 1, false},
      {0xFFFF, "?", 1, false},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(armv4t::op_mnemonic(r.code), r.mnemonic) << r.code;
    EXPECT_EQ(armv4t::op_timing_class(r.code), r.timing) << r.code;
    EXPECT_EQ(armv4t::op_fetch_nonsequential(r.code), r.nonseq) << r.code;
  }
  // Non-sequential exactly for 23-32 and 35-40.
  for (uint16_t c = 0; c < 50; ++c) {
    // The two swaps, 33 and 34, sit between the ranges and stay out of them although they access
    // memory. This loop covers the codes the rows above skip, and some past the end.
    bool want = (c >= 23 && c <= 32) || (c >= 35 && c <= 40);
    EXPECT_EQ(armv4t::op_fetch_nonsequential(c), want) << c;
  }
  // The same queries also take an Op directly, and op_code turns an Op back into its number.
  EXPECT_STREQ(armv4t::op_mnemonic(Op::Smull), "smull");
  EXPECT_EQ(armv4t::op_code(Op::Msr), 43);
}

TEST(DecodedInsn, MultiplyCycles) {
  struct Row {
    uint32_t value;
    bool is_signed;
    uint32_t extra;
    uint32_t want;
  };
  // The count is the number of low bytes that matter, plus extra. Signed operands may drop upper
  // bytes that are all zeros or all ones, unsigned ones only zeros: 0xFFFFFF80 takes 1 cycle
  // signed but 4 unsigned, and 0xFFFFFFFF with extra 1 takes 2 signed but 5 unsigned.
  const Row rows[] = {
      {0xFFFFFF80u, true, 0, 1},  {0xFFFFFF80u, false, 0, 4}, {0, false, 2, 3},
      {0x00010000u, true, 0, 3},  {0x00010000u, false, 0, 3}, {0x000000FFu, false, 0, 1},
      {0x00000100u, false, 0, 2}, {0x0000FFFFu, false, 1, 3}, {0x00FFFFFFu, false, 0, 3},
      {0x01000000u, false, 0, 4}, {0xFFFF8000u, true, 0, 2},  {0xFF800000u, true, 0, 3},
      {0x80000000u, true, 0, 4},  {0x7FFFFFFFu, true, 0, 4},  {0xFFFFFFFFu, true, 1, 2},
      {0xFFFFFFFFu, false, 1, 5}, {0x00000080u, true, 0, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(armv4t::multiply_cycles(r.value, r.is_signed, r.extra), r.want)
        << std::hex << r.value << " signed " << r.is_signed;
  }
}

// The record's field order is part of its contract with the self-heal path.
TEST(DecodedInsn, FieldOrder) {
  using armv4t::DecodedInsn;
  const size_t offsets[] = {
      offsetof(DecodedInsn, address),    offsetof(DecodedInsn, thumb),     offsetof(DecodedInsn, raw),
      offsetof(DecodedInsn, cond),       offsetof(DecodedInsn, op),        offsetof(DecodedInsn, set_flags),
      offsetof(DecodedInsn, rd),         offsetof(DecodedInsn, rn),        offsetof(DecodedInsn, rs),
      offsetof(DecodedInsn, rm),         offsetof(DecodedInsn, operand2),  offsetof(DecodedInsn, mem),
      offsetof(DecodedInsn, block),      offsetof(DecodedInsn, target),    offsetof(DecodedInsn, link),
      offsetof(DecodedInsn, exchange),   offsetof(DecodedInsn, imm24),     offsetof(DecodedInsn, psr_fields),
      offsetof(DecodedInsn, use_spsr),   offsetof(DecodedInsn, writes_pc), offsetof(DecodedInsn, is_call),
      offsetof(DecodedInsn, is_return),  offsetof(DecodedInsn, indirect),  offsetof(DecodedInsn, computed_pc),
      offsetof(DecodedInsn, undefined),
  };
  // Each offset must be strictly above the one before. This fixes the order but leaves padding and
  // field sizes free.
  for (size_t i = 1; i < sizeof offsets / sizeof offsets[0]; ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
  // Op must stay 16 bits wide, the width of the codes the table functions take.
  static_assert(sizeof(armv4t::Op) == 2);
}

}  // namespace
