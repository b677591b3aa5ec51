// The public gba-tests thumb/thumb.gba ROM through its generated units (SWIs through the test BIOS unit): lock-step with the
// interpreter under every WAITCNT setting, and its result register at the idle PC.
#include "lockstep.h"

namespace {

const char* const kRom = "gba-tests/thumb/thumb.gba";

TEST(GbaTestsThumb, GeneratedCodeMatchesTheInterpreter) {
#ifdef TESSEL_NO_GENERATED_ROM
  GTEST_SKIP() << "no public test ROMs in " << TESSEL_TESTROMS_DIR;
#else
  lockstep::lockstep_cartridge(codegen_test::testrom(kRom), 200000, true);
#endif
}

TEST(GbaTestsThumb, PassesThroughGeneratedCode) {
#ifdef TESSEL_NO_GENERATED_ROM
  GTEST_SKIP() << "no public test ROMs in " << TESSEL_TESTROMS_DIR;
#else
  codegen_test::Machine m;
  ASSERT_TRUE(codegen_test::run_testrom(m, kRom, 10));
  EXPECT_EQ(g_cpu.R[15], 0x08000AACu);
  EXPECT_EQ(g_cpu.R[7], 0u) << "first failed check";
#endif
}

}  // namespace
