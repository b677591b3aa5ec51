/*
 * Checks the text that armv4t::disassemble and its two formatting helpers produce. Golden lines
 * are read from a text file, decoded as Thumb or ARM by their leading letter and compared with the
 * expected text after the bar, so those cases run the decoder and the disassembler together.
 * Records built by hand and direct calls to the helpers reach outputs such as unknown operations
 * and conditions without a decoder.
 */
#include "armv4t/disassembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "armv4t/decoder.h"

namespace {

using armv4t::DecodedInsn;
using armv4t::Op;

// Each golden line: "<A|T> <raw> <address> | <expected text>".
TEST(Disassembler, GoldenLines) {
  const std::string path = std::string(TESSEL_SOURCE_DIR) + "/tests/armv4t/golden/disassembly.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    char kind = 0;
    unsigned raw = 0, address = 0;
    // The search finds the first bar with a space on both sides, and bar + 3 later skips those
    // three characters, so the expected text may itself contain spaces.
    const size_t bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str(), " %c %x %x", &kind, &raw, &address), 3) << line;
    DecodedInsn d;
    if (kind == 'T') {
      armv4t::decode_thumb(d, static_cast<uint16_t>(raw), address);
    } else {
      armv4t::decode_arm(d, raw, address);
    }
    EXPECT_EQ(armv4t::disassemble(d), line.substr(bar + 3)) << line;
    ++checked;
  }
  // A golden file holding just blank lines and # comments would otherwise pass without comparing
  // anything.
  EXPECT_GT(checked, 0);
}

// Records no decoder produces, built by hand.
TEST(Disassembler, HandBuiltRecords) {
  DecodedInsn d{};
  d.address = 0x02000000;
  d.op = Op::Mov;
  d.cond = 16;
  d.operand2.imm = 5;
  EXPECT_EQ(armv4t::disassemble(d), "02000000 A mov?? r0,#0x5");

  d = DecodedInsn{};
  d.op = Op::Blx;
  d.cond = 14;
  d.rm = 3;
  EXPECT_EQ(armv4t::disassemble(d), "00000000 A blx r3");

  d = DecodedInsn{};
  d.op = static_cast<Op>(60);
  d.cond = 14;
  d.raw = 0x1234;
  EXPECT_EQ(armv4t::disassemble(d), "00000000 A ? raw=0x00001234");

  d = DecodedInsn{};
  d.op = Op::Msr;
  d.cond = 14;
  d.use_spsr = true;
  // Bits 0 and 2 are set, and the expected suffix lists them lowest first, as cs.
  d.psr_fields = 0x5;
  d.operand2.is_register = true;
  d.operand2.reg.rm = 7;
  EXPECT_EQ(armv4t::disassemble(d), "00000000 A msr spsr_cs,r7");
}

TEST(Disassembler, OperandPieces) {
  struct Row {
    armv4t::Operand2 op2;
    const char* want;
  };
  const Row rows[] = {
      {{false, 0xFF000000, 1, {}}, "#0xff000000"},
      {{true, 0, 2, {4, armv4t::kShiftLsl, false, 0}}, "r4"},
      {{true, 0, 2, {4, armv4t::kShiftLsl, false, 3}}, "r4,lsl #3"},
      {{true, 0, 2, {4, armv4t::kShiftLsl, true, 9}}, "r4,lsl r9"},
      {{true, 0, 2, {4, armv4t::kShiftLsr, false, 0}}, "r4,lsr #0"},
      {{true, 0, 2, {4, armv4t::kShiftAsr, true, 1}}, "r4,asr r1"},
      {{true, 0, 2, {4, armv4t::kShiftRor, false, 31}}, "r4,ror #31"},
      {{true, 0, 2, {4, armv4t::kShiftRrx, false, 0}}, "r4,rrx"},
      {{true, 0, 2, {4, 9, false, 2}}, "r4,? #2"},
  };
  for (const Row& r : rows) {
    // The prefix shows that the helper appends to the string rather than replacing it.
    std::string text = "x=";
    armv4t::format_operand2(text, r.op2);
    EXPECT_EQ(text, std::string("x=") + r.want);
  }
  std::string list;
  armv4t::format_register_list(list, 0);
  EXPECT_EQ(list, "{}");
  list.clear();
  armv4t::format_register_list(list, 0xFFFF);
  EXPECT_EQ(list, "{r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,r13,r14,r15}");
  list = "ldm ";
  armv4t::format_register_list(list, 0x8001);
  EXPECT_EQ(list, "ldm {r0,r15}");
}

}  // namespace
