// The instruction corpus (tests/armv4t/codegen/asm/corpus.s) through generated code, in
// lock-step with the interpreter under every WAITCNT setting.
#include "lockstep.h"

namespace {

TEST(CorpusLockstep, GeneratedCodeMatchesTheInterpreter) {
  const std::string path = codegen_test::fixture("cg_corpus.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 600);
}

}  // namespace

namespace {

TEST(CorpusLockstep, RunsThroughToItsFinalLoop) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("cg_corpus.gba"), false)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  m.run_frames(1);
  const uint32_t pc = g_cpu.R[15];
  m.step();
  EXPECT_EQ(g_cpu.R[15], pc);  // b . at the end, in ARM state and System mode
  EXPECT_EQ(g_cpu.cpsr & 0x3Fu, 0x1Fu);
  EXPECT_EQ(m.bus().read_u32(pc), 0xEAFFFFFEu);
}

}  // namespace
