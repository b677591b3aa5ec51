/*
 * Runs single decoded instructions through Cpu::execute and checks registers, banks, flags,
 * memory, status and cycle count. Most tests share a fixture with a zeroed Cpu in system mode and
 * a flat RAM bus; its helpers decode one raw encoding at the current R15 and execute it at once,
 * so the instruction itself is not read from memory. A test sets up state, runs a step and
 * inspects the result, resetting R15 where the address matters. Two tests check the barrel shifter
 * and the layout of Cpu directly, and a sweep over many encodings checks general rules instead of
 * exact results.
 */
#include "armv4t/interpreter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "armv4t/decoder.h"
#include "armv4t/flat_bus.h"

namespace {

using armv4t::Cpu;
using armv4t::DecodedInsn;
using armv4t::ExecStatus;
using armv4t::Op;
using armv4t_test::FlatBus;

// The address is word-aligned, so Thumb tests that need bit 1 of the address set start at kCode +
// 2.
constexpr uint32_t kCode = 0x03000100;  // IWRAM: below the ROM, so prefetch corrections apply
// Starting 0x100 bytes into the region leaves room below for descending transfers; the lowest word
// the tests place there is at kData - 0x80.
constexpr uint32_t kData = 0x02000100;  // EWRAM

// Gives failure messages a readable status. The status value is the index into the table, so the
// names must stay in the order 0 to 5 that CpuLayout pins down.
const char* status_name(ExecStatus s) {
  static const char* const names[] = {"Next", "Branched", "ModeChanged", "Swi", "Undefined", "NotImplemented"};
  return names[static_cast<int>(s)];
}

// Fixture for one-step tests. GoogleTest constructs a new one for each test, so registers, memory
// and timing knobs do not carry over between tests, but they do carry over between the rows of a
// loop inside one test.
class Interp : public ::testing::Test {
 protected:
  Interp() {
    // Zeroing the whole record gives the banks, saved status registers and flags known values. The
    // mode has to be set afterwards, because zero is not one of the named modes. System mode is
    // privileged and uses the user registers, so banking stays out of the way until a test asks
    // for it.
    std::memset(&cpu, 0, sizeof cpu);
    cpu.mode = armv4t::kModeSystem;
    cpu.r[15] = kCode;
  }

  // Decodes the word as if it stood at the current R15 and executes it. R15 is left where the step
  // put it, so a second call continues from there unless the test resets it. The cycles member is
  // passed along to receive the cost of the step.
  ExecStatus arm(uint32_t word) {
    DecodedInsn d;
    armv4t::decode_arm(d, word, cpu.r[15]);
    return cpu.execute(bus, d, &cycles);
  }
  // The Thumb counterpart of arm(). The helper picks the decoder, not cpu.thumb, so a test that
  // depends on the processor state must also call set_thumb.
  ExecStatus thumb(uint16_t halfword) {
    DecodedInsn d;
    armv4t::decode_thumb(d, halfword, cpu.r[15]);
    return cpu.execute(bus, d, &cycles);
  }
  // The state is held twice, in cpu.thumb and as the T bit in flags. Both are written here because
  // the two must agree; the encoding sweep asserts that after its steps.
  void set_thumb(bool on) {
    cpu.thumb = on;
    cpu.flags = static_cast<uint8_t>(on ? cpu.flags | armv4t::kFlagT : cpu.flags & ~armv4t::kFlagT);
  }
  // Flags as a 4-bit NZCV value.
  unsigned nzcv() const { return ((cpu.flags & 1) << 3) | ((cpu.flags & 2) << 1) | ((cpu.flags & 4) >> 1) | ((cpu.flags & 8) >> 3); }
  // Inverse of nzcv(). The value has N as its top bit, while cpu.flags stores N, Z, C and V from
  // bit 0 upwards, so the order is mirrored: 0xA (N and C) becomes 0x5 in flags. The upper four
  // bits, which include T, are kept.
  void set_nzcv(unsigned v) {
    cpu.flags = static_cast<uint8_t>((cpu.flags & 0xF0) | ((v >> 3) & 1) | (((v >> 2) & 1) << 1) |
                                     (((v >> 1) & 1) << 2) | ((v & 1) << 3));
  }
  // Enter a mode with the given stack pointers already in place.
  void enter(uint8_t mode) { cpu.mode = mode; }

