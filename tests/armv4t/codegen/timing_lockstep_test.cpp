// The timing cartridge in lock-step: every access kind from ROM, IWRAM and EWRAM code (the RAM
// copies as generated windows), the prefetch buffer, DMA starts, a FIFO refill and a halt must
// take the same guest time in generated code and in the interpreter, access by access.
#include "lockstep.h"

namespace {

TEST(TimingLockstep, EveryMeasuredSequenceTakesTheSameTime) {
  const std::string path = codegen_test::fixture("timing.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 12000);  // past the last measurement
}

}  // namespace
