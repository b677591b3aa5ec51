// The sram cartridge boots through the generated BIOS unit and passes through its units.
#include <gtest/gtest.h>

#include "codegen_machine.h"

namespace {

TEST(SramCart, PassesThroughGeneratedCode) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("sram.gba"), true)) GTEST_SKIP() << "fixtures not built";
  m.start(true);
  for (int frame = 0; frame < 120 && m.word(0x02000000) == 0; ++frame) m.run_frames(1);
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du) << std::hex << "found 0x" << m.word(0x02000004) << " expected 0x"
                                             << m.word(0x02000008);
}

}  // namespace