  FlatBus bus;
  Cpu cpu;
  // Cost of the latest step run through arm() or thumb().
  uint32_t cycles = 0;
};

// Calls the shifter without a Cpu, covering amounts around the limits 0, 31, 32, 33 and 255, where
// the result or the carry changes its rule.
TEST(BarrelShift, EveryShiftAndCount) {
  struct Row {
    uint8_t shift;
    uint32_t value, amount;
    bool immediate_zero, carry_in;
    uint32_t want;
    bool want_carry;
  };
  // Both end bits are set and the rest are clear, so a bit shifted out at either end shows up in
  // the carry. LSL by 1 drops bit 31 and gives 2 with carry set; LSL by 32 gives 0 with bit 0 as
  // the carry; LSL by 33 gives 0 with carry clear.
  const uint32_t v = 0x80000001;
  // The immediate_zero column separates two meanings of amount 0. With it clear, LSR by 0 returns
  // the value and the incoming carry; with it set, LSR and ASR act as shifts by 32. ROR uses the
  // amount modulo 32, so 255 acts as 31 and turns 0x80000001 into 3. RRX of 3 with carry in shifts
  // right by one and puts the carry on top, giving 0x80000001. The last row uses a shift code
  // outside the named ones and expects value and carry back unchanged.
  const Row rows[] = {
      {armv4t::kShiftLsl, v, 0, true, true, v, true},
      {armv4t::kShiftLsl, v, 1, false, false, 0x00000002, true},
      {armv4t::kShiftLsl, v, 31, false, true, 0x80000000, false},
      {armv4t::kShiftLsl, v, 32, false, false, 0, true},
      {armv4t::kShiftLsl, v, 33, false, true, 0, false},
      {armv4t::kShiftLsl, v, 255, false, true, 0, false},
      {armv4t::kShiftLsr, v, 0, false, false, v, false},
      {armv4t::kShiftLsr, v, 0, true, false, 0, true},
      {armv4t::kShiftLsr, v, 1, false, false, 0x40000000, true},
      {armv4t::kShiftLsr, v, 31, false, true, 1, false},
      {armv4t::kShiftLsr, v, 32, false, false, 0, true},
      {armv4t::kShiftLsr, v, 33, false, true, 0, false},
      {armv4t::kShiftLsr, v, 255, false, true, 0, false},
      {armv4t::kShiftAsr, v, 0, false, true, v, true},
      {armv4t::kShiftAsr, v, 0, true, false, 0xFFFFFFFF, true},
      {armv4t::kShiftAsr, v, 1, false, false, 0xC0000000, true},
      {armv4t::kShiftAsr, v, 31, false, true, 0xFFFFFFFF, false},
      {armv4t::kShiftAsr, v, 32, false, false, 0xFFFFFFFF, true},
      {armv4t::kShiftAsr, v, 33, false, false, 0xFFFFFFFF, true},
      {armv4t::kShiftAsr, v, 255, false, false, 0xFFFFFFFF, true},
      {armv4t::kShiftAsr, 0x40000000, 32, false, true, 0, false},
      {armv4t::kShiftAsr, 0x40000000, 0, true, true, 0, false},
      {armv4t::kShiftRor, v, 0, true, false, v, false},
      {armv4t::kShiftRor, v, 1, false, false, 0xC0000000, true},
      {armv4t::kShiftRor, v, 31, false, true, 0x00000003, false},
      {armv4t::kShiftRor, v, 32, false, false, v, true},
      {armv4t::kShiftRor, v, 33, false, false, 0xC0000000, true},
      {armv4t::kShiftRor, v, 255, false, true, 0x00000003, false},
      {armv4t::kShiftRor, 0x40000000, 64, false, true, 0x40000000, false},
      {armv4t::kShiftRrx, 3, 0, false, true, 0x80000001, true},
      {armv4t::kShiftRrx, 2, 0, false, false, 1, false},
      {7, v, 4, false, true, v, true},
  };
  for (const Row& r : rows) {
    // barrel_shift takes the value before the shift kind, the reverse of the order in Row.
    armv4t::ShiftResult got = armv4t::barrel_shift(r.value, r.shift, r.amount, r.immediate_zero, r.carry_in);
    EXPECT_EQ(got.value, r.want) << "shift " << int(r.shift) << " by " << r.amount << " iz " << r.immediate_zero;
    EXPECT_EQ(got.carry, r.want_carry) << "shift " << int(r.shift) << " by " << r.amount << " iz " << r.immediate_zero;
  }
}

// Shifts through execute: register-specified counts use the low byte of Rs
// and cost one cycle more; immediate encodings use the 32 rules.
TEST_F(Interp, DataProcessingShiftForms) {
  // The same shift rules seen from the instruction side: r1 is the value shifted, r2 holds the
  // count for the register forms, and r0 receives the result.
  struct Row {
    const char* text;
    uint32_t word, r1, r2;
    bool carry_in;
    uint32_t want;
    bool want_carry;
    uint32_t want_cycles;
  };
  // A count of 0x100 has a low byte of 0, so value and carry are kept, and 0x101 shifts by 1. In
  // the immediate rows, 0xE1B00021 has a zero amount field with LSR, which means 32, and a zero
  // amount with ROR, as in 0xE1B00061, means RRX. The bus has no fetch waits here, so the costs
  // are 1 for an immediate shift and 2 for a register count.
  const Row rows[] = {
      {"lsls r0,r1,r2 #0", 0xE1B00211, 0x80000001, 0, true, 0x80000001, true, 2},
      {"lsls r0,r1,r2 #0 keeps clear C", 0xE1B00211, 0x80000001, 0x100, false, 0x80000001, false, 2},
      {"lsls r0,r1,r2 #1", 0xE1B00211, 0x80000001, 1, false, 2, true, 2},
      {"lsls r0,r1,r2 #0x101 uses low byte", 0xE1B00211, 0x80000001, 0x101, false, 2, true, 2},
      {"lsls r0,r1,r2 #31", 0xE1B00211, 0x80000001, 31, true, 0x80000000, false, 2},
      {"lsls r0,r1,r2 #32", 0xE1B00211, 0x80000001, 32, false, 0, true, 2},
      {"lsls r0,r1,r2 #33", 0xE1B00211, 0x80000001, 33, true, 0, false, 2},
      {"lsls r0,r1,r2 #255", 0xE1B00211, 0x80000001, 255, true, 0, false, 2},
      {"lsrs r0,r1,r2 #0", 0xE1B00231, 0x80000001, 0, true, 0x80000001, true, 2},
      {"lsrs r0,r1,r2 #32", 0xE1B00231, 0x80000001, 32, false, 0, true, 2},
      {"lsrs r0,r1,r2 #33", 0xE1B00231, 0x80000001, 33, true, 0, false, 2},
      {"asrs r0,r1,r2 #0", 0xE1B00251, 0x80000001, 0, false, 0x80000001, false, 2},
      {"asrs r0,r1,r2 #31", 0xE1B00251, 0x80000001, 31, false, 0xFFFFFFFF, false, 2},
      {"asrs r0,r1,r2 #255", 0xE1B00251, 0x80000001, 255, false, 0xFFFFFFFF, true, 2},
      {"rors r0,r1,r2 #32", 0xE1B00271, 0x80000001, 32, false, 0x80000001, true, 2},
      {"rors r0,r1,r2 #33", 0xE1B00271, 0x80000001, 33, false, 0xC0000000, true, 2},
      {"rrxs r0,r1", 0xE1B00061, 0x00000003, 0, true, 0x80000001, true, 1},
      {"lsls r0,r1,#1", 0xE1B00081, 0x80000001, 0, false, 2, true, 1},
      {"lsrs r0,r1,#32", 0xE1B00021, 0x80000001, 0, false, 0, true, 1},
      {"asrs r0,r1,#32", 0xE1B00041, 0x80000001, 0, false, 0xFFFFFFFF, true, 1},
      {"rors r0,r1,#31", 0xE1B00FE1, 0x80000001, 0, false, 3, false, 1},
  };
  for (const Row& r : rows) {
    // The previous row moved R15 on by 4, and the check at the end of the loop expects it to start
    // from kCode.
    cpu.r[15] = kCode;
    cpu.r[1] = r.r1;
    cpu.r[2] = r.r2;
    set_nzcv(r.carry_in ? 0x3 : 0x1);  // V set: logical operations keep it
    ASSERT_EQ(arm(r.word), ExecStatus::Next) << r.text;
    EXPECT_EQ(cpu.r[0], r.want) << r.text;
    // In the packed value C is bit 1, V is bit 0, Z is bit 2 and N is bit 3.
    EXPECT_EQ((nzcv() >> 1) & 1, r.want_carry ? 1u : 0u) << r.text;
    EXPECT_EQ(nzcv() & 1, 1u) << r.text << ": V must be kept";
    EXPECT_EQ((nzcv() >> 3) & 1, r.want >> 31) << r.text;
    EXPECT_EQ((nzcv() >> 2) & 1, r.want == 0 ? 1u : 0u) << r.text;
    EXPECT_EQ(cycles, r.want_cycles) << r.text;
    EXPECT_EQ(cpu.r[15], kCode + 4) << r.text;
  }
}

TEST_F(Interp, DataProcessingResultsAndFlags) {
  // r0_in is the value of the destination before the step. It is 7 in the rows below, so a compare
  // or test that wrongly wrote its result would replace the 7.
  struct Row {
    const char* text;
    uint32_t word, r1, r2;
    unsigned flags_in;
    uint32_t r0_in, want;
    unsigned want_flags;  // NZCV
  };
  // C after a subtraction means that no borrow occurred: 0 - 1 gives 0xFFFFFFFF with N alone
  // (0x8), while 0x80000000 - 1 gives 0x7FFFFFFF with C and V (0x3). SBC and RSC subtract one more
  // when C is clear, so 5 - 5 becomes 0xFFFFFFFF. Logical operations take N and Z from the result
  // and keep V: MVN of 0xFFFFFFFF starts with N and V (0x9) and ends with Z and V (0x5).
  const Row rows[] = {
      {"adds carry out", 0xE0910002, 0xFFFFFFFF, 1, 0x0, 7, 0, 0x6},
      {"adds overflow", 0xE0910002, 0x7FFFFFFF, 1, 0x0, 7, 0x80000000, 0x9},
      {"subs equal", 0xE0510002, 5, 5, 0x0, 7, 0, 0x6},
      {"subs borrow", 0xE0510002, 0, 1, 0x2, 7, 0xFFFFFFFF, 0x8},
      {"subs overflow", 0xE0510002, 0x80000000, 1, 0x0, 7, 0x7FFFFFFF, 0x3},
      {"adcs with carry", 0xE0B10002, 0xFFFFFFFF, 0, 0x2, 7, 0, 0x6},
      {"adcs without carry", 0xE0B10002, 1, 1, 0x0, 7, 2, 0x0},
      {"sbcs without carry borrows one", 0xE0D10002, 5, 5, 0x0, 7, 0xFFFFFFFF, 0x8},
      {"sbcs with carry", 0xE0D10002, 5, 5, 0x2, 7, 0, 0x6},
      {"rsbs", 0xE0710002, 1, 0, 0x0, 7, 0xFFFFFFFF, 0x8},
      {"rscs with carry", 0xE0F10002, 1, 3, 0x2, 7, 2, 0x2},
      {"rscs without carry", 0xE0F10002, 1, 3, 0x0, 7, 1, 0x2},
      {"cmp writes no register", 0xE1510002, 1, 2, 0x0, 7, 7, 0x8},
      {"cmn", 0xE1710002, 0xFFFFFFFF, 1, 0x0, 7, 7, 0x6},
      {"tst keeps V and C of an unshifted register", 0xE1110002, 0xF0, 0x0F, 0x3, 7, 7, 0x7},
      {"teq", 0xE1310002, 0x80000000, 0, 0x0, 7, 7, 0x8},
      {"ands", 0xE0110002, 0xFF00FF00, 0x0FF00FF0, 0x0, 7, 0x0F000F00, 0x0},
      {"bics", 0xE1D10002, 0xFFFFFFFF, 0x0000FFFF, 0x0, 7, 0xFFFF0000, 0x8},
      {"mvns", 0xE1F00001, 0xFFFFFFFF, 0, 0x9, 7, 0, 0x5},
      {"orrs", 0xE1910002, 0x80000000, 1, 0x0, 7, 0x80000001, 0x8},
      {"eors", 0xE0310002, 0x12345678, 0x12345678, 0x8, 7, 0, 0x4},
  };
  for (const Row& r : rows) {
    cpu.r[15] = kCode;
    cpu.r[0] = r.r0_in;
    cpu.r[1] = r.r1;
    cpu.r[2] = r.r2;
    // The incoming flags matter twice: ADC, SBC and RSC read C, and the logical rows show which
    // flags survive.
    set_nzcv(r.flags_in);
    ASSERT_EQ(arm(r.word), ExecStatus::Next) << r.text;
    EXPECT_EQ(cpu.r[0], r.want) << r.text;
    EXPECT_EQ(nzcv(), r.want_flags) << r.text;
  }
}

TEST_F(Interp, ProgramCounterReads) {
  // With r1 and r2 zero the shifted operand below adds nothing, so r0 shows the PC value alone.
  cpu.r[1] = 0;
  cpu.r[2] = 0;
  arm(0xE28F0000);  // add r0, pc, #0
  EXPECT_EQ(cpu.r[0], kCode + 8);
  cpu.r[15] = kCode;
  arm(0xE08F0211);  // add r0, pc, r1, lsl r2: one more word with a register shift
  EXPECT_EQ(cpu.r[0], kCode + 12);
  cpu.r[15] = kCode;
  arm(0xE1A0000F);  // mov r0, pc
  EXPECT_EQ(cpu.r[0], kCode + 8);
  cpu.r[15] = kCode;
  cpu.r[1] = kData;
  arm(0xE581F000);  // str pc, [r1]
  // A stored PC reads one word further on than the PC used as an operand by MOV above: 12 bytes
  // past the instruction rather than 8.
  EXPECT_EQ(bus.peek32(kData), kCode + 12);

  set_thumb(true);
  // At kCode + 2 the Thumb PC reads as kCode + 6, which is not word-aligned. MOV returns it as it
  // is, while the PC-relative ADD and LDR first round it down to kCode + 4; at kCode itself the
  // two rules would give the same value.
  cpu.r[15] = kCode + 2;
  thumb(0x4678);  // mov r0, pc
  EXPECT_EQ(cpu.r[0], kCode + 6);
  cpu.r[15] = kCode + 2;
  thumb(0xA002);  // add r0, pc, #8: word-aligned base
  EXPECT_EQ(cpu.r[0], kCode + 4 + 8);
  // The literal sits at the rounded base kCode + 4 plus the offset 4.
  bus.poke32(kCode + 8, 0xCAFEF00D);
  cpu.r[15] = kCode + 2;
  thumb(0x4801);  // ldr r0, [pc, #4]
  EXPECT_EQ(cpu.r[0], 0xCAFEF00Du);
}

// Covers writes to R15 by flag-setting instructions, which restore the CPSR from the saved one in
// modes that have an SPSR, and the neighbouring cases that must not do so or must not branch. The
// mode is entered by assignment, so registers and banks are placed by hand.
TEST_F(Interp, ExceptionReturnFromDataProcessing) {
  // movs pc, lr in IRQ mode: CPSR = SPSR_irq, banks switched, R15 unaligned.
  enter(armv4t::kModeIrq);
  // The live R13 and R14 belong to IRQ mode, and bank 0 holds the user and system pair. After the
  // return the two pairs must have changed places: the live values come from bank 0 and the IRQ
  // values are saved in bank 2.
  cpu.r[13] = 0x03007FA0;
  cpu.r[14] = 0x08000123;
  cpu.r13_bank[0] = 0x03007F00;
  cpu.r14_bank[0] = 0x0800AAAA;
  // The saved value has Z and C set and mode 0x1F, system. The flags beforehand are N alone, so
  // the CPSR check cannot pass on leftovers.
  cpu.spsr_bank[2] = 0x6000001F;
  set_nzcv(0x8);
  EXPECT_EQ(arm(0xE1B0F00E), ExecStatus::ModeChanged);
  EXPECT_EQ(cpu.r[15], 0x08000123u);
  EXPECT_EQ(cpu.mode, armv4t::kModeSystem);
  EXPECT_EQ(cpu.cpsr(), 0x6000001Fu);
  EXPECT_EQ(cpu.r[13], 0x03007F00u);
  EXPECT_EQ(cpu.r[14], 0x0800AAAAu);
  EXPECT_EQ(cpu.r13_bank[2], 0x03007FA0u);
  EXPECT_EQ(cpu.r14_bank[2], 0x08000123u);

  // subs pc, lr, #4 into Thumb state.
  enter(armv4t::kModeSupervisor);
  cpu.r[15] = kCode;
  cpu.r[14] = 0x08000105;
  // 0x3F is system mode 0x1F plus the T bit 0x20, so the return must also switch both copies of
  // the Thumb state. The target 0x08000105 - 4 = 0x08000101 is expected with bit 0 still in place.
  cpu.spsr_bank[3] = 0x0000003F;
  EXPECT_EQ(arm(0xE25EF004), ExecStatus::ModeChanged);
  EXPECT_EQ(cpu.r[15], 0x08000101u);
  EXPECT_TRUE(cpu.thumb);
  EXPECT_TRUE(cpu.flags & armv4t::kFlagT);

  // In user and system mode the S bit only sets the flags: the result is a
  // plain branch with bits 1-0 cleared and N, Z, C taken from the result.
  for (uint8_t mode : {armv4t::kModeUser, armv4t::kModeSystem}) {
    std::memset(&cpu, 0, sizeof cpu);
    enter(mode);
    cpu.r[15] = kCode;
    cpu.r[14] = 0x80000002;
    // User and system mode map to bank 0. The value there names supervisor mode 0x13, so a step
    // that treated bank 0 as a real SPSR would fail the mode check.
    cpu.spsr_bank[0] = 0x00000013;
    EXPECT_EQ(arm(0xE1B0F00E), ExecStatus::Branched);
    // The link register held 0x80000002: the branch target loses bit 1, and the N flag comes from
    // bit 31.
    EXPECT_EQ(cpu.r[15], 0x80000000u);
    EXPECT_EQ(cpu.mode, mode);
    EXPECT_EQ(nzcv(), 0x8u);
  }

  // A compare with Rd 15 and S in a privileged mode restores the CPSR and
  // goes on with the next instruction; the computed flags are dropped.
  std::memset(&cpu, 0, sizeof cpu);
  enter(armv4t::kModeFiq);
  cpu.r[15] = kCode;
  cpu.r[8] = 0x40;
  cpu.r8_r12_usr[0] = 0x20;
  // The saved status has Z alone and system mode. The compare itself, PC minus 0, would set C
  // alone, so the expected 0x4 proves that the restored flags win. R8 tells whether the register
  // set changed too: 0x40 is the FIQ value and 0x20 the user one.
  cpu.spsr_bank[1] = 0x4000001F;
  cpu.r[0] = 0;
  EXPECT_EQ(arm(0xE15FF000), ExecStatus::Next);  // cmp pc, r0 with Rd 15: no exception return
  EXPECT_EQ(cpu.mode, armv4t::kModeSystem);
  EXPECT_EQ(cpu.r[8], 0x20u);
  EXPECT_EQ(nzcv(), 0x4u);
  EXPECT_EQ(cpu.r[15], kCode + 4);
  EXPECT_EQ(cycles, 1u);  // no pipeline refill
  // In system mode it is an ordinary compare.
  cpu.r[15] = kCode;
  cpu.r[1] = 0;
  EXPECT_EQ(arm(0xE111F002), ExecStatus::Next);  // tsts r1, r2 with Rd 15
  EXPECT_EQ(nzcv(), 0x4u);
  EXPECT_EQ(cpu.r[15], kCode + 4);

  // Thumb's high-register CMP with PC first is a plain compare in every mode:
  // the flags are set, the mode and banks stay. PC reads as the address + 4.
  struct ThumbCmp {
    uint8_t mode;
    uint16_t halfword;
    uint32_t rm;
    unsigned want;  // NZCV
  };
  // The compare subtracts rm from 0x03000104. An equal value gives Z and C; 0xF0000000 is larger
  // as an unsigned number, so C is clear, and the difference 0x13000104 is positive, so no flag
  // remains; kCode + 8 gives -4 and sets N.
  const ThumbCmp thumb_cases[] = {
      {armv4t::kModeIrq, 0x4587, kCode + 4, 0x6},         // cmp pc, r0: equal
      {armv4t::kModeSupervisor, 0x45B7, 0, 0x2},         // cmp pc, r6: 0x03000104 > 0
      {armv4t::kModeFiq, 0x45C7, 0xF0000000u, 0x0},      // cmp pc, r8 (FIQ's own r8): borrow
      {armv4t::kModeUndefined, 0x4587, kCode + 8, 0x8},  // cmp pc, r0: below
      {armv4t::kModeSystem, 0x4587, kCode + 4, 0x6},
  };
  for (const ThumbCmp& c : thumb_cases) {
    std::memset(&cpu, 0, sizeof cpu);
    enter(c.mode);
    set_thumb(true);
    cpu.r[15] = kCode;
    // The encodings name r0, r6 or r8 as the second operand, so all three receive the value and
    // one setup serves all the rows.
    cpu.r[0] = cpu.r[6] = cpu.r[8] = c.rm;
    // The user R8 differs from the live one, and the SPSRs of the privileged modes used here name
    // system mode. A mistaken exception return would therefore show up in the mode, in the Thumb
    // state and, from FIQ, in R8.
    cpu.r8_r12_usr[0] = 0x1234;
    cpu.spsr_bank[1] = cpu.spsr_bank[2] = cpu.spsr_bank[3] = cpu.spsr_bank[5] = 0x0000001F;
    EXPECT_EQ(thumb(c.halfword), ExecStatus::Next) << std::hex << c.halfword << " mode " << +c.mode;
    EXPECT_EQ(cpu.mode, c.mode);
    EXPECT_TRUE(cpu.thumb);
    EXPECT_EQ(nzcv(), c.want) << std::hex << c.halfword << " mode " << +c.mode;
    EXPECT_EQ(cpu.r[15], kCode + 2);
    EXPECT_EQ(cpu.r[8], c.rm);
  }
}

TEST_F(Interp, MisalignedLoadsAndStores) {
  // In little-endian order the bytes from kData are 11 22 33 44 and then 80 7F FF 80. The second
  // word mixes bytes and halfwords with and without the sign bit, for the signed loads.
  bus.poke32(kData, 0x44332211);
  bus.poke32(kData + 4, 0x80FF7F80);
  struct Row {
    const char* text;
    uint32_t word, offset, want;
  };
  // A misaligned LDR reads the aligned word and rotates it right by 8 bits for every byte of
  // offset, so at +1 0x44332211 becomes 0x11443322. LDRH rotates the zero-extended halfword as a
  // 32-bit value: 0x2211 becomes 0x11000022. LDRSH at an odd address sign-extends the single byte
  // there, so +7 reads 0x80 and gives 0xFFFFFF80.
  const Row rows[] = {
      {"ldr +0", 0xE5910000, 0, 0x44332211}, {"ldr +1", 0xE5910000, 1, 0x11443322},
      {"ldr +2", 0xE5910000, 2, 0x22114433}, {"ldr +3", 0xE5910000, 3, 0x33221144},
      {"ldrh +0", 0xE1D100B0, 0, 0x2211},    {"ldrh +1 rotates", 0xE1D100B0, 1, 0x11000022},
      {"ldrh +2", 0xE1D100B0, 2, 0x4433},    {"ldrsh +4", 0xE1D100F0, 4, 0x7F80},
      {"ldrsh +5 is the byte", 0xE1D100F0, 5, 0x7F}, {"ldrsh +6", 0xE1D100F0, 6, 0xFFFF80FF},
      {"ldrsh +7 is the byte", 0xE1D100F0, 7, 0xFFFFFF80}, {"ldrsb +4", 0xE1D100D0, 4, 0xFFFFFF80},
      {"ldrsb +5", 0xE1D100D0, 5, 0x7F},     {"ldrb +3", 0xE5D10000, 3, 0x44},
  };
  for (const Row& r : rows) {
    cpu.r[15] = kCode;
    cpu.r[1] = kData + r.offset;
    ASSERT_EQ(arm(r.word), ExecStatus::Next) << r.text;
    EXPECT_EQ(cpu.r[0], r.want) << r.text;
  }
  cpu.r[0] = 0xA1B2C3D4;
  // Stores do not rotate. The offsets 0x12, 0x23 and 0x33 use separate words that start as zero,
  // so the position of the written bytes is visible: the halfword lands at 0x22, the upper half of
  // its word, and the byte at 0x33, the top byte.
  cpu.r[1] = kData + 0x12;
  arm(0xE5810000);  // str r0, [r1]: aligned down
  EXPECT_EQ(bus.peek32(kData + 0x10), 0xA1B2C3D4u);
  cpu.r[1] = kData + 0x23;
  arm(0xE1C100B0);  // strh r0, [r1]: aligned down, low half
  EXPECT_EQ(bus.peek32(kData + 0x20), 0xC3D40000u);
  cpu.r[1] = kData + 0x33;
  arm(0xE5C10000);  // strb r0, [r1]
  EXPECT_EQ(bus.peek32(kData + 0x30), 0xD4000000u);
}

TEST_F(Interp, SingleTransferIndexingAndWriteback) {
  // The word at kData holds 0x1020 and the value rises by 4 with the address, so a loaded value
  // tells which address was read: 0x1024 means kData + 4.
  for (uint32_t a = 0; a < 0x40; a += 4) bus.poke32(kData + a - 0x20, 0x1000 + a);
  // Restores the registers the next case depends on. Memory is not restored, so the store further
  // down stays in effect for the later cases.
  auto reset = [&] {
    cpu.r[15] = kCode;
    cpu.r[0] = 0;
    cpu.r[1] = kData;
    cpu.r[2] = 0;
  };
  reset();
  arm(0xE5B10004);  // ldr r0, [r1, #4]!
  EXPECT_EQ(cpu.r[0], 0x1024u);
  EXPECT_EQ(cpu.r[1], kData + 4);
  reset();
  arm(0xE5B11004);  // ldr r1, [r1, #4]!: the loaded value wins
  EXPECT_EQ(cpu.r[1], 0x1024u);
  reset();
  // Post-indexed: the load uses the old base and reads 0x1020, and the offset is applied to r1
  // afterwards.
  arm(0xE4110004);  // ldr r0, [r1], #-4
  EXPECT_EQ(cpu.r[0], 0x1020u);
  EXPECT_EQ(cpu.r[1], kData - 4);
  reset();
  arm(0xE5A11004);  // str r1, [r1, #4]!: stores the old base
  EXPECT_EQ(bus.peek32(kData + 4), kData);
  EXPECT_EQ(cpu.r[1], kData + 4);
  reset();
  cpu.r[2] = 2;
  arm(0xE7910102);  // ldr r0, [r1, r2, lsl #2]
  EXPECT_EQ(cpu.r[0], 0x1028u);
  EXPECT_EQ(cpu.r[1], kData);
  reset();
  // An ASR field of zero means 32, which turns 0x80000000 into -1. Subtracting -1 gives the
  // address kData + 1, and the misaligned load rotates 0x1020 right by 8 to 0x20000010.
  cpu.r[2] = 0x80000000;
  arm(0xE7110042);  // ldr r0, [r1, -r2, asr #32]: offset -1 subtracted
  EXPECT_EQ(cpu.r[0], 0x20000010u);
  reset();
  // Loading R15 is a branch, and the low two bits of 0x08000203 are dropped from the target.
  bus.poke32(kData, 0x08000203);
  EXPECT_EQ(arm(0xE591F000), ExecStatus::Branched);  // ldr pc, [r1]
  EXPECT_EQ(cpu.r[15], 0x08000200u);
}

TEST_F(Interp, BlockTransferAddressing) {
  // first is the lowest address touched and final_base the written-back value. Registers go to
  // ascending addresses in ascending order even when the transfer counts down, so decrement-after
  // with three registers covers kData - 8 to kData and leaves kData - 12.
  struct Row {
    const char* text;
    uint32_t word;
    uint32_t first, final_base;
  };
  const Row rows[] = {
      {"ia", 0x0, kData, kData + 12},        {"ib", 0x01800000, kData + 4, kData + 12},
      {"da", 0x0, kData - 8, kData - 12},    {"db", 0x01000000, kData - 12, kData - 12},
  };
  // Both arrays follow the order of rows: ia, ib, da, db. The low bits 0x000E select r1 to r3, and
  // every word has write-back to r0.
  const uint32_t loads[] = {0xE8B0000E, 0xE9B0000E, 0xE830000E, 0xE930000E};
  const uint32_t stores[] = {0xE8A0000E, 0xE9A0000E, 0xE820000E, 0xE920000E};
  for (int i = 0; i < 4; ++i) {
    const Row& r = rows[i];
    // Fills each word with its own address, so a loaded register names the place it came from. It
    // is repeated for each mode because the stores at the end of the previous round overwrote some
    // words.
    for (uint32_t a = 0; a < 0x40; a += 4) bus.poke32(kData - 0x20 + a, kData - 0x20 + a);
    cpu.r[15] = kCode;
    cpu.r[0] = kData;
    ASSERT_EQ(arm(loads[i]), ExecStatus::Next) << r.text;
    EXPECT_EQ(cpu.r[1], r.first) << r.text;
    EXPECT_EQ(cpu.r[2], r.first + 4) << r.text;
    EXPECT_EQ(cpu.r[3], r.first + 8) << r.text;
    EXPECT_EQ(cpu.r[0], r.final_base) << r.text;

    cpu.r[15] = kCode;
    cpu.r[0] = kData;
    cpu.r[1] = 0x11;
    cpu.r[2] = 0x22;
    cpu.r[3] = 0x33;
    ASSERT_EQ(arm(stores[i]), ExecStatus::Next) << r.text;
    EXPECT_EQ(bus.peek32(r.first), 0x11u) << r.text;
    EXPECT_EQ(bus.peek32(r.first + 4), 0x22u) << r.text;
    EXPECT_EQ(bus.peek32(r.first + 8), 0x33u) << r.text;
    EXPECT_EQ(cpu.r[0], r.final_base) << r.text;
  }
}

// A base register inside the list has a different rule for stores, where its position decides
// which value goes out, and for loads, where the loaded value replaces the write-back. An empty
// list transfers R15 alone yet moves the base by 64, the size of sixteen registers.
TEST_F(Interp, BlockTransferBaseInListAndEmptyList) {
  cpu.r[1] = kData;
  cpu.r[2] = 0x22;
  arm(0xE8A10006);  // stmia r1!, {r1, r2}: lowest, stores the old base
  EXPECT_EQ(bus.peek32(kData), kData);
  EXPECT_EQ(cpu.r[1], kData + 8);

  cpu.r[15] = kCode;
  cpu.r[1] = 0x11;
  cpu.r[2] = kData + 0x10;
  // The base ends at kData + 0x18 after two words, and that value is what the second word holds.
  arm(0xE8A20006);  // stmia r2!, {r1, r2}: not lowest, stores the final base
  EXPECT_EQ(bus.peek32(kData + 0x10), 0x11u);
  EXPECT_EQ(bus.peek32(kData + 0x14), kData + 0x18);
  EXPECT_EQ(cpu.r[2], kData + 0x18);

  cpu.r[15] = kCode;
  bus.poke32(kData + 0x20, 0xAAAA);
  bus.poke32(kData + 0x24, 0xBBBB);
  cpu.r[1] = kData + 0x20;
  arm(0xE8B10006);  // ldmia r1!, {r1, r2}: the loaded value stays
  EXPECT_EQ(cpu.r[1], 0xAAAAu);
  EXPECT_EQ(cpu.r[2], 0xBBBBu);

  struct Empty {
    const char* text;
    uint32_t word;
    int32_t from;   // address of the R15 transfer relative to the base
    int32_t moved;  // final base relative to the base
  };
  // The single word is found where a sixteen-register transfer would put its lowest one:
  // decrement-after starts at -60 and decrement-before at -64.
  const Empty empties[] = {
      {"ldmia r0!,{}", 0xE8B00000, 0, 64},
      {"ldmib r0!,{}", 0xE9B00000, 4, 64},
      {"ldmda r0!,{}", 0xE8300000, -60, -64},
      {"ldmdb r0!,{}", 0xE9300000, -64, -64},
  };
  for (const Empty& e : empties) {
    // kData lies 0x80 bytes into the filled range, so the word at the base holds 0x08000080 and
    // the loaded R15 gives away the offset. For ldmda that is 0x08000080 - 60 = 0x08000044. Adding
    // a negative offset cast to uint32_t wraps to the same result.
    for (uint32_t a = 0; a < 0x100; a += 4) bus.poke32(kData - 0x80 + a, 0x08000000 + a);
    cpu.r[15] = kCode;
    cpu.r[0] = kData;
    EXPECT_EQ(arm(e.word), ExecStatus::Branched) << e.text;
    EXPECT_EQ(cpu.r[15], 0x08000080u + static_cast<uint32_t>(e.from)) << e.text;
    EXPECT_EQ(cpu.r[0], kData + static_cast<uint32_t>(e.moved)) << e.text;
  }
  cpu.r[15] = kCode;
  cpu.r[0] = kData;
  EXPECT_EQ(arm(0xE8A00000), ExecStatus::Next);  // stmia r0!, {}
  EXPECT_EQ(bus.peek32(kData), kCode + 12);
  EXPECT_EQ(cpu.r[0], kData + 64);

  cpu.r[15] = kCode;
  cpu.r[0] = kData + 0x40;
  arm(0xE8808000);  // stmia r0, {pc}
  EXPECT_EQ(bus.peek32(kData + 0x40), kCode + 12);

  set_thumb(true);
  // An empty Thumb store writes the instruction address plus 6, here kCode + 8, and moves the base
  // by 0x40 as the ARM form does.
  cpu.r[15] = kCode + 2;
  cpu.r[0] = kData + 0x80;
  EXPECT_EQ(thumb(0xC000), ExecStatus::Next);  // stmia r0!, {}
  EXPECT_EQ(bus.peek32(kData + 0x80), kCode + 8);
  EXPECT_EQ(cpu.r[0], kData + 0xC0);
}

// With the S bit and no R15 in the list, the transfer uses the user registers whatever the current
// mode. The values in the live registers differ from those in the user bank, so a mix-up shows in
// memory or in the registers.
TEST_F(Interp, BlockTransferUserBank) {
  enter(armv4t::kModeIrq);
  cpu.r[13] = 0x03007FA0;
  cpu.r[14] = 0x0800CCCC;
  cpu.r13_bank[0] = 0xAAAA0000;
  cpu.r14_bank[0] = 0xBBBB0000;
  cpu.r[0] = kData;
  arm(0xE8C06000);  // stmia r0, {sp, lr}^
  EXPECT_EQ(bus.peek32(kData), 0xAAAA0000u);
  EXPECT_EQ(bus.peek32(kData + 4), 0xBBBB0000u);
  bus.poke32(kData, 0x1111);
  bus.poke32(kData + 4, 0x2222);
  cpu.r[15] = kCode;
  arm(0xE8D06000);  // ldmia r0, {sp, lr}^
  // The load fills the saved user pair, and the live IRQ pair must stay as it was.
  EXPECT_EQ(cpu.r13_bank[0], 0x1111u);
  EXPECT_EQ(cpu.r14_bank[0], 0x2222u);
  EXPECT_EQ(cpu.r[13], 0x03007FA0u);
  EXPECT_EQ(cpu.r[14], 0x0800CCCCu);

  // FIQ mode also has its own R8 to R12, so the user copies of those live in r8_r12_usr, with R8
  // at index 0. The base r0 is not banked and still holds kData.
  enter(armv4t::kModeFiq);
  cpu.r[8] = 0xF8;
  cpu.r[9] = 0xF9;
  cpu.r8_r12_usr[0] = 0x08;
  cpu.r8_r12_usr[1] = 0x09;
  cpu.r[15] = kCode;
  arm(0xE8C00300);  // stmia r0, {r8, r9}^
  EXPECT_EQ(bus.peek32(kData), 0x08u);
  EXPECT_EQ(bus.peek32(kData + 4), 0x09u);
  cpu.r[15] = kCode;
  arm(0xE8D00300);  // ldmia r0, {r8, r9}^
  EXPECT_EQ(cpu.r8_r12_usr[0], 0x08u);
  EXPECT_EQ(cpu.r[8], 0xF8u);

  // Here there is no separate user copy to choose: R13 itself is stored.
  enter(armv4t::kModeSystem);
  cpu.r[13] = 0x5555;
  cpu.r[15] = kCode;
  arm(0xE8C06000);  // in system mode the live registers are the user ones
  EXPECT_EQ(bus.peek32(kData), 0x5555u);
}

TEST_F(Interp, BlockLoadWithPcAndSBitRestoresCpsr) {
  enter(armv4t::kModeSupervisor);
  cpu.r[13] = 0x03007FE0;
  cpu.r[14] = 0x0800EEEE;
  cpu.r13_bank[0] = 0x03007F00;
  cpu.spsr_bank[3] = 0x2000003F;  // system, Thumb, C
  // The stack holds the new r0 and then the return address. The saved status selects Thumb, and
  // the target 0x08000201 is expected with bit 0 cleared, unlike the data-processing return, which
  // keeps it.
  bus.poke32(0x03007FE0, 0x11);
  bus.poke32(0x03007FE4, 0x08000201);
  EXPECT_EQ(arm(0xE8FD8001), ExecStatus::ModeChanged);  // ldmfd sp!, {r0, pc}^
  EXPECT_EQ(cpu.r[0], 0x11u);
  EXPECT_EQ(cpu.r[15], 0x08000200u);
  EXPECT_EQ(cpu.mode, armv4t::kModeSystem);
  EXPECT_TRUE(cpu.thumb);
  EXPECT_EQ(nzcv(), 0x2u);
  // After the switch the live R13 is the system one from bank 0. The write-back must therefore
  // reach the supervisor pointer, two words on from 0x03007FE0, and not the register that is live
  // afterwards.
  EXPECT_EQ(cpu.r[13], 0x03007F00u);
  // The base is written back to the supervisor stack pointer.
  EXPECT_EQ(cpu.r13_bank[3], 0x03007FE8u);
  EXPECT_EQ(cpu.r14_bank[3], 0x0800EEEEu);

  // Without the S bit it is a plain return.
  enter(armv4t::kModeSupervisor);
  // The same two stack words are read again, since the load did not change them. This time the
  // mode must stay supervisor and the live R13 moves by 8.
  cpu.r[13] = 0x03007FE0;
  cpu.r[15] = kCode;
  EXPECT_EQ(arm(0xE8BD8001), ExecStatus::Branched);  // pop {r0, pc}
  EXPECT_EQ(cpu.r[15], 0x08000200u);
  EXPECT_EQ(cpu.mode, armv4t::kModeSupervisor);
  EXPECT_EQ(cpu.r[13], 0x03007FE8u);
}

TEST_F(Interp, Swaps) {
  bus.poke32(kData, 0x44332211);
  cpu.r[1] = 0xDEADBEEF;
  // The word swap reads like a misaligned LDR, so the old value arrives rotated by 8, while the
  // store goes to the aligned address with the whole register unrotated.
  cpu.r[2] = kData + 1;
  arm(0xE1020091);  // swp r0, r1, [r2]
  EXPECT_EQ(cpu.r[0], 0x11443322u);
  EXPECT_EQ(bus.peek32(kData), 0xDEADBEEFu);
  cpu.r[15] = kCode;
  // After the first swap memory holds 0xDEADBEEF. Byte 2 is 0xAD, which is returned zero-extended,
  // and the low byte of r1, 0xEF, takes its place: 0xDEEFBEEF.
  cpu.r[2] = kData + 2;
  arm(0xE1420091);  // swpb r0, r1, [r2]
  EXPECT_EQ(cpu.r[0], 0xADu);
  EXPECT_EQ(bus.peek32(kData), 0xDEEFBEEFu);
}

// Results, flags and costs of the 32-bit and 64-bit forms. In the long forms r0 is the low half
// and r1 the high half of the result, r2 and r3 are the factors, and the accumulating forms add
// the old 64-bit value.
TEST_F(Interp, MultipliesAndTheirCycles) {
  struct Row {
    const char* text;
    uint32_t word;
    uint32_t r0, r1, r2, r3;
    uint32_t want_r0, want_r1;
    unsigned want_flags;  // from NZCV 0x3 (C and V set beforehand)
    uint32_t want_cycles;
  };
  // The cost depends on how many low bytes of the multiplier matter. For MUL, 0xFFFFFFFF counts as
  // one byte because its upper bits are all ones, so the total is 1 + 1 = 2; UMULL treats it as
  // unsigned and counts four, 1 + 4 + 1 = 6. Accumulating adds a cycle, and so does a long result:
  // SMLAL with 0x80000000 costs 1 + 4 + 2 = 7. The flag-setting rows change N and Z and keep C and
  // V.
  const Row rows[] = {
      {"mul", 0xE0000291, 0, 3, 0xFFFFFFFF, 0, 0xFFFFFFFD, 3, 0x3, 2},
      {"mla", 0xE0203291, 0, 2, 0x100, 5, 0x205, 2, 0x3, 4},
      {"muls zero", 0xE0100291, 9, 0, 5, 0, 0, 0, 0x7, 2},
      {"umull", 0xE0810392, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFE, 0x3, 6},
      {"umlal", 0xE0A10392, 1, 2, 2, 3, 7, 2, 0x3, 4},
      {"smull", 0xE0C10392, 0, 0, 0xFFFFFFFE, 3, 0xFFFFFFFA, 0xFFFFFFFF, 0x3, 3},
      {"smlal", 0xE0E10392, 0, 0, 0x80000000, 0x80000000, 0, 0x40000000, 0x3, 7},
      {"smulls zero", 0xE0D10392, 5, 5, 0, 0xFFFF0000, 0, 0, 0x7, 4},
      {"smulls negative", 0xE0D10392, 0, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xB, 3},
  };
  for (const Row& r : rows) {
    cpu.r[15] = kCode;
    cpu.r[0] = r.r0;
    cpu.r[1] = r.r1;
    cpu.r[2] = r.r2;
    cpu.r[3] = r.r3;
    set_nzcv(0x3);
    ASSERT_EQ(arm(r.word), ExecStatus::Next) << r.text;
    EXPECT_EQ(cpu.r[0], r.want_r0) << r.text;
    EXPECT_EQ(cpu.r[1], r.want_r1) << r.text;
    EXPECT_EQ(nzcv(), r.want_flags) << r.text;
    EXPECT_EQ(cycles, r.want_cycles) << r.text;
  }
  // Thumb MUL counts the old destination's bytes.
  set_thumb(true);
  // The two runs swap the operands. The product would be the same, but 0x12345678 in the
  // destination counts four bytes and costs 5 cycles, while 2 counts one and costs 2.
  cpu.r[15] = kCode;
  cpu.r[0] = 0x12345678;
  cpu.r[1] = 2;
  thumb(0x4348);  // muls r0, r1
  EXPECT_EQ(cpu.r[0], 0x2468ACF0u);
  EXPECT_EQ(cycles, 5u);
  cpu.r[15] = kCode;
  cpu.r[0] = 2;
  cpu.r[1] = 0x12345678;
  thumb(0x4348);
  EXPECT_EQ(cycles, 2u);
}

TEST_F(Interp, StatusRegisterTransfers) {
  enter(armv4t::kModeSupervisor);
  // 0xA is N and C, which are bits 31 and 29 of the CPSR; with supervisor mode 0x13 in the low
  // bits the register reads 0xA0000013.
  set_nzcv(0xA);
  arm(0xE10F0000);  // mrs r0, cpsr
  EXPECT_EQ(cpu.r[0], 0xA0000013u);
  cpu.spsr_bank[3] = 0x1234001F;
  cpu.r[15] = kCode;
  arm(0xE14F0000);  // mrs r0, spsr
  EXPECT_EQ(cpu.r[0], 0x1234001Fu);

  // MSR CPSR_c from supervisor to IRQ swaps R13/R14 and is not a branch.
  cpu.r[13] = 0x03007FE0;
  cpu.r[14] = 0x0800E000;
  cpu.r13_bank[2] = 0x03007FA0;
  cpu.r14_bank[2] = 0x0800A000;
  cpu.r[15] = kCode;
  EXPECT_EQ(arm(0xE321F012), ExecStatus::Next);
  EXPECT_EQ(cpu.r[15], kCode + 4);
  EXPECT_EQ(cpu.mode, armv4t::kModeIrq);
  EXPECT_EQ(cpu.r[13], 0x03007FA0u);
  EXPECT_EQ(cpu.r[14], 0x0800A000u);
  EXPECT_EQ(cpu.r13_bank[3], 0x03007FE0u);
  EXPECT_EQ(cpu.r14_bank[3], 0x0800E000u);
  EXPECT_EQ(nzcv(), 0xAu);  // c field only

  // SPSR writes take the masked fields.
  cpu.r[15] = kCode;
  // The step above left the Cpu in IRQ mode, so the SPSR in use is the one in bank 2.
  cpu.r[0] = 0xF00000D3;
  arm(0xE16FF000);  // msr spsr_fsxc, r0
  EXPECT_EQ(cpu.spsr_bank[2], 0xF00000D3u);
  cpu.r[15] = kCode;
  // The control field is the low byte alone: 0xD3 becomes 0x10 and the flag bits at the top stay.
  arm(0xE361F010);  // msr spsr_c, #0x10
  EXPECT_EQ(cpu.spsr_bank[2], 0xF0000010u);

  // From system mode into FIQ: R8-R12 change sets.
  std::memset(&cpu, 0, sizeof cpu);
  enter(armv4t::kModeSystem);
  cpu.r[15] = kCode;
  // The live and FIQ sets get different values, 0x80 and up against 0xF0 and up, so the exchange
  // can be followed in both directions.
  for (int n = 0; n < 5; ++n) {
    cpu.r[8 + n] = 0x80 + n;
    cpu.r8_r12_fiq[n] = 0xF0 + n;
  }
  arm(0xE321F011);  // msr cpsr_c, #0x11
  EXPECT_EQ(cpu.mode, armv4t::kModeFiq);
  EXPECT_EQ(cpu.r[8], 0xF0u);
  EXPECT_EQ(cpu.r[12], 0xF4u);
  EXPECT_EQ(cpu.r8_r12_usr[0], 0x80u);

  // System to user: same bank, nothing moves. The T bit can be set.
  std::memset(&cpu, 0, sizeof cpu);
  enter(armv4t::kModeSystem);
  cpu.r[15] = kCode;
  cpu.r[13] = 0x1313;
  EXPECT_EQ(arm(0xE321F03F), ExecStatus::Next);  // msr cpsr_c, #0x3f
  EXPECT_TRUE(cpu.thumb);
  EXPECT_EQ(cpu.r[15], kCode + 4);
  EXPECT_EQ(cpu.r[13], 0x1313u);

  // In user mode only the flag byte can change.
  std::memset(&cpu, 0, sizeof cpu);
  enter(armv4t::kModeUser);
  cpu.r[15] = kCode;
  // The low byte 0xDF would select system mode, but in user mode the control field is ignored: the
  // CPSR keeps mode 0x10 and takes just the flags.
  cpu.r[0] = 0xF00000DF;
  arm(0xE12FF000);  // msr cpsr_fsxc, r0
  EXPECT_EQ(cpu.cpsr(), 0xF0000010u);
  EXPECT_FALSE(cpu.thumb);
  // User, system and invalid modes have no SPSR to write.
  for (uint8_t mode : {armv4t::kModeUser, armv4t::kModeSystem, uint8_t{0x00}}) {
    enter(mode);
    cpu.r[15] = kCode;
    arm(0xE16FF000);  // msr spsr_fsxc, r0
    EXPECT_EQ(cpu.spsr_bank[0], 0u) << int(mode);
  }
  enter(armv4t::kModeUser);
  set_nzcv(0);
  cpu.r[15] = kCode;
  // The immediate is 0x0F rotated right by 4, which sets the four flag bits.
  arm(0xE328F20F);  // msr cpsr_f, #0xf0000000
  EXPECT_EQ(nzcv(), 0xFu);
}

TEST_F(Interp, ConditionsAndNonExecutingRecords) {
  // An independent model of the condition codes: the table is indexed by the condition field and f
  // is an NZCV value. Entry 14 passes for any flags and entry 15 for none.
  auto passes = [](unsigned cond, unsigned f) {
    const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
    const bool table[16] = {z, !z, c, !c, n, !n, v, !v, c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v, true, false};
    return table[cond];
  };
  // A fetch wait of 3 makes the sequential fetch visible in the costs below: 1 + 3 = 4 for the
  // moves, and a bare 1 where no fetch is charged.
  bus.fetch_s = 3;
  for (unsigned cond = 0; cond < 16; ++cond) {
    for (unsigned f = 0; f < 16; ++f) {
      cpu.r[15] = kCode;
      cpu.r[0] = 0;
      set_nzcv(f);
      // Placing cond in the top four bits yields the same move under each of the sixteen
      // conditions. A failed condition still returns Next and advances R15, so r0 is what tells
      // the cases apart.
      ASSERT_EQ(arm((cond << 28) | 0x03A00001), ExecStatus::Next);  // mov<cond> r0, #1
      EXPECT_EQ(cpu.r[0], passes(cond, f) ? 1u : 0u) << "cond " << cond << " flags " << f;
      EXPECT_EQ(cpu.r[15], kCode + 4);
      EXPECT_EQ(cycles, passes(cond, f) ? 4u : 4u);  // 1 + sequential fetch either way
    }
  }
  DecodedInsn d;
  armv4t::decode_arm(d, 0xE3A00001, kCode);
  // 16 does not fit the four-bit field of an encoding, so it can come only from a hand-made
  // record. The step returns Next without writing r0.
  d.cond = 16;
  cpu.r[0] = 0;
  EXPECT_EQ(cpu.execute(bus, d, &cycles), ExecStatus::Next);
  EXPECT_EQ(cpu.r[0], 0u);

  // A failing condition comes before the undefined test.
  set_nzcv(0);
  // 0x0C000000 and 0xEC000000 differ in the condition alone. With Z clear the first fails its
  // condition and is passed over at the usual cost; the second reaches the undefined case and
  // leaves R15 on the instruction.
  cpu.r[15] = kCode;
  EXPECT_EQ(arm(0x0C000000), ExecStatus::Next);
  EXPECT_EQ(cycles, 4u);
  cpu.r[15] = kCode;
  EXPECT_EQ(arm(0xEC000000), ExecStatus::Undefined);
  EXPECT_EQ(cycles, 1u);
  EXPECT_EQ(cpu.r[15], kCode);

  // A well-formed record with its operation replaced reaches the fallback in execute: an operation
  // known by name but not executed, a value outside the names used here, and Und without its flag.
  // All three report NotImplemented and leave R15 in place.
  armv4t::decode_arm(d, 0xE3A00001, kCode);
  d.op = Op::Blx;
  EXPECT_EQ(cpu.execute(bus, d, &cycles), ExecStatus::NotImplemented);
  EXPECT_EQ(cycles, 1u);
  d.op = static_cast<Op>(44);
  EXPECT_EQ(cpu.execute(bus, d, &cycles), ExecStatus::NotImplemented);
  d.op = Op::Und;  // without the undefined flag
  EXPECT_EQ(cpu.execute(bus, d, &cycles), ExecStatus::NotImplemented);
  EXPECT_EQ(cpu.r[15], kCode);

  EXPECT_EQ(arm(0xEF000006), ExecStatus::Swi);
  EXPECT_EQ(cpu.r[15], kCode);
  EXPECT_EQ(cycles, 6u);  // sequential fetch + 3
  EXPECT_EQ(std::string(status_name(ExecStatus::Swi)), "Swi");
}

TEST_F(Interp, Branches) {
  // The offset field 0x10 counts words, so the target is 0x40 past the PC, which reads as kCode +
  // 8.
  EXPECT_EQ(arm(0xEA000010), ExecStatus::Branched);  // b
  EXPECT_EQ(cpu.r[15], kCode + 8 + 0x40);
  cpu.r[15] = kCode;
  // The offset is -2 words, which cancels the 8 bytes of PC lead, so the branch lands on itself.
  // R15 is then kCode again, and the BX that follows needs no reset.
  EXPECT_EQ(arm(0xEBFFFFFE), ExecStatus::Branched);  // bl .
  EXPECT_EQ(cpu.r[15], kCode);
  EXPECT_EQ(cpu.r[14], kCode + 4);

  // Bit 0 of the target selects Thumb state and is not part of the address.
  cpu.r[0] = 0x08000301;
  EXPECT_EQ(arm(0xE12FFF10), ExecStatus::Branched);  // bx r0
  EXPECT_EQ(cpu.r[15], 0x08000300u);
  EXPECT_TRUE(cpu.thumb);
  EXPECT_TRUE(cpu.flags & armv4t::kFlagT);

  cpu.r[15] = kCode;
  cpu.r[0] = 0x08000400;
  EXPECT_EQ(thumb(0x4700), ExecStatus::Branched);  // bx r0 to ARM
  EXPECT_EQ(cpu.r[15], 0x08000400u);
  EXPECT_FALSE(cpu.thumb);
  EXPECT_FALSE(cpu.flags & armv4t::kFlagT);

  // Thumb BL pair: prefix sets LR and continues, suffix branches.
  set_thumb(true);
  cpu.r[15] = kCode;
  // The prefix adds its offset field 1 shifted left by 12 to the PC, kCode + 4, and parks the sum
  // in LR.
  EXPECT_EQ(thumb(0xF001), ExecStatus::Next);
  EXPECT_EQ(cpu.r[14], kCode + 4 + 0x1000);
  EXPECT_EQ(cpu.r[15], kCode + 2);
  // The suffix adds its own field, 2 halfwords or 4 bytes, to LR for the target. It then replaces
  // LR with the address after the pair, with bit 0 set to mark Thumb state.
  EXPECT_EQ(thumb(0xF802), ExecStatus::Branched);
  EXPECT_EQ(cpu.r[15], kCode + 4 + 0x1000 + 4);
  EXPECT_EQ(cpu.r[14], (kCode + 4) | 1);
  cpu.r[15] = kCode;
  EXPECT_EQ(thumb(0xF7FF), ExecStatus::Next);  // negative offset
  EXPECT_EQ(cpu.r[14], kCode + 4 - 0x1000);
}

// Every Thumb format through execute, each against a small scene.
TEST_F(Interp, ThumbFormats) {
  // One scene per encoding: setup prepares registers and memory on a zeroed Cpu, the halfword runs
  // once, and check looks at the outcome. The number that starts text is the Thumb format the row
  // belongs to.
  struct Row {
    const char* text;
    uint16_t halfword;
    std::function<void(Cpu&, FlatBus&)> setup;
    ExecStatus want_status;
    std::function<void(const Cpu&, FlatBus&, const char*)> check;
  };
  // Packs the flags of the given Cpu as nzcv() does for the fixture, so that a check can work
  // purely on its arguments.
  auto flags_are = [](const Cpu& c, unsigned nzcv, const char* t) {
    unsigned got = ((c.flags & 1) << 3) | ((c.flags & 2) << 1) | ((c.flags & 4) >> 1) | ((c.flags & 8) >> 3);
    EXPECT_EQ(got, nzcv) << t;
  };
  // Scenes start with all flags clear, so a row that needs C or Z sets it: SBC without carry
  // computes 5 - 1 - 1 = 3, and ADC with it 1 + 1 + 1 = 3. Branch offsets count halfwords from
  // kCode + 4, so 0xD002 goes to kCode + 8 and 0xE07E adds 0x7E * 2 = 0xFC.
  const Row rows[] = {
      {"1 lsls #2", 0x0088, [](Cpu& c, FlatBus&) { c.r[1] = 0x40000001; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 4u) << t; flags_are(c, 0x2, t); }},
      {"1 lsrs #32", 0x0808, [](Cpu& c, FlatBus&) { c.r[1] = 0x80000000; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0u) << t; flags_are(c, 0x6, t); }},
      {"1 asrs #1", 0x1048, [](Cpu& c, FlatBus&) { c.r[1] = 0x80000001; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xC0000000u) << t; flags_are(c, 0xA, t); }},
      {"2 adds r0,r1,r2", 0x1888, [](Cpu& c, FlatBus&) { c.r[1] = 0x7FFFFFFF; c.r[2] = 1; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0x80000000u) << t; flags_are(c, 0x9, t); }},
      {"2 subs r0,r1,#3", 0x1EC8, [](Cpu& c, FlatBus&) { c.r[1] = 3; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0u) << t; flags_are(c, 0x6, t); }},
      {"3 movs r0,#200", 0x20C8, [](Cpu& c, FlatBus&) { c.flags |= armv4t::kFlagC; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 200u) << t; flags_are(c, 0x2, t); }},
      {"3 cmp r0,#200", 0x28C8, [](Cpu& c, FlatBus&) { c.r[0] = 200; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 200u) << t; flags_are(c, 0x6, t); }},
      {"3 adds r0,#1", 0x3001, [](Cpu& c, FlatBus&) { c.r[0] = 0xFFFFFFFF; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0u) << t; flags_are(c, 0x6, t); }},
      {"3 subs r0,#1", 0x3801, [](Cpu& c, FlatBus&) { c.r[0] = 0; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xFFFFFFFFu) << t; flags_are(c, 0x8, t); }},
      {"4 ands", 0x4008, [](Cpu& c, FlatBus&) { c.r[0] = 0xF0F0; c.r[1] = 0xFF00; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xF000u) << t; }},
      {"4 eors", 0x4048, [](Cpu& c, FlatBus&) { c.r[0] = 0xF0F0; c.r[1] = 0xFF00; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0x0FF0u) << t; }},
      {"4 lsls by 33", 0x4088, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 33; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0u) << t; flags_are(c, 0x4, t); }},
      {"4 lsrs by 32", 0x40C8, [](Cpu& c, FlatBus&) { c.r[0] = 0x80000000; c.r[1] = 32; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0u) << t; flags_are(c, 0x6, t); }},
      {"4 asrs by 0 keeps C", 0x4108, [](Cpu& c, FlatBus&) { c.r[0] = 0x80000000; c.r[1] = 0; c.flags |= armv4t::kFlagC; },
       ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0x80000000u) << t; flags_are(c, 0xA, t); }},
      {"4 adcs", 0x4148, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 1; c.flags |= armv4t::kFlagC; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 3u) << t; }},
      {"4 sbcs", 0x4188, [](Cpu& c, FlatBus&) { c.r[0] = 5; c.r[1] = 1; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 3u) << t; flags_are(c, 0x2, t); }},
      {"4 rors by 4", 0x41C8, [](Cpu& c, FlatBus&) { c.r[0] = 0x0000000F; c.r[1] = 4; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xF0000000u) << t; flags_are(c, 0xA, t); }},
      {"4 tst", 0x4208, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 2; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 1u) << t; flags_are(c, 0x4, t); }},
      {"4 negs", 0x4248, [](Cpu& c, FlatBus&) { c.r[1] = 1; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xFFFFFFFFu) << t; flags_are(c, 0x8, t); }},
      {"4 negs 0 sets C", 0x4248, [](Cpu& c, FlatBus&) { c.r[1] = 0; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0u) << t; flags_are(c, 0x6, t); }},
      {"4 cmp", 0x4288, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 2; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { flags_are(c, 0x8, t); }},
      {"4 cmn", 0x42C8, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 0xFFFFFFFF; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { flags_are(c, 0x6, t); }},
      {"4 orrs", 0x4308, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 2; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 3u) << t; }},
      {"4 muls", 0x4348, [](Cpu& c, FlatBus&) { c.r[0] = 6; c.r[1] = 7; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 42u) << t; }},
      {"4 bics", 0x4388, [](Cpu& c, FlatBus&) { c.r[0] = 0xFF; c.r[1] = 0x0F; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xF0u) << t; }},
      {"4 mvns", 0x43C8, [](Cpu& c, FlatBus&) { c.r[1] = 0; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xFFFFFFFFu) << t; flags_are(c, 0x8, t); }},
      {"5 add r8,r0 sets no flags", 0x4480, [](Cpu& c, FlatBus&) { c.r[8] = 0xFFFFFFFF; c.r[0] = 1; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[8], 0u) << t; flags_are(c, 0x0, t); }},
      {"5 cmp r8,r0", 0x4580, [](Cpu& c, FlatBus&) { c.r[8] = 1; c.r[0] = 1; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { flags_are(c, 0x6, t); }},
      {"5 mov pc,r0", 0x4687, [](Cpu& c, FlatBus&) { c.r[0] = 0x08000123; }, ExecStatus::Branched,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[15], 0x08000122u) << t; EXPECT_TRUE(c.thumb) << t; }},
      {"6 ldr r0,[pc,#4]", 0x4801, [](Cpu&, FlatBus& b) { b.poke32(kCode + 8, 0x600D); }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0x600Du) << t; }},
      {"7 str r0,[r1,r2]", 0x5088, [](Cpu& c, FlatBus&) { c.r[0] = 0xABCD1234; c.r[1] = kData; c.r[2] = 8; },
       ExecStatus::Next, [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData + 8), 0xABCD1234u) << t; }},
      {"7 strb r0,[r1,r2]", 0x5488, [](Cpu& c, FlatBus&) { c.r[0] = 0x1234; c.r[1] = kData; c.r[2] = 1; },
       ExecStatus::Next, [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData), 0x3400u) << t; }},
      {"7 ldr r0,[r1,r2]", 0x5888, [](Cpu& c, FlatBus& b) { b.poke32(kData + 4, 77); c.r[1] = kData; c.r[2] = 4; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 77u) << t; }},
      {"7 ldrb r0,[r1,r2]", 0x5C88, [](Cpu& c, FlatBus& b) { b.poke32(kData, 0xFF80); c.r[1] = kData; c.r[2] = 1; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xFFu) << t; }},
      {"8 strh r0,[r1,r2]", 0x5288, [](Cpu& c, FlatBus&) { c.r[0] = 0x12345678; c.r[1] = kData; c.r[2] = 2; },
       ExecStatus::Next, [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData), 0x56780000u) << t; }},
      {"8 ldrsb r0,[r1,r2]", 0x5688, [](Cpu& c, FlatBus& b) { b.poke32(kData, 0x8000); c.r[1] = kData; c.r[2] = 1; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xFFFFFF80u) << t; }},
      {"8 ldrh r0,[r1,r2]", 0x5A88, [](Cpu& c, FlatBus& b) { b.poke32(kData, 0x80000000); c.r[1] = kData; c.r[2] = 2; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0x8000u) << t; }},
      {"8 ldrsh r0,[r1,r2]", 0x5E88, [](Cpu& c, FlatBus& b) { b.poke32(kData, 0x80000000); c.r[1] = kData; c.r[2] = 2; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xFFFF8000u) << t; }},
      {"9 str r0,[r1,#4]", 0x6048, [](Cpu& c, FlatBus&) { c.r[0] = 9; c.r[1] = kData; }, ExecStatus::Next,
       [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData + 4), 9u) << t; }},
      {"9 ldr r0,[r1,#4]", 0x6848, [](Cpu& c, FlatBus& b) { b.poke32(kData + 4, 10); c.r[1] = kData; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 10u) << t; }},
      {"9 strb r0,[r1,#1]", 0x7048, [](Cpu& c, FlatBus&) { c.r[0] = 0xAB; c.r[1] = kData; }, ExecStatus::Next,
       [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData), 0xAB00u) << t; }},
      {"9 ldrb r0,[r1,#1]", 0x7848, [](Cpu& c, FlatBus& b) { b.poke32(kData, 0xCD00); c.r[1] = kData; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xCDu) << t; }},
      {"10 strh r0,[r1,#2]", 0x8048, [](Cpu& c, FlatBus&) { c.r[0] = 0xBEEF; c.r[1] = kData; }, ExecStatus::Next,
       [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData), 0xBEEF0000u) << t; }},
      {"10 ldrh r0,[r1,#2]", 0x8848, [](Cpu& c, FlatBus& b) { b.poke32(kData, 0xF00D0000); c.r[1] = kData; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0xF00Du) << t; }},
      {"11 str r0,[sp,#8]", 0x9002, [](Cpu& c, FlatBus&) { c.r[0] = 11; c.r[13] = kData; }, ExecStatus::Next,
       [&](const Cpu&, FlatBus& b, const char* t) { EXPECT_EQ(b.peek32(kData + 8), 11u) << t; }},
      {"11 ldr r0,[sp,#8]", 0x9802, [](Cpu& c, FlatBus& b) { b.poke32(kData + 8, 12); c.r[13] = kData; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 12u) << t; }},
      {"12 add r0,pc,#8", 0xA002, [](Cpu&, FlatBus&) {}, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], kCode + 4 + 8) << t; }},
      {"12 add r0,sp,#8", 0xA802, [](Cpu& c, FlatBus&) { c.r[13] = 0x03007F00; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[0], 0x03007F08u) << t; }},
      {"13 add sp,#16", 0xB004, [](Cpu& c, FlatBus&) { c.r[13] = 0x03007F00; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[13], 0x03007F10u) << t; }},
      {"13 sub sp,#16", 0xB084, [](Cpu& c, FlatBus&) { c.r[13] = 0x03007F00; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[13], 0x03007EF0u) << t; }},
      {"14 push {r0,r1,lr}", 0xB503, [](Cpu& c, FlatBus&) { c.r[0] = 1; c.r[1] = 2; c.r[14] = 0x0800AAA1; c.r[13] = kData; },
       ExecStatus::Next, [&](const Cpu& c, FlatBus& b, const char* t) {
         // Three words are pushed: the stack pointer drops by 12, the lowest register takes the
         // lowest address and LR the highest.
         EXPECT_EQ(c.r[13], kData - 12) << t;
         EXPECT_EQ(b.peek32(kData - 12), 1u) << t;
         EXPECT_EQ(b.peek32(kData - 8), 2u) << t;
         EXPECT_EQ(b.peek32(kData - 4), 0x0800AAA1u) << t;
       }},
      {"14 pop {r0,r1,pc}", 0xBD03, [](Cpu& c, FlatBus& b) {
         c.r[13] = kData; b.poke32(kData, 5); b.poke32(kData + 4, 6); b.poke32(kData + 8, 0x0800BBB3); },
       ExecStatus::Branched, [&](const Cpu& c, FlatBus&, const char* t) {
         EXPECT_EQ(c.r[0], 5u) << t;
         EXPECT_EQ(c.r[1], 6u) << t;
         // Bit 0 of the popped address is cleared, and the state stays Thumb.
         EXPECT_EQ(c.r[15], 0x0800BBB2u) << t;
         EXPECT_EQ(c.r[13], kData + 12) << t;
         EXPECT_TRUE(c.thumb) << t;
       }},
      {"15 stmia r0!,{r1,r2}", 0xC006, [](Cpu& c, FlatBus&) { c.r[0] = kData; c.r[1] = 1; c.r[2] = 2; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus& b, const char* t) {
         EXPECT_EQ(c.r[0], kData + 8) << t;
         EXPECT_EQ(b.peek32(kData + 4), 2u) << t;
       }},
      {"15 ldmia r0!,{r1,r2}", 0xC806, [](Cpu& c, FlatBus& b) { c.r[0] = kData; b.poke32(kData, 3); b.poke32(kData + 4, 4); },
       ExecStatus::Next, [&](const Cpu& c, FlatBus&, const char* t) {
         EXPECT_EQ(c.r[0], kData + 8) << t;
         EXPECT_EQ(c.r[1], 3u) << t;
         EXPECT_EQ(c.r[2], 4u) << t;
       }},
      {"16 beq taken", 0xD002, [](Cpu& c, FlatBus&) { c.flags |= armv4t::kFlagZ; }, ExecStatus::Branched,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[15], kCode + 8) << t; }},
      {"16 bne not taken", 0xD102, [](Cpu& c, FlatBus&) { c.flags |= armv4t::kFlagZ; }, ExecStatus::Next,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[15], kCode + 2) << t; }},
      {"17 swi", 0xDF12, [](Cpu&, FlatBus&) {}, ExecStatus::Swi,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[15], kCode) << t; }},
      {"18 b", 0xE07E, [](Cpu&, FlatBus&) {}, ExecStatus::Branched,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[15], kCode + 4 + 0xFC) << t; }},
      {"18 undefined", 0xE800, [](Cpu&, FlatBus&) {}, ExecStatus::Undefined,
       [&](const Cpu& c, FlatBus&, const char* t) { EXPECT_EQ(c.r[15], kCode) << t; }},
  };
  for (const Row& r : rows) {
    // Each scene starts from zeroed registers, flags and EWRAM, so that values stored by an
    // earlier row cannot satisfy a later check. setup must run after this reset, or its work would
    // be wiped out.
    std::memset(&cpu, 0, sizeof cpu);
    bus.ewram.assign(bus.ewram.size(), 0);
    cpu.mode = armv4t::kModeSystem;
    set_thumb(true);
    cpu.r[15] = kCode;
    r.setup(cpu, bus);
    const ExecStatus got = thumb(r.halfword);
    // The status is compared first, with its name in the message; the detailed check runs even if
    // it differs.
    EXPECT_EQ(got, r.want_status) << r.text << ": " << status_name(got);
    r.check(cpu, bus, r.text);
  }
}

