#include "generated_host.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GeneratedHost, irq_ReachesItsPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
TEST(GeneratedHost, irq_LeavesTheMachineTheInterpreterLeaves) { GTEST_SKIP() << "no generated units"; }
#else
TESSEL_GENERATED_CART_TEST(irq, 30)

// The BIOS's boot, its SWIs (interrupt waits in Halt from ARM and Thumb, division) and interrupt
// entry and return run as its generated unit in one session and through the interpreter in the
// other.
TEST(GeneratedHost, irq_LeavesTheMachineTheInterpreterLeaves) {
  if (!std::filesystem::exists(std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin")) {
    GTEST_SKIP() << "fixtures not built";
  }
  const struct {
    const char* bios;
    std::vector<std::string> options;
  } backends[] = {{"the test BIOS", {"--no-bios-hle"}}, {"the high-level BIOS", {"--bios-hle"}}};
  for (const auto& b : backends) {
    SCOPED_TRACE(b.bios);
    tessel::test::expect_same_machine_as_the_interpreter("irq", 30, b.options);
  }
}
#endif
