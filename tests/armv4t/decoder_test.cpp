/*
 * Decodes hand-picked ARM and Thumb words and compares the records with expected ones, then sweeps
 * large parts of both encoding spaces for rules that must hold everywhere. A table row pairs a
 * word with a function that writes the expected fields, mostly through the small builders below.
 * check() decodes into a record full of junk, starts the expected one from zero, sets its address,
 * raw word, state and condition, and lets the row add the rest. A field that a row leaves out is
 * therefore expected to be zero, which is how the rows also state which flags must stay clear.
 */
#include "armv4t/decoder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "armv4t/insn_compare.h"

namespace {

using armv4t::DecodedInsn;
using armv4t::Op;

// Branch targets in the rows count from here plus the pipeline offset, which is 8 in ARM state and
// 4 in Thumb state.
constexpr uint32_t kBase = 0x08000000;

struct Case {
  const char* name;
  bool thumb;
  uint32_t raw;
  // This is a plain function pointer, so the lambdas in the tables can't capture anything.
  void (*expect)(DecodedInsn&);  // fills what differs from the all-zero record
};

// For loads and data processing that write R15, where the target is known only at run time. BX
// sets writes_pc and indirect but not computed_pc, so its rows don't use this.
void computed(DecodedInsn& d) { d.writes_pc = d.indirect = d.computed_pc = true; }
// The operation stays at zero, which is Und, so an undefined word expects no other decoded field.
void undef(DecodedInsn& d) { d.undefined = true; }
// Shift type and amount stay zero, which reads as LSL #0, the unshifted register. Rows with a
// shift add it after this call.
void reg(DecodedInsn& d, uint8_t rm) {
  d.operand2.is_register = true;
  d.operand2.reg.rm = rm;
}
// For immediates that leave the carry flag as it was. A rotated ARM immediate yields a carry of
// its own, so those rows set imm and imm_carry by hand.
void imm(DecodedInsn& d, uint32_t v) {
  d.operand2.imm = v;
  d.operand2.imm_carry = armv4t::kCarryUnchanged;
}
// Leaves mem.byte alone, because the decoders don't set it for every byte transfer, and a row has
// to ask for it.
void mem(DecodedInsn& d, Op op, uint8_t rd, uint8_t base, bool pre, bool up, bool wb) {
  d.op = op;
  d.rd = rd;
  d.mem.base = base;
  d.mem.pre_index = pre;
  d.mem.up = up;
  d.mem.writeback = wb;
}
// load follows from the operation, so a row can't contradict itself. The user-bank bit is left to
// the row that needs it.
void block(DecodedInsn& d, Op op, uint8_t base, bool pre, bool up, bool wb, uint16_t list) {
  d.op = op;
  d.block.base = base;
  d.block.pre_index = pre;
  d.block.up = up;
  d.block.writeback = wb;
  d.block.load = op == Op::Ldm;
  d.block.reg_list = list;
}

// The condition is not listed in the rows, since check() takes it from the top four bits of the
// word.
const Case kArmCases[] = {
    {"bx lr", false, 0xE12FFF1E, [](DecodedInsn& d) {
       d.op = Op::Bx; d.rm = 14; d.exchange = d.writes_pc = d.indirect = d.is_return = true; }},
    {"bx r3 is no return", false, 0xE12FFF13, [](DecodedInsn& d) {
       // is_return hangs on the register: the same instruction through r3 is an ordinary indirect
       // jump.
       d.op = Op::Bx; d.rm = 3; d.exchange = d.writes_pc = d.indirect = true; }},
    {"blx lr (v5) is msr cpsr_fsxc, lr", false, 0xE12FFF3E, [](DecodedInsn& d) {
       // ARMv4T has no BLX, so the word falls into the MSR space, and its bits 19-16, all set,
       // become the field mask 0xF.
       d.op = Op::Msr; d.psr_fields = 0xF; reg(d, 14); }},
    {"b forward", false, 0xEA000010, [](DecodedInsn& d) {
       // The offset counts words from the address plus 8: 0x10 * 4 = 0x40, which gives 0x08000048.
       d.op = Op::B; d.target = kBase + 8 + 0x40; d.writes_pc = true; }},
    {"bl backward", false, 0xEBFFFFFE, [](DecodedInsn& d) {
       // An offset of -2 words cancels the 8 bytes of pipeline, so this call targets itself.
       d.op = Op::Bl; d.target = kBase; d.writes_pc = d.link = d.is_call = true; }},
    {"bne keeps cond", false, 0x1AFFFFFF, [](DecodedInsn& d) {
       d.op = Op::B; d.target = kBase + 4; d.writes_pc = true; }},
    {"swi", false, 0xEF123456, [](DecodedInsn& d) { d.op = Op::Swi; d.imm24 = 0x123456; }},
    {"ldmia sp! empty list loads pc", false, 0xE8BD0000, [](DecodedInsn& d) {
       // An empty list counts as loading R15, so the flow flags are set although reg_list stays 0.
       // Code that tests only bit 15 of the list would miss this jump.
       block(d, Op::Ldm, 13, false, true, true, 0); computed(d); d.is_return = true; }},
    {"ldmfd sp!, {r4, pc}^", false, 0xE8FD8010, [](DecodedInsn& d) {
       // user_bank simply records the S bit, also when R15 is in the list and the instruction
       // restores the CPSR.
       block(d, Op::Ldm, 13, false, true, true, 0x8010); d.block.user_bank = true;
       computed(d); d.is_return = true; }},
    {"stmfd sp!, {r4, lr}", false, 0xE92D4010, [](DecodedInsn& d) {
       block(d, Op::Stm, 13, true, false, true, 0x4010); }},
    {"stmia r0, {pc} has no pc flags", false, 0xE8808000, [](DecodedInsn& d) {
       // Storing R15 only reads it, so control runs on.
       block(d, Op::Stm, 0, false, true, false, 0x8000); }},
    {"ldr r0,[r1,r2,lsl #2]", false, 0xE7910102, [](DecodedInsn& d) {
       // Bits 11-7 of 0x102 hold the amount, 2. The shift type stays zero for LSL.
       mem(d, Op::Ldr, 0, 1, true, true, false); d.mem.register_offset = true;
       d.mem.offset_reg.rm = 2; d.mem.offset_reg.amount = 2; }},
    {"ldr r0,[r1,r2,ror #0] is rrx", false, 0xE7910062, [](DecodedInsn& d) {
       // ROR with an amount of 0 encodes RRX, and the decoder gives it a shift type of its own so
       // that later code needn't repeat the test.
       mem(d, Op::Ldr, 0, 1, true, true, false); d.mem.register_offset = true;
       d.mem.offset_reg.rm = 2; d.mem.offset_reg.shift = armv4t::kShiftRrx; }},
    {"register-offset ldr with bit 4", false, 0xE7910112, undef},
    {"ldrb r0,[r1],#-4", false, 0xE4510004, [](DecodedInsn& d) {
       // The W bit is clear in this word, yet writeback is expected: a post-indexed transfer
       // always updates its base.
       mem(d, Op::Ldrb, 0, 1, false, false, true); d.mem.byte = true; d.mem.offset_imm = 4; }},
    {"str r0,[r1,#4]!", false, 0xE5A10004, [](DecodedInsn& d) {
       mem(d, Op::Str, 0, 1, true, true, true); d.mem.offset_imm = 4; }},
    {"strb r2,[r3,#-0xfff]", false, 0xE5432FFF, [](DecodedInsn& d) {
       // The offset is kept as a magnitude, with the sign in up, so -0xFFF is stored as 0xFFF with
       // up clear.
       mem(d, Op::Strb, 2, 3, true, false, false); d.mem.byte = true; d.mem.offset_imm = 0xFFF; }},
    {"ldr pc,[r0]", false, 0xE590F000, [](DecodedInsn& d) {
       // Loading R15 through a base that is not the stack is a computed jump, but is not marked as
       // a return.
       mem(d, Op::Ldr, 15, 0, true, true, false); computed(d); }},
    {"ldrb pc,[r0]", false, 0xE5D0F000, [](DecodedInsn& d) {
       mem(d, Op::Ldrb, 15, 0, true, true, false); d.mem.byte = true; computed(d); }},
    {"str pc,[r0] has no pc flags", false, 0xE580F000, [](DecodedInsn& d) {
       mem(d, Op::Str, 15, 0, true, true, false); }},
    {"coprocessor 1100", false, 0xEC000000, undef},
    {"coprocessor 1101", false, 0xED000000, undef},
    {"coprocessor 1110", false, 0xEE000010, undef},
    {"media space (bit 25 and bit 4)", false, 0xE6000010, undef},
    {"ldrh r0,[r1,#0x12]", false, 0xE1D101B2, [](DecodedInsn& d) {
       // The offset is split in the word: bits 11-8 hold 1 and bits 3-0 hold 2, which join to
       // 0x12.
       mem(d, Op::Ldrh, 0, 1, true, true, false); d.mem.offset_imm = 0x12; }},
    {"ldrsh r0,[r1,r2]", false, 0xE19100F2, [](DecodedInsn& d) {
       mem(d, Op::Ldrsh, 0, 1, true, true, false); d.mem.register_offset = true; d.mem.offset_reg.rm = 2; }},
    {"ldrsb r3,[r4],-r5", false, 0xE01430D5, [](DecodedInsn& d) {
       // Writeback comes from post-indexing here too, with W clear in the word, and the minus sign
       // of the register again shows as up being clear.
       mem(d, Op::Ldrsb, 3, 4, false, false, true); d.mem.register_offset = true; d.mem.offset_reg.rm = 5; }},
    {"strh r0,[r1,#-2]!", false, 0xE16100B2, [](DecodedInsn& d) {
       mem(d, Op::Strh, 0, 1, true, false, true); d.mem.offset_imm = 2; }},
    {"ldrh pc carries no pc flags", false, 0xE1D1F0B0, [](DecodedInsn& d) {
       // Unlike LDR and LDRB above, a halfword load to R15 sets no flow flags, so rd alone does
       // not tell whether an instruction ends a block.
       mem(d, Op::Ldrh, 15, 1, true, true, false); d.mem.register_offset = false; }},
    {"halfword load with sh 00", false, 0xE1910091, undef},
    {"halfword store with sh 10", false, 0xE1C100D0, undef},
    {"halfword store with sh 11", false, 0xE1C100F0, undef},
    {"mul r0,r1,r2", false, 0xE0000291, [](DecodedInsn& d) {
       d.op = Op::Mul; d.rs = 2; d.rm = 1; }},
    {"mlas r0,r1,r2,r3", false, 0xE0303291, [](DecodedInsn& d) {
       // Multiplies place rd in bits 19-16 and the accumulator in bits 15-12, the reverse of data
       // processing, so the 3 lands in rn.
       d.op = Op::Mla; d.set_flags = true; d.rn = 3; d.rs = 2; d.rm = 1; }},
    {"umull r0,r1,r2,r3", false, 0xE0810392, [](DecodedInsn& d) {
       // The high half of the result goes to rd and the low half to rn. The assembler names the
       // low register first, so r0 is rn and r1 is rd.
       d.op = Op::Umull; d.rd = 1; d.rn = 0; d.rs = 3; d.rm = 2; }},
    {"umlal", false, 0xE0A10392, [](DecodedInsn& d) {
       d.op = Op::Umlal; d.rd = 1; d.rs = 3; d.rm = 2; }},
    {"smull", false, 0xE0C10392, [](DecodedInsn& d) {
       d.op = Op::Smull; d.rd = 1; d.rs = 3; d.rm = 2; }},
    {"smlals", false, 0xE0F10392, [](DecodedInsn& d) {
       d.op = Op::Smlal; d.set_flags = true; d.rd = 1; d.rs = 3; d.rm = 2; }},
    {"swp r0,r1,[r2]", false, 0xE1020091, [](DecodedInsn& d) {
       // rn is the address and rm the value to store, while rd, here 0, gets the old memory word.
       d.op = Op::Swp; d.rn = 2; d.rm = 1; }},
    {"swpb r0,r1,[r2]", false, 0xE1420091, [](DecodedInsn& d) {
       d.op = Op::Swpb; d.rn = 2; d.rm = 1; }},
    {"mrs r0,spsr", false, 0xE14F0000, [](DecodedInsn& d) { d.op = Op::Mrs; d.use_spsr = true; }},
    {"mrs r3,cpsr", false, 0xE10F3000, [](DecodedInsn& d) { d.op = Op::Mrs; d.rd = 3; }},
    {"msr cpsr_c,#0x1f", false, 0xE321F01F, [](DecodedInsn& d) {
       d.op = Op::Msr; d.psr_fields = 1; imm(d, 0x1F); }},
    {"msr spsr_f,r0", false, 0xE168F000, [](DecodedInsn& d) {
       // The four mask bits stand for the fields f, s, x and c from the top down, so 8 selects the
       // flags alone. Bit 22 picks the SPSR.
       d.op = Op::Msr; d.psr_fields = 8; d.use_spsr = true; reg(d, 0); }},
    {"msr cpsr_f,#0xf0000000 carries", false, 0xE328F20F, [](DecodedInsn& d) {
       // The rotation field is 2, so 0x0F turns right by 4 to 0xF0000000, and the carry is bit 31
       // of that result.
       d.op = Op::Msr; d.psr_fields = 8; d.operand2.imm = 0xF0000000; d.operand2.imm_carry = 1; }},
    {"mov r0,#1", false, 0xE3A00001, [](DecodedInsn& d) { d.op = Op::Mov; imm(d, 1); }},
    {"mov r0,#0x80000000 (carry 1)", false, 0xE3A00102, [](DecodedInsn& d) {
       // 2 rotated right by 2 gives 0x80000000, whose top bit makes the carry 1.
       d.op = Op::Mov; d.operand2.imm = 0x80000000; d.operand2.imm_carry = 1; }},
    {"mov r0,#0x40000000 (carry 0)", false, 0xE3A00101, [](DecodedInsn& d) {
       // 1 rotated right by 2 gives 0x40000000 and a carry of 0. That is a real result which
       // clears the flag, and differs from kCarryUnchanged.
       d.op = Op::Mov; d.operand2.imm = 0x40000000; d.operand2.imm_carry = 0; }},
    {"movs r0,r2,rrx", false, 0xE1B00062, [](DecodedInsn& d) {
       d.op = Op::Mov; d.set_flags = true; reg(d, 2); d.operand2.reg.shift = armv4t::kShiftRrx; }},
    {"mov r0,r2,lsr #32", false, 0xE1A00022, [](DecodedInsn& d) {
       // The amount stays 0 as encoded, so whoever evaluates the operand must read LSR #0 as a
       // shift by 32.
       d.op = Op::Mov; reg(d, 2); d.operand2.reg.shift = armv4t::kShiftLsr; }},
    {"add r0,r1,r2,lsl r3", false, 0xE0810312, [](DecodedInsn& d) {
       // With by_register set, amount is the number of the register that holds the count, here r3,
       // and not the count.
       d.op = Op::Add; d.rn = 1; reg(d, 2); d.operand2.reg.by_register = true; d.operand2.reg.amount = 3; }},
    {"rsbs r4,r5,r6,asr #7", false, 0xE07543C6, [](DecodedInsn& d) {
       d.op = Op::Rsb; d.set_flags = true; d.rd = 4; d.rn = 5; reg(d, 6);
       d.operand2.reg.shift = armv4t::kShiftAsr; d.operand2.reg.amount = 7; }},
    {"movs pc,lr", false, 0xE1B0F00E, [](DecodedInsn& d) {
       // This is how an exception handler returns, but only a computed jump is recorded and
       // is_return stays clear.
       d.op = Op::Mov; d.set_flags = true; d.rd = 15; reg(d, 14); computed(d); }},
    {"tst with rd 15 has no pc flags", false, 0xE111F002, [](DecodedInsn& d) {
       // TST writes no result, so rd 15 in its encoding must not look like a jump.
       d.op = Op::Tst; d.set_flags = true; d.rd = 15; d.rn = 1; reg(d, 2); }},
    {"cmp r0,#0 keeps encoded rd", false, 0xE3505000, [](DecodedInsn& d) {
       // CMP ignores rd, but the decoder keeps the encoded bits, so rd may be nonzero on an
       // instruction that writes no register.
       d.op = Op::Cmp; d.set_flags = true; d.rd = 5; imm(d, 0); }},
    {"condition nv decodes as usual", false, 0xF3A00001, [](DecodedInsn& d) { d.op = Op::Mov; imm(d, 1); }},
};

// Each row expects condition 14 from check(), and a conditional branch overrides it. Thumb data
// operations with one operand field for both source and destination fill rd and rn alike.
const Case kThumbCases[] = {
    {"b with condition 14", true, 0xDEFF, [](DecodedInsn& d) {
       // Offset 0xFF is -1 halfword, so the target is 4 - 2 = 2 bytes on. The row pins this
       // encoding as an unconditional branch.
       d.op = Op::B; d.target = kBase + 2; d.writes_pc = true; }},
    {"beq forward", true, 0xD004, [](DecodedInsn& d) {
       // Four halfwords are 8 bytes, and 8 + 4 gives the 12.
       d.op = Op::B; d.cond = 0; d.target = kBase + 12; d.writes_pc = true; }},
    {"swi 5", true, 0xDF05, [](DecodedInsn& d) { d.op = Op::Swi; d.imm24 = 5; }},
    {"push {lr}", true, 0xB500, [](DecodedInsn& d) { block(d, Op::Stm, 13, true, false, true, 0x4000); }},
    {"push {r0,r7}", true, 0xB481, [](DecodedInsn& d) { block(d, Op::Stm, 13, true, false, true, 0x0081); }},
    {"pop {pc}", true, 0xBD00, [](DecodedInsn& d) {
       block(d, Op::Ldm, 13, false, true, true, 0x8000); computed(d); d.is_return = true; }},
    {"pop {r4}", true, 0xBC10, [](DecodedInsn& d) { block(d, Op::Ldm, 13, false, true, true, 0x0010); }},
    {"bkpt space", true, 0xBE00, undef},
    {"blx suffix", true, 0xE800, undef},
    {"cbz space (1011 0001)", true, 0xB100, undef},
    {"bx lr", true, 0x4770, [](DecodedInsn& d) {
       d.op = Op::Bx; d.rm = 14; d.exchange = d.writes_pc = d.indirect = d.is_return = true; }},
    {"bx r0 ignores bit 7", true, 0x4780, [](DecodedInsn& d) {
       // With bit 7 set this is BLX r0 on later architectures, while here the bit is ignored and
       // no link is expected.
       d.op = Op::Bx; d.rm = 0; d.exchange = d.writes_pc = d.indirect = true; }},
    {"mov pc,lr", true, 0x46F7, [](DecodedInsn& d) {
       // rn repeats rd even for MOV, which has no first operand. Unlike BX LR, this form is not
       // marked as a return.
       d.op = Op::Mov; d.rd = d.rn = 15; reg(d, 14); computed(d); }},
    {"add pc,r0", true, 0x4487, [](DecodedInsn& d) {
       d.op = Op::Add; d.rd = d.rn = 15; reg(d, 0); computed(d); }},
    {"cmp pc,r0", true, 0x4587, [](DecodedInsn& d) {
       d.op = Op::Cmp; d.set_flags = true; d.rd = d.rn = 15; reg(d, 0); }},
    {"mov r8,r1", true, 0x4688, [](DecodedInsn& d) { d.op = Op::Mov; d.rd = d.rn = 8; reg(d, 1); }},
    {"ldrb r0,[r1,#0] keeps mem.byte clear", true, 0x7808, [](DecodedInsn& d) {
       // The immediate form leaves mem.byte clear, while the register form below sets it. The
       // width of a transfer therefore has to come from op, not from this flag.
       mem(d, Op::Ldrb, 0, 1, true, true, false); }},
    {"strb r2,[r3,#31]", true, 0x77DA, [](DecodedInsn& d) {
       // Byte offsets are not scaled, so the largest is 31. The word form below multiplies by 4,
       // which makes the same field 124.
       mem(d, Op::Strb, 2, 3, true, true, false); d.mem.offset_imm = 31; }},
    {"ldr r0,[r1,#124]", true, 0x6FC8, [](DecodedInsn& d) {
       mem(d, Op::Ldr, 0, 1, true, true, false); d.mem.offset_imm = 124; }},
    {"ldrb r0,[r1,r0] sets mem.byte", true, 0x5C08, [](DecodedInsn& d) {
       mem(d, Op::Ldrb, 0, 1, true, true, false); d.mem.byte = true; d.mem.register_offset = true; }},
    {"str r0,[r1,r2]", true, 0x5088, [](DecodedInsn& d) {
       mem(d, Op::Str, 0, 1, true, true, false); d.mem.register_offset = true; d.mem.offset_reg.rm = 2; }},
    {"strh r0,[r1,r2]", true, 0x5288, [](DecodedInsn& d) {
       mem(d, Op::Strh, 0, 1, true, true, false); d.mem.register_offset = true; d.mem.offset_reg.rm = 2; }},
    {"ldrsb r0,[r1,r2]", true, 0x5688, [](DecodedInsn& d) {
       mem(d, Op::Ldrsb, 0, 1, true, true, false); d.mem.register_offset = true; d.mem.offset_reg.rm = 2; }},
    {"ldrh r0,[r1,r2]", true, 0x5A88, [](DecodedInsn& d) {
       mem(d, Op::Ldrh, 0, 1, true, true, false); d.mem.register_offset = true; d.mem.offset_reg.rm = 2; }},
    {"ldrsh r0,[r1,r0]", true, 0x5E08, [](DecodedInsn& d) {
       mem(d, Op::Ldrsh, 0, 1, true, true, false); d.mem.register_offset = true; }},
    {"ldrh r0,[r1,#2]", true, 0x8848, [](DecodedInsn& d) {
       mem(d, Op::Ldrh, 0, 1, true, true, false); d.mem.offset_imm = 2; }},
    {"ldr r0,[pc,#4]", true, 0x4801, [](DecodedInsn& d) {
       // The base stays R15 and the offset stays 4, so the decoder leaves working out the
       // literal's address to its users.
       mem(d, Op::Ldr, 0, 15, true, true, false); d.mem.offset_imm = 4; }},
    {"str r3,[sp,#1020]", true, 0x93FF, [](DecodedInsn& d) {
       mem(d, Op::Str, 3, 13, true, true, false); d.mem.offset_imm = 1020; }},
    {"lsls r0,r1,#2", true, 0x0088, [](DecodedInsn& d) {
       // Thumb has shift instructions of their own, but the record expresses them as MOVS with a
       // shifted operand.
       d.op = Op::Mov; d.set_flags = true; reg(d, 1); d.operand2.reg.amount = 2; }},
    {"asrs r0,r1,#32", true, 0x1008, [](DecodedInsn& d) {
       // As with LSR in ARM code, an encoded amount of 0 means a shift by 32 and is passed on as
       // 0.
       d.op = Op::Mov; d.set_flags = true; reg(d, 1); d.operand2.reg.shift = armv4t::kShiftAsr; }},
    {"adds r0,r1,r2", true, 0x1888, [](DecodedInsn& d) {
       d.op = Op::Add; d.set_flags = true; d.rn = 1; reg(d, 2); }},
    {"subs r0,r1,#1", true, 0x1E48, [](DecodedInsn& d) {
       d.op = Op::Sub; d.set_flags = true; d.rn = 1; imm(d, 1); }},
    {"movs r0,#1", true, 0x2001, [](DecodedInsn& d) { d.op = Op::Mov; d.set_flags = true; imm(d, 1); }},
    {"cmp r1,#5", true, 0x2905, [](DecodedInsn& d) {
       d.op = Op::Cmp; d.set_flags = true; d.rd = d.rn = 1; imm(d, 5); }},
    {"subs r7,#255", true, 0x3FFF, [](DecodedInsn& d) {
       d.op = Op::Sub; d.set_flags = true; d.rd = d.rn = 7; imm(d, 255); }},
    {"lsls r0,r1 (register)", true, 0x4088, [](DecodedInsn& d) {
       d.op = Op::Mov; d.set_flags = true; reg(d, 0); d.operand2.reg.by_register = true; d.operand2.reg.amount = 1; }},
    {"rors r2,r3", true, 0x41DA, [](DecodedInsn& d) {
       // The register shifted is also the destination, so r2 appears as rd, rn and rm, and r3 is
       // in amount as the count register.
       d.op = Op::Mov; d.set_flags = true; d.rd = d.rn = 2; reg(d, 2);
       d.operand2.reg.shift = armv4t::kShiftRor; d.operand2.reg.by_register = true; d.operand2.reg.amount = 3; }},
    {"negs r0,r1", true, 0x4248, [](DecodedInsn& d) {
       // NEG becomes a reverse subtract from 0, so r1 is rn and the immediate is 0.
       d.op = Op::Rsb; d.set_flags = true; d.rn = 1; imm(d, 0); }},
    {"muls r0,r1", true, 0x4348, [](DecodedInsn& d) { d.op = Op::Mul; d.set_flags = true; d.rs = 1; }},
    {"mvns r0,r1", true, 0x43C8, [](DecodedInsn& d) { d.op = Op::Mvn; d.set_flags = true; reg(d, 1); }},
    {"adcs r3,r4", true, 0x4163, [](DecodedInsn& d) {
       d.op = Op::Adc; d.set_flags = true; d.rd = d.rn = 3; reg(d, 4); }},
    {"add r0,sp,#4", true, 0xA801, [](DecodedInsn& d) { d.op = Op::Add; d.rn = 13; imm(d, 4); }},
    {"add r0,pc,#4", true, 0xA001, [](DecodedInsn& d) { d.op = Op::Add; d.rn = 15; imm(d, 4); }},
    {"sub sp,#4", true, 0xB081, [](DecodedInsn& d) { d.op = Op::Sub; d.rd = d.rn = 13; imm(d, 4); }},
    {"add sp,#508", true, 0xB07F, [](DecodedInsn& d) { d.op = Op::Add; d.rd = d.rn = 13; imm(d, 508); }},
    {"ldmia r0!,{r0,r1}", true, 0xC803, [](DecodedInsn& d) { block(d, Op::Ldm, 0, false, true, true, 3); }},
    {"stmia r2!,{}", true, 0xC200, [](DecodedInsn& d) { block(d, Op::Stm, 2, false, true, true, 0); }},
    {"b .", true, 0xE7FE, [](DecodedInsn& d) { d.op = Op::B; d.target = kBase; d.writes_pc = true; }},
    {"bl prefix 0", true, 0xF000, [](DecodedInsn& d) {
       // On the first half of a BL, target is the value that goes to LR and not the final
       // destination.
       d.op = Op::BlHi; d.target = kBase + 4; d.link = d.writes_pc = d.is_call = true; }},
    {"bl prefix -1", true, 0xF7FF, [](DecodedInsn& d) {
       // The upper offset is signed and counts 4096-byte steps, so all ones means one step back.
       d.op = Op::BlHi; d.target = kBase + 4 - 4096; d.link = d.writes_pc = d.is_call = true; }},
    {"bl suffix", true, 0xFFFF, [](DecodedInsn& d) {
       // The second half can't know its destination alone, so target stays 0 and imm24 holds the
       // low offset in bytes, 0x7FF * 2 = 0xFFE. After the prefix -1 at kBase, the pair would
       // reach kBase + 4 - 4096 + 4094 = kBase + 2.
       d.op = Op::BlLo; d.imm24 = 0x7FF * 2; d.link = d.writes_pc = d.is_call = true; }},
};

void check(const Case& c) {
  DecodedInsn got;
  // The fill is nonzero in every byte, so a field that the decoder forgets shows up as a
  // difference from the zeroed record below.
  std::memset(&got, 0xA5, sizeof got);  // a decode must clear everything
  if (c.thumb) {
    armv4t::decode_thumb(got, static_cast<uint16_t>(c.raw), kBase);
  } else {
    armv4t::decode_arm(got, c.raw, kBase);
  }
  DecodedInsn want{};
  want.address = kBase;
  want.raw = c.raw;
  want.thumb = c.thumb;
  // Thumb code runs unconditionally apart from its conditional branch, so 14 is the default. For
  // ARM, 0x1AFFFFFF gives 1, the NE condition.
  want.cond = c.thumb ? 14 : static_cast<uint8_t>(c.raw >> 28);
  // Runs after the common fields are set, so that a row can replace them, as the BEQ row does with
  // cond.
  c.expect(want);
  EXPECT_EQ(armv4t_test::insn_diff(got, want), "") << c.name << " (0x" << std::hex << c.raw << ")";
  // Ties the flag to the operation for each row, so neither can be used as a sign of an undefined
  // word without the other.
  EXPECT_EQ(got.undefined, got.op == Op::Und) << c.name;
}

TEST(Decoder, ArmEncodings) {
  for (const Case& c : kArmCases) check(c);
}

TEST(Decoder, ThumbEncodings) {
  for (const Case& c : kThumbCases) check(c);
}

// Every encoding: op Und exactly when undefined; control-flow flags only on
// operations that can write R15; data-processing codes are the ARM opcode + 1.
TEST(Decoder, InvariantsOverEncodingSpace) {
  // One record serves the whole sweep, so whatever a decode failed to clear would carry over into
  // the next one.
  DecodedInsn d;
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    armv4t::decode_thumb(d, static_cast<uint16_t>(h), 0x02000000);
    ASSERT_EQ(d.undefined, d.op == Op::Und) << std::hex << h;
    ASSERT_TRUE(d.thumb);
    if (d.op != Op::B) {
      ASSERT_EQ(d.cond, 14) << std::hex << h;
    }
    // Op has a Blx value, but no word may decode to it, since ARMv4T lacks the instruction.
    ASSERT_NE(d.op, Op::Blx);
    // The rule runs one way only: a plain B writes R15 with none of these four flags set.
    if (d.is_return || d.indirect || d.computed_pc || d.is_call) {
      ASSERT_TRUE(d.writes_pc) << std::hex << h;
    }
  }
  // A sample of ARM words: every combination of bits 27-20 and 7-4 under a few fills.
  const uint32_t fills[] = {0x00000000, 0x000FFF0F, 0x000A5A0A, 0x00050505};
  // The fills leave bits 27-20 and 7-4 at zero for the loops to set, so the sweep decodes 4 * 256
  // * 16 = 16384 words.
  for (uint32_t f : fills) {
    for (uint32_t hi = 0; hi < 256; ++hi) {
      for (uint32_t lo = 0; lo < 16; ++lo) {
        uint32_t w = 0xE0000000 | (hi << 20) | (lo << 4) | f;
        armv4t::decode_arm(d, w, 0x08000000);
        ASSERT_EQ(d.undefined, d.op == Op::Und) << std::hex << w;
        ASSERT_FALSE(d.thumb);
        ASSERT_EQ(d.cond, 14);
        ASSERT_NE(d.op, Op::Blx);
        if (d.is_return || d.indirect || d.computed_pc || d.is_call) {
          ASSERT_TRUE(d.writes_pc) << std::hex << w;
        }
        // Checks the words that came out as data processing, whose codes are 1 to 16. The last
        // term leaves out the compare opcodes without the S bit, a space that PSR transfers and BX
        // use. For MOV, bits 24-21 are 13, which gives code 14.
        if (armv4t::op_code(d.op) >= 1 && armv4t::op_code(d.op) <= 16 && ((w >> 26) & 3) == 0 &&
            !(((w >> 20) & 0x19) == 0x10)) {
          ASSERT_EQ(armv4t::op_code(d.op), ((w >> 21) & 15) + 1) << std::hex << w;
        }
      }
    }
  }
}

