// The mem cartridge through its generated units, in lock-step with the interpreter,
// and to its pass word.
#include "lockstep.h"

namespace {

TEST(MemLockstep, GeneratedCodeMatchesTheInterpreterInstructionByInstruction) {
  const std::string path = codegen_test::fixture("mem.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 60000);
}

TEST(MemLockstep, ReachesThePassWord) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("mem.gba"), false)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  m.run_frames(4);
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du) << std::hex << "found 0x" << m.word(0x02000004) << " expected 0x"
                                             << m.word(0x02000008);
}

}  // namespace
