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
