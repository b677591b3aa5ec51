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

// What a machine's run left: its CPU, guest time and memory.
struct Outcome {
  CpuState cpu{};
  uint64_t cycles = 0;
  std::vector<uint8_t> ewram, iwram, io;
  bool operator==(const Outcome& o) const {
    return std::memcmp(&cpu, &o.cpu, sizeof cpu) == 0 && cycles == o.cycles && ewram == o.ewram &&
           iwram == o.iwram && io == o.io;
  }
};

// Taken from a detached machine: its runtime state is in its store, its memory in its bus.
Outcome outcome(codegen_test::Machine& m) {
  gba::GbaBus& b = m.bus();
  return Outcome{m.runtime_state().value(g_cpu), m.runtime_state().value(g_runtime_cycles),
                 std::vector<uint8_t>(b.ewram, b.ewram + sizeof b.ewram),
                 std::vector<uint8_t>(b.iwram, b.iwram + sizeof b.iwram),
                 std::vector<uint8_t>(b.io.regs, b.io.regs + sizeof b.io.regs)};
}

// Two machines built side by side and attached in turn, one at a time, each run a few frames
// at a time: each ends where it ends when it runs alone.
TEST(StopTurn, MachinesAttachedInTurnEachEndAsAlone) {
  const std::string path = codegen_test::fixture("cg_stop_turn.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  const uint16_t waitcnts[2] = {lockstep::kWaitcnts[0], lockstep::kWaitcnts[std::size(lockstep::kWaitcnts) - 1]};
  Outcome alone[2];
  for (int k = 0; k < 2; ++k) {
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, true));
    m.start(false);
    bus_write_u16(0x04000204, waitcnts[k]);
    m.run_frames(4);
    m.detach();
    alone[k] = outcome(m);
  }
  ASSERT_FALSE(alone[0] == alone[1]) << "the two settings must give two different runs";

  codegen_test::Machine machines[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(machines[k].load(path, true));
    machines[k].start(false);
    bus_write_u16(0x04000204, waitcnts[k]);
    machines[k].run_frames(1);
    machines[k].detach();
  }
  for (int turn = 0; turn < 6; ++turn) {
    codegen_test::Machine& m = machines[turn % 2];
    m.attach();
    m.run_frames(1);
    m.detach();
  }
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(outcome(machines[k]) == alone[k]) << "machine " << k;
}

}  // namespace