TEST(Decoder, ValueOverloadsMatch) {
  DecodedInsn a;
  armv4t::decode_arm(a, 0xE59F1004, 0x08000100);
  // The form that returns a record by value must agree with the one that fills a record in place.
  DecodedInsn b = armv4t::decode_arm(0xE59F1004, 0x08000100);
  EXPECT_EQ(armv4t_test::insn_diff(a, b), "");
  // The record still holds the load decoded above, so this also shows that a Thumb decode wipes
  // what an ARM decode left.
  armv4t::decode_thumb(a, 0xF7FF, 0x08000100);
  b = armv4t::decode_thumb(0xF7FF, 0x08000100);
  EXPECT_EQ(armv4t_test::insn_diff(a, b), "");
}

// The group helpers clear the record themselves and agree with decode_arm.
TEST(Decoder, GroupHelpersStartFromClearedRecords) {
  struct Row {
    uint32_t word;
    DecodedInsn& (*helper)(DecodedInsn&, uint32_t, uint32_t);
  };
  // Each helper gets two words of its own group. Among them are an undefined halfword store and an
  // immediate that produces a carry, so those results must also survive a direct call.
  const Row rows[] = {
      {0xE0810312, armv4t::decode_arm_data_processing},
      {0xE1B0F00E, armv4t::decode_arm_data_processing},
      {0xE1D101B2, armv4t::decode_arm_halfword_transfer},
      {0xE1C100D0, armv4t::decode_arm_halfword_transfer},
      {0xE14F0000, armv4t::decode_arm_psr_transfer},
      {0xE328F20F, armv4t::decode_arm_psr_transfer},
  };
  for (const Row& r : rows) {
    DecodedInsn dirty;
    std::memset(&dirty, 0x5A, sizeof dirty);
    DecodedInsn& out = r.helper(dirty, r.word, 0x03000000);
    // The helper returns the record it was given, so a caller can use the result directly without
    // a copy.
    EXPECT_EQ(&out, &dirty);
    // Needs no initial value, because decode_arm clears the record itself, as check() shows.
    DecodedInsn want;
    armv4t::decode_arm(want, r.word, 0x03000000);
    EXPECT_EQ(armv4t_test::insn_diff(out, want), "") << std::hex << r.word;
  }
}

}  // namespace
