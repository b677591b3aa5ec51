// The alu cartridge through its generated units, in lock-step with the interpreter,
// and to its pass word.
#include <gtest/gtest-spi.h>

#include "lockstep.h"

namespace {

TEST(AluLockstep, GeneratedCodeMatchesTheInterpreterInstructionByInstruction) {
  const std::string path = codegen_test::fixture("alu.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 60000);
}

TEST(AluLockstep, ReachesThePassWord) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("alu.gba"), false)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  m.run_frames(4);
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du) << std::hex << "found 0x" << m.word(0x02000004) << " expected 0x"
                                             << m.word(0x02000008);
}

}  // namespace

// The comparison at observation points still names a one-cycle and a one-flag difference
// inside a merged run: generated code reports the run's first instruction and one tick of
// its cycles, the interpreter every instruction.
TEST(AluLockstep, MergedRunComparisonNamesOneCycleAndOneFlag) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("alu.gba"), false)) GTEST_SKIP() << "fixtures not built";
  using lockstep::Event;
  auto insn = [](uint32_t pc, uint32_t cpsr) {
    Event e;
    e.kind = lockstep::kInsn;
    e.a = pc;
    e.v = cpsr;
    return e;
  };
  auto tick = [](uint32_t n) {
    Event e;
    e.kind = lockstep::kTick;
    e.a = n;
    return e;
  };
  auto write = [](uint32_t a, uint32_t v) {
    Event e;
    e.kind = lockstep::kWrite;
    e.width = 4;
    e.a = a;
    e.v = v;
    return e;
  };
  // A run of three instructions at 0x080000C0, then a store.
  const std::vector<Event> gen = {insn(0x080000C0, 0x1F), tick(6), insn(0x080000CC, 0x2000001F),
                                  write(0x03000000, 1), tick(3)};
  auto ref = [&](uint32_t last_tick, uint32_t cpsr) {
    return std::vector<Event>{insn(0x080000C0, 0x1F), tick(2), insn(0x080000C4, 0x1F), tick(2),
                              insn(0x080000C8, 0x1F), tick(last_tick), insn(0x080000CC, cpsr),
                              write(0x03000000, 1), tick(3)};
  };
  lockstep::expect_same(gen, ref(2, 0x2000001F), m);
  EXPECT_NONFATAL_FAILURE(lockstep::expect_same(gen, ref(3, 0x2000001F), m),
                          "generated tick 6, interpreter tick 7");
  EXPECT_NONFATAL_FAILURE(lockstep::expect_same(gen, ref(2, 0x0000001F), m),
                          "generated insn pc=080000CC cpsr=2000001F, interpreter insn pc=080000CC cpsr=0000001F");

  // A run closed by its loop branch: two turns of the body at 0x080000C0 with the branch
  // at 0x080000C8 back to it (taken, then not), one event a turn.
  const std::vector<Event> loop_gen = {insn(0x080000C0, 0x1F), tick(9), insn(0x080000C0, 0x1F), tick(6),
                                       insn(0x080000CC, 0x2000001F), write(0x03000000, 1), tick(3)};
  auto loop_ref = [&](uint32_t last_tick, uint32_t cpsr) {
    return std::vector<Event>{insn(0x080000C0, 0x1F), tick(2), insn(0x080000C4, 0x1F), tick(2),
                              insn(0x080000C8, 0x1F), tick(5), insn(0x080000C0, 0x1F), tick(2),
                              insn(0x080000C4, 0x1F), tick(2), insn(0x080000C8, 0x1F), tick(last_tick),
                              insn(0x080000CC, cpsr), write(0x03000000, 1), tick(3)};
  };
  auto read = [](uint32_t a, uint32_t v) {
    Event e;
    e.kind = lockstep::kRead;
    e.width = 4;
    e.a = a;
    e.v = v;
    return e;
  };
  // A run with a load inside: its access in order, one tick after it.
  const std::vector<Event> load_gen = {insn(0x080000C0, 0x1F), read(0x03000010, 7), tick(7),
                                       insn(0x080000CC, 0x2000001F), write(0x03000000, 1), tick(3)};
  auto load_ref = [&](uint32_t value, uint32_t last_tick) {
    return std::vector<Event>{insn(0x080000C0, 0x1F), tick(2), insn(0x080000C4, 0x1F), read(0x03000010, value),
                              tick(3), insn(0x080000C8, 0x1F), tick(last_tick), insn(0x080000CC, 0x2000001F),
                              write(0x03000000, 1), tick(3)};
  };
  lockstep::expect_same(load_gen, load_ref(7, 2), m);
  EXPECT_NONFATAL_FAILURE(lockstep::expect_same(load_gen, load_ref(7, 3), m), "generated tick 7, interpreter tick 8");
  EXPECT_NONFATAL_FAILURE(lockstep::expect_same(load_gen, load_ref(8, 2), m),
                          "generated read32 [03000010] = 00000007, interpreter read32 [03000010] = 00000008");

  lockstep::expect_same(loop_gen, loop_ref(2, 0x2000001F), m);
  EXPECT_NONFATAL_FAILURE(lockstep::expect_same(loop_gen, loop_ref(3, 0x2000001F), m),
                          "generated tick 6, interpreter tick 7");
  EXPECT_NONFATAL_FAILURE(lockstep::expect_same(loop_gen, loop_ref(2, 0x0000001F), m),
                          "generated insn pc=080000CC cpsr=2000001F, interpreter insn pc=080000CC cpsr=0000001F");
}
