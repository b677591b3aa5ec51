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
  tessel::test::expect_same_machine_on_both_bioses("irq", 30);
}
#endif