// The cycle sum with distinct timing on every query: data N 3 / S 2, fetch
// N 5 / S 1, prefetch correction -1 per adjusted access below the ROM.
TEST_F(Interp, CycleSum) {
  // The four costs differ from one another, so swapping sequential and non-sequential, or data and
  // fetch, changes the totals. The knobs must be set before the first step because the bus reads
  // them at every query.
  bus.data_n = 3;
  bus.data_s = 2;
  bus.fetch_n = 5;
  bus.fetch_s = 1;
  bus.prefetch_delta = -1;
  struct Row {
    const char* text;
    uint32_t word;
    uint32_t r1;
    uint32_t want;
  };
  // The sums are written out by part. LDR from EWRAM is 2 internal, 3 for the data, 5 for a
  // non-sequential fetch and -1 for the correction, 9 in all. A two-register LDM adds 2 for its
  // sequential second word. A bracketed (1 + 5) is the extra pair of fetches at a branch target.
  // SWP makes two non-sequential data accesses, 6, and has the correction twice.
  const Row rows[] = {
      {"mov r0,r1", 0xE1A00001, 0, 1 + 1},
      {"add r0,r1,r2,lsl r3", 0xE0810312, 0, 1 + 1 + 1},
      {"ldr r0,[r1] from EWRAM", 0xE5910000, kData, 2 + 3 + 5 - 1},
      {"ldr r0,[r1] from ROM: no correction", 0xE5910000, 0x08000000, 2 + 3 + 5},
      {"str r0,[r1]", 0xE5810000, kData, 1 + 3 + 5 - 1},
      {"ldmia r1,{r1,r2}", 0xE8910006, kData, 2 + 3 + 2 + 5 - 1},
      {"stmia r1,{r1,r2}", 0xE8810006, kData, 1 + 3 + 2 + 5 - 1},
      {"b", 0xEA000010, 0, 3 + 1 + (1 + 5)},
      {"mov pc,r1", 0xE1A0F001, 0x08000000, 1 + 2 + 1 + (1 + 5)},
      {"ldr pc,[r1]", 0xE591F000, kData, 2 + 3 + 2 + 5 + (1 + 5) - 1},
      {"mul r0,r1,r2 (k 2)", 0xE0000291, 0, 1 + 2 + 5 - 1},
      {"swp r0,r1,[r2]", 0xE1020091, 0, 2 + 6 + 1 - 2},
      {"swi", 0xEF000000, 0, 1 + 3},
      {"mrs r0,cpsr", 0xE10F0000, 0, 1 + 1},
  };
  for (const Row& r : rows) {
    cpu.r[15] = kCode;
    cpu.r[1] = r.r1;
    // SWP takes its address from r2. The other rows get 0x100, which makes MUL count two
    // multiplier bytes.
    cpu.r[2] = r.word == 0xE1020091 ? kData : 0x100;
    // The count for the register-shift row; its value does not affect the cost.
    cpu.r[3] = 1;
    arm(r.word);
    EXPECT_EQ(cycles, r.want) << r.text;
  }
  cpu.r[15] = kCode;
  // None of the rows above sets flags, so Z is clear and the move is skipped: 1 plus a sequential
  // fetch.
  arm(0x03A00001);  // moveq, not taken
  EXPECT_EQ(cycles, 1u + 1u);

  // Thumb block stores: an empty list stores R15 alone and costs one word, as one register does.
  set_thumb(true);
  const Row thumb_rows[] = {
      {"push {}", 0xB400, kData, 1 + 3 + 5 - 1},
      {"push {r0}", 0xB401, kData, 1 + 3 + 5 - 1},
      {"push {r0,r1}", 0xB403, kData, 1 + 3 + 2 + 5 - 1},
  };
  for (const Row& r : thumb_rows) {
    cpu.r[15] = kCode;
    // These rows reuse the r1 column for the stack pointer.
    cpu.r[13] = r.r1;
    thumb(static_cast<uint16_t>(r.word));
    EXPECT_EQ(cycles, r.want) << r.text;
  }
  set_thumb(false);

  // Without the out-parameter the step still runs and makes its data queries.
  DecodedInsn d;
  armv4t::decode_arm(d, 0xE5910000, kCode);
  cpu.r[15] = kCode;
  cpu.r[1] = kData;
  bus.poke32(kData, 0x1234);
  // The cycle pointer is optional, and the loaded value shows that the memory access does not
  // depend on it.
  EXPECT_EQ(cpu.execute(bus, d), ExecStatus::Next);
  EXPECT_EQ(cpu.r[0], 0x1234u);
}

