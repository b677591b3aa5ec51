// Loops whose fast copies set flags and then leave at a store to an I/O register (the
// inline bus paths reach RAM only): the per-instruction form they go on in, and the loop
// branch after it, see the flags the copy set, also where a loop that kept its flags in
// the copy for several turns leaves before its turn sets any; runs that end at a block load
// of PC, its words in RAM or in ROM (no fast form there); a run left at whichever of two
// stores reaches I/O. The plain units run against the
// interpreter to the same guest time and PC, under every WAITCNT setting.
#include "lockstep.h"

namespace {

TEST(FastLeave, FlagsSetInTheCopyHoldWhereItLeavesAtAnIoStore) {
  const std::string path = codegen_test::fixture("cg_fast_leave.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  for (uint16_t waitcnt : lockstep::kWaitcnts) {
    SCOPED_TRACE(testing::Message() << "WAITCNT 0x" << std::hex << waitcnt);
    codegen_test::Machine g;
    ASSERT_TRUE(g.load(path, false));
    g.start(false);
    bus_write_u16(0x04000204, waitcnt);
    g.run_frames(2);
    g.detach();
    const CpuState& gen_cpu = g.runtime_state().value(g_cpu);
    const uint64_t gen_cycles = g.runtime_state().value(g_runtime_cycles);
    // Both loops ran their 40 turns: r3 = 40 * 4 (ARM), r6 = 39, Z set; 40 * 3 (Thumb).
    EXPECT_EQ(g.word(0x03000100), 160u);
    EXPECT_EQ(g.word(0x03000104), 39u);
    EXPECT_NE(g.word(0x03000108) & CPSR_Z_BIT, 0u);
    EXPECT_EQ(g.word(0x0300010C), 120u);
    // The loops that turn in their copy: ADDNE ran in turns 2-8, the sixth after the leave.
    EXPECT_EQ(g.word(0x03000110), 7u);
    EXPECT_EQ(g.word(0x03000114), 7u);
    // Runs ending at POP / LDM with PC: the loaded registers, and r4 back for the stores.
    EXPECT_EQ(g.word(0x03000118), 56u);
    EXPECT_EQ(g.word(0x0300011C), 0x1234u);
    EXPECT_EQ(g.word(0x03000120), 45u);
    EXPECT_EQ(g.word(0x03000124), 0x55u);
    EXPECT_EQ(g.word(0x03000128), 0x4321u);
    // The run left at either of its stores: six calls, r6 = r5 + r3 of the last.
    EXPECT_EQ(g.word(0x0300012C), 6u);
    EXPECT_EQ(g.word(0x03000130), 12u);
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, false));
    m.start(false);
    bus_write_u16(0x04000204, waitcnt);
    lockstep::run_interpreter(m, 400000, gen_cpu.R[15], gen_cycles, 1);
    lockstep::expect_same_state(g, m, gen_cpu, gen_cycles);
  }
}

}  // namespace
