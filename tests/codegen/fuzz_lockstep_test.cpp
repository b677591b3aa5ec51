// Random ARM and Thumb programs from lockstep_fuzz (the cg_fuzz cartridge: seed, first program
// and count are the TESSEL_LOCKSTEP_FUZZ_* build settings) through generated code, in lock-step with the
// interpreter under every WAITCNT setting. A difference names the program and how to rebuild it.
#include <fstream>
#include <sstream>

#include "lockstep.h"

namespace {

struct MapLine {
  uint32_t index = 0;
  unsigned long long seed = 0;
  std::string mode;
  uint32_t first = 0, last = 0;
};

// The programs of the cartridge and the driver's idle loop, from cg_fuzz.map.
bool read_map(std::vector<MapLine>& lines, uint32_t& idle) {
  std::ifstream in(codegen_test::fixture("cg_fuzz.map"));
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t at = text.rfind("0x");
  if (at == std::string::npos) return false;
  idle = static_cast<uint32_t>(std::stoul(text.substr(at), nullptr, 16));
  while (std::getline(in, text)) {
    std::istringstream s(text);
    MapLine m;
    std::string first, last;
    if (s >> m.index >> m.seed >> m.mode >> first >> last) {
      m.first = static_cast<uint32_t>(std::stoul(first, nullptr, 16));
      m.last = static_cast<uint32_t>(std::stoul(last, nullptr, 16));
      lines.push_back(m);
    }
  }
  return !lines.empty();
}

#ifdef TESSEL_NO_FUZZ_UNITS
TEST(FuzzLockstep, GeneratedCodeMatchesTheInterpreter) { GTEST_SKIP() << "no fuzz units built"; }
#else
TEST(FuzzLockstep, GeneratedCodeMatchesTheInterpreter) {
  const std::string path = codegen_test::fixture("cg_fuzz.gba");
  std::vector<MapLine> programs;
  uint32_t idle = 0;
  if (codegen_test::read_file(path).empty() || !read_map(programs, idle)) GTEST_SKIP() << "fuzz cartridge not built";

  // How many instructions reach the driver's idle loop: every program runs in the lock-step.
  uint64_t insns = 0;
  {
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, false));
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
  lockstep::lockstep_cartridge(path, insns + 4);
  if (testing::Test::HasFailure()) {
    for (const MapLine& p : programs) {
      if (lockstep::g_difference_pc >= p.first && lockstep::g_difference_pc <= p.last) {
        ADD_FAILURE() << "in " << p.mode << " program " << p.index << " of seed " << p.seed << " (0x" << std::hex
                      << p.first << "-0x" << p.last << std::dec << "); rebuild it alone with lockstep_fuzz --seed "
                      << p.seed << " --first " << p.index << " --programs 1";
      }
    }
  }
  std::printf("lock-step over %zu random programs, %llu instructions each run\n", programs.size(),
              static_cast<unsigned long long>(insns));
}
#endif

}  // namespace