// Every Thumb halfword and a spread of ARM words, each from a scrambled state:
// the step must stay inside the register file and the bus (the sanitizer
// build checks that), keep thumb equal to the T flag, and move R15 as its
// status says.
TEST_F(Interp, EveryEncodingKeepsItsContract) {
  // A fixed seed makes the sequence of states, and so a failure, the same on every run.
  uint32_t seed = 12345;
  // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by definition.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  // Eight entries, so masking a random number with 7 gives a valid index. The last one is not a
  // named mode and exercises the fallback bank.
  const uint8_t modes[] = {armv4t::kModeUser, armv4t::kModeFiq, armv4t::kModeIrq, armv4t::kModeSupervisor,
                           armv4t::kModeAbort, armv4t::kModeUndefined, armv4t::kModeSystem, 0x00};
  auto scramble = [&](bool thumb_state) {
    // Registers become word-aligned addresses inside the 256 KB of EWRAM, so many loads and stores
    // reach real memory. The loop also covers R15, which is set again at the end.
    for (uint32_t& r : cpu.r) r = 0x02000000 | (next() & 0x3FFFC);
    // The range goes past 255, so register shifts also meet counts whose low byte differs from the
    // full value.
    cpu.r[2] = next() & 0x1FF;  // shift amounts over the interesting range
    for (int i = 0; i < 6; ++i) {
      cpu.r13_bank[i] = next();
      cpu.r14_bank[i] = next();
      // The saved status registers are fully random, so exception returns also load mode values
      // that name no mode.
      cpu.spsr_bank[i] = next();
    }
    for (int i = 0; i < 5; ++i) {
      cpu.r8_r12_usr[i] = next();
      cpu.r8_r12_fiq[i] = next();
    }
    cpu.mode = modes[next() & 7];
    // The random flags include the T bit, so set_thumb has to come after this line to bring both
    // copies of the state into agreement.
    cpu.flags = static_cast<uint8_t>(next() & 0x3F);
    set_thumb(thumb_state);
    cpu.r[15] = kCode;
  };
  // The rules that hold whatever the encoding does. Branched and ModeChanged may leave R15
  // anywhere, so for these two just the status range and the agreement of the T copies are
  // checked.
  auto check = [&](ExecStatus s, uint32_t raw, uint32_t size) {
    ASSERT_LE(static_cast<int>(s), static_cast<int>(ExecStatus::NotImplemented)) << std::hex << raw;
    ASSERT_EQ(cpu.thumb, (cpu.flags & armv4t::kFlagT) != 0) << std::hex << raw;
    if (s == ExecStatus::Next) {
      // A CPSR write may have changed the state, but R15 moves by the record's size.
      ASSERT_EQ(cpu.r[15], kCode + size) << std::hex << raw;
    } else if (s == ExecStatus::Swi || s == ExecStatus::Undefined || s == ExecStatus::NotImplemented) {
      // These three statuses hand the instruction back to the caller, which finds R15 still
      // pointing at it.
      ASSERT_EQ(cpu.r[15], kCode) << std::hex << raw;
    }
  };
  // The counter is wider than 16 bits on purpose: a uint16_t could not exceed 0xFFFF and the loop
  // would not end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    scramble(true);
    const ExecStatus s = thumb(static_cast<uint16_t>(h));
    check(s, h, 2);
  }
  for (int n = 0; n < 200000; ++n) {
    scramble(false);
    // The top four bits are forced to condition 14, which passes for any flags, so every word gets
    // beyond the condition test.
    const uint32_t w = (next() & 0x0FFFFFFF) | 0xE0000000;
    const ExecStatus s = arm(w);
    check(s, w, 4);
  }
}

