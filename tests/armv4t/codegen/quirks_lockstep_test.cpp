// The forms where generated code and the interpreter once disagreed (tests/armv4t/codegen/asm/quirks.s):
// each back-end reaches the cartridge's pass word on its own, and the two agree in lock-step.
#include "lockstep.h"

namespace {

constexpr uint64_t kInsns = 700;

std::string result_text(codegen_test::Machine& m) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "result 0x%08X found 0x%08X expected 0x%08X", m.word(0x02000000),
                m.word(0x02000004), m.word(0x02000008));
  return buf;
}

TEST(QuirksLockstep, GeneratedCodeReachesThePassWord) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("cg_quirks.gba"), false)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  g_runtime_insn_trace = 1;
  lockstep::run_generated(m, kInsns);
  g_runtime_insn_trace = 0;
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du) << result_text(m);
}

TEST(QuirksLockstep, InterpreterReachesThePassWord) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("cg_quirks.gba"), false)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  lockstep::run_interpreter(m, kInsns);
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du) << result_text(m);
}

TEST(QuirksLockstep, GeneratedCodeMatchesTheInterpreter) {
  const std::string path = codegen_test::fixture("cg_quirks.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, kInsns);
}

}  // namespace
