// The sram cartridge in lock-step with the interpreter: SRAM writes and reads back.
#include "lockstep.h"

namespace {

void sram(codegen_test::Machine& m) { m.bus().save.configure_sram(0x8000); }

TEST(SramLockstep, GeneratedCodeMatchesTheInterpreter) {
  const std::string path = codegen_test::fixture("sram.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  lockstep::lockstep_cartridge(path, 20000, true, sram);
}

}  // namespace