// Status values and the register file's field order are shared with the
// callers that copy the runtime's CPU record in and out.
TEST(CpuLayout, StatusValuesAndFieldOrder) {
  // Checked at compile time, so renumbering the statuses stops the build. status_name relies on
  // the same values as indexes.
  static_assert(static_cast<int>(ExecStatus::Next) == 0 && static_cast<int>(ExecStatus::Branched) == 1 &&
                static_cast<int>(ExecStatus::ModeChanged) == 2 && static_cast<int>(ExecStatus::Swi) == 3 &&
                static_cast<int>(ExecStatus::Undefined) == 4 && static_cast<int>(ExecStatus::NotImplemented) == 5);
  // Listed in the required order. The loop compares neighbours, which fixes the order of the
  // fields but not their exact offsets or the padding between them.
  const size_t offsets[] = {offsetof(Cpu, r),          offsetof(Cpu, flags),      offsetof(Cpu, mode),
                            offsetof(Cpu, r13_bank),   offsetof(Cpu, r14_bank),   offsetof(Cpu, spsr_bank),
                            offsetof(Cpu, r8_r12_usr), offsetof(Cpu, r8_r12_fiq), offsetof(Cpu, thumb)};
  for (size_t i = 1; i < sizeof offsets / sizeof offsets[0]; ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
  // The index selects the entry in r13_bank, r14_bank and spsr_bank, and the tests above use these
  // numbers directly, such as bank 2 for IRQ. User, system and unknown modes share bank 0.
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeUser), 0u);
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeFiq), 1u);
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeIrq), 2u);
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeSupervisor), 3u);
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeAbort), 4u);
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeUndefined), 5u);
  EXPECT_EQ(armv4t::bank_index(armv4t::kModeSystem), 0u);
  EXPECT_EQ(armv4t::bank_index(0x00), 0u);
}

}  // namespace
