// The irq_nest cartridge in lock-step: interrupts nested in a handler's subroutine, in IRQ
// mode, in System mode, in the BIOS's Halt and 400 levels deep. The first level's handler and
// the BIOS run as generated code in both runs; the levels nested in it run from the run loop,
// generated in one run and interpreted in the other, and must leave the same guest behind at
// the same time.
#include "lockstep.h"

namespace {

TEST(IrqNestLockstep, NestedLevelsReturnToTheSameGuestInBothRuns) {
  const std::string path = codegen_test::fixture("irq_nest.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::g_irq_entries = 0;
  lockstep::g_irq_max_depth = 0;
  lockstep::lockstep_cartridge(path, 150000, true);
  EXPECT_GT(lockstep::g_irq_entries, 4000u);  // deep rounds included
  EXPECT_LE(lockstep::g_irq_max_depth, 2u);
}

}  // namespace
