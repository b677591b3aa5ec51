// The demo cartridge (compiled C, Thumb, BIOS division calls) in lock-step with the
// interpreter, SWIs through the test BIOS unit.
#include "lockstep.h"

namespace {

TEST(DemoLockstep, GeneratedCodeMatchesTheInterpreter) {
  const std::string path = codegen_test::fixture("demo.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 100000, true);
}

}  // namespace
