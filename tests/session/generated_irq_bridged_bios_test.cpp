#include "generated_host.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GeneratedHost, irq_WithTheBiosBridgedLeavesTheMachineTheInterpreterLeaves) {
  GTEST_SKIP() << "no generated units";
}
#else
// A host with the cartridge's units and none of the BIOS's: the BIOS, its interrupt entry and
// return included, runs through the interpreter bridge between generated functions, and must
// leave the bus's latches as generated code would (the forced interpreter's run makes its reads
// through the generated-code entry points).
TEST(GeneratedHost, irq_WithTheBiosBridgedLeavesTheMachineTheInterpreterLeaves) {
  tessel::test::expect_same_machine_on_both_bioses("irq", 30);
}
#endif
