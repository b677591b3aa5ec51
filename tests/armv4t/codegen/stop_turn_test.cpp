// Loops of register work alone, which turn in their fast copies, while timer 0 interrupts
// them every 771 cycles: the turns the countdown no longer covers whole meet the device stop
// at each of their instructions in turn. The plain units run against the interpreter to the
// same guest time and PC, under every WAITCNT setting: the interrupted return addresses,
// registers and flags the handler hashes, the loops' results, time and state agree.
#include "lockstep.h"

namespace {

TEST(StopTurn, LoopsMeetTheDeviceStopAtTheInstructionTheInterpreterDoes) {
  const std::string path = codegen_test::fixture("cg_stop_turn.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  for (uint16_t waitcnt : lockstep::kWaitcnts) {
    SCOPED_TRACE(testing::Message() << "WAITCNT 0x" << std::hex << waitcnt);
    codegen_test::Machine g;
    ASSERT_TRUE(g.load(path, true));
    g.start(false);
    bus_write_u16(0x04000204, waitcnt);
    g.run_frames(3);
    g.detach();
    const CpuState& gen_cpu = g.runtime_state().value(g_cpu);
    const uint64_t gen_cycles = g.runtime_state().value(g_runtime_cycles);
    // Both loops ran to their end, interrupted hundreds of times.
    EXPECT_GT(g.word(0x03000000), 100u) << "interrupts";
    EXPECT_EQ(g.word(0x03000018), 2664667000u) << "sum of squares below 2000";
    EXPECT_EQ(g.word(0x03000024), 0x3FFu) << "a conditional instruction reads the flags of the turn's SUBS";
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, true));
    m.start(false);
    bus_write_u16(0x04000204, waitcnt);
    lockstep::run_interpreter(m, 4000000, gen_cpu.R[15], gen_cycles, 1);
    lockstep::expect_same_state(g, m, gen_cpu, gen_cycles, "IWRAM: the hash of the interrupted states");
  }
}

}  // namespace
