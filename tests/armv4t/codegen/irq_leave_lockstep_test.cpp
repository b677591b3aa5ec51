// The irq_leave cartridge in lock-step: a timer interrupt every 1,024 cycles whose handler
// switches to System mode and branches back to the main loop, leaving its level behind.
// The handler and the BIOS run as generated code in both runs; the guest must go on from
// the same state, at the same time, whether generated code or the interpreter ran the main
// loop the interrupt left.
#include "lockstep.h"

namespace {

TEST(IrqLeaveLockstep, HandlersThatNeverReturnLeaveTheSameGuestBehind) {
  const std::string path = codegen_test::fixture("irq_leave.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::g_irq_entries = 0;
  lockstep::g_irq_max_depth = 0;
  lockstep::lockstep_cartridge(path, 20000, true);
  EXPECT_GT(lockstep::g_irq_entries, 100u);
  EXPECT_LE(lockstep::g_irq_max_depth, 2u);
}

}  // namespace
