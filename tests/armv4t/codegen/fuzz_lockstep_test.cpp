// Random ARM and Thumb programs from lockstep_fuzz (the cg_fuzz cartridge: seed, first program
// and count are the TESSEL_LOCKSTEP_FUZZ_* build settings) through generated code, in lock-step with the
// interpreter under every WAITCNT setting; their interrupts run through the test BIOS's units in
// both runs. A difference names the program and how to rebuild it.
#include "fuzz_map.h"
#include "lockstep.h"

namespace {

#ifdef TESSEL_NO_FUZZ_UNITS
TEST(FuzzLockstep, GeneratedCodeMatchesTheInterpreter) { GTEST_SKIP() << "no fuzz units built"; }
#else
TEST(FuzzLockstep, GeneratedCodeMatchesTheInterpreter) {
  const std::string path = codegen_test::fixture("cg_fuzz.gba");
  std::vector<fuzz_map::MapLine> programs;
  uint32_t idle = 0;
  if (codegen_test::read_file(path).empty() || !fuzz_map::read_map("cg_fuzz", programs, idle)) {
    GTEST_SKIP() << "fuzz cartridge not built";
  }

  // How many instructions reach the driver's idle loop: every program runs in the lock-step.
  uint64_t insns = 0;
  {
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, true));
    m.start(false);
    g_runtime_insn_trace = 1;
    lockstep::run_generated(m, 20000000);
    g_runtime_insn_trace = 0;
    for (const lockstep::Event& e : lockstep::g_rec.events) {
      if (e.kind != lockstep::kInsn) continue;
      ++insns;
      if (e.a == idle) break;
    }
    ASSERT_EQ(g_cpu.R[15], idle) << "the programs did not reach the driver's idle loop";
  }
  lockstep::g_difference_pc = 0;
  lockstep::g_irq_entries = 0;
  lockstep::lockstep_cartridge(path, insns + 4, true);
  if (testing::Test::HasFailure()) {
    if (const fuzz_map::MapLine* p = fuzz_map::program_at(programs, lockstep::g_difference_pc)) {
      ADD_FAILURE() << "in " << fuzz_map::describe(*p);
    }
  }
  std::printf("lock-step over %zu random programs, %llu instructions and %llu interrupts each run\n",
              programs.size(), static_cast<unsigned long long>(insns),
              static_cast<unsigned long long>(lockstep::g_irq_entries / (2 * std::size(lockstep::kWaitcnts))));
}
#endif

}  // namespace
