#include "generated_host.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GeneratedHost, irq_nest_LeavesTheMachineTheInterpreterLeaves) { GTEST_SKIP() << "no generated units"; }
#else
// Interrupts nested in handlers, up to 400 levels deep; a request that an exception return lets
// through is taken before the instruction it returns to, in both back-ends. The machines are
// compared once the cartridge waits in its idle loop, which both back-ends leave at the same
// instruction when a frame ends.
TEST(GeneratedHost, irq_nest_LeavesTheMachineTheInterpreterLeaves) {
  tessel::test::expect_same_machine_on_both_bioses("irq_nest", 20);
}
#endif
