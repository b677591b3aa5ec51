// The kernels of tests/armv4t/codegen/asm/cost.s (ARM ALU, ARM loads and stores over IWRAM, a
// Thumb loop with loads and stores) through their plain generated units, whose runs take
// their fast copies and the inline bus paths, against the interpreter run to the same
// guest time and PC: registers, time, memory, I/O registers, what the last read left
// on the bus and the side effects counted (which idle elision compares) agree under
// every WAITCNT setting.
#include "lockstep.h"

namespace {

constexpr uint32_t kSelector = 0x03007F00u;

TEST(FastRuns, PlainUnitsEndWhereTheInterpreterDoes) {
  const std::string path = codegen_test::fixture("cg_cost.gba");
  if (codegen_test::read_file(path).empty()) GTEST_SKIP() << "fixtures not built";
  for (uint32_t kernel = 0; kernel < 3; ++kernel) {
    for (uint16_t waitcnt : lockstep::kWaitcnts) {
      SCOPED_TRACE(testing::Message() << "kernel " << kernel << " WAITCNT 0x" << std::hex << waitcnt);
      codegen_test::Machine g;
      ASSERT_TRUE(g.load(path, false));
      g.start(false);
      bus_write_u16(0x04000204, waitcnt);
      bus_write_u32(kSelector, kernel);
      const uint64_t gen_side = g_runtime_side_effect_count;
      g.run_frames(3);
      const uint64_t gen_effects = g_runtime_side_effect_count - gen_side;
      g.detach();
      const CpuState& gen_cpu = g.runtime_state().value(g_cpu);
      const uint64_t gen_cycles = g.runtime_state().value(g_runtime_cycles);
      codegen_test::Machine m;
      ASSERT_TRUE(m.load(path, false));
      m.start(false);
      bus_write_u16(0x04000204, waitcnt);
      bus_write_u32(kSelector, kernel);
      const uint64_t interp_side = g_runtime_side_effect_count;
      lockstep::run_interpreter(m, 4000000, gen_cpu.R[15], gen_cycles, 1);
      ASSERT_EQ(g_runtime_cycles, gen_cycles);
      EXPECT_EQ(g_runtime_side_effect_count - interp_side, gen_effects) << "side effects";
      lockstep::expect_same_state(g, m, gen_cpu, gen_cycles);
      gba::GbaBus& a = g.bus();
      gba::GbaBus& b = m.bus();
      EXPECT_EQ(std::memcmp(a.ewram, b.ewram, sizeof a.ewram), 0) << "EWRAM";
      EXPECT_EQ(a.access_pc, b.access_pc) << "access PC";
      EXPECT_EQ(a.access_thumb, b.access_thumb);
      EXPECT_EQ(a.bios_readable, b.bios_readable);
      EXPECT_EQ(a.waits->prefetch_head, b.waits->prefetch_head);
    }
  }
}

}  // namespace
