// The irq cartridge in lock-step: VBlank and timer interrupts taken inside runtime_tick,
// SWIs and halts through the test BIOS unit. The BIOS runs as generated code in both
// runs (unrecorded); the cartridge's IRQ handler, dispatched from the BIOS, is generated
// code in both runs too, so its records line up with the interpreted main program's.
#include "lockstep.h"

namespace {

TEST(IrqLockstep, GeneratedCodeMatchesTheInterpreterAcrossInterrupts) {
  const std::string path = codegen_test::fixture("irq.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 20000, true);
  EXPECT_GT(g_runtime_irq_entries, 0u);
}

}  // namespace
