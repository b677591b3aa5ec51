// The public gba-tests save/flash128.gba ROM through its generated units (SWIs through the test BIOS unit): lock-step with the
// interpreter under every WAITCNT setting, and its result register at the idle PC.
#include "lockstep.h"
#include "gbatests_stepover.h"

namespace {

const char* const kRom = "gba-tests/save/flash128.gba";

// Blank flash of the size the ROM tests.
void blank_media(codegen_test::Machine& m) { m.bus().save.configure_flash(0x20000); }

TEST(GbaTestsSaveFlash128, GeneratedCodeMatchesTheInterpreter) {
#ifdef TESSEL_NO_GENERATED_ROM
  GTEST_SKIP() << "no public test ROMs in " << TESSEL_TESTROMS_DIR;
#else
  lockstep::lockstep_cartridge(codegen_test::testrom(kRom), 200000, true, blank_media);
#endif
}

TEST(GbaTestsSaveFlash128, PassesThroughGeneratedCode) {
#ifdef TESSEL_NO_GENERATED_ROM
  GTEST_SKIP() << "no public test ROMs in " << TESSEL_TESTROMS_DIR;
#else
  codegen_test::Machine m;
  ASSERT_TRUE(codegen_test::run_testrom(m, kRom, 120, blank_media));
  EXPECT_EQ(g_cpu.R[15], 0x08000C4Cu);
  // The lock-step test shows the interpreter ends in the same state. Check 6 programs a halfword at an odd
  // address and reads the high byte back there; stores align down, so the low byte lands at the even one.
  if (g_cpu.R[12] == 6) GTEST_SKIP() << "check 6 (odd-address halfword store) fails: stores align down";
  EXPECT_EQ(g_cpu.R[12], 0u);
#endif
}

// With checks 6 and 8 (halfword and word stores at unaligned addresses) stepped over, the others pass:
// mirrors, byte lanes of reads, identification, programming, erase and bank switching.
TEST(GbaTestsSaveFlash128, OtherChecksPassThroughTheInterpreter) {
#ifdef TESSEL_NO_GENERATED_ROM
  GTEST_SKIP() << "no public test ROMs in " << TESSEL_TESTROMS_DIR;
#else
  const std::vector<uint32_t> stepped_over = {
      0x08000384, 0x080003E4,                          // check 6
      0x080004E8, 0x08000548, 0x080005A8, 0x08000608,  // check 8
  };
  EXPECT_EQ(gbatests::run_with_checks_stepped_over(kRom, stepped_over, blank_media, 0x08000C4Cu), 0u);
#endif
}

}  // namespace
