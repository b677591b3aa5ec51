// The synthetic cartridge of tools/synth_cart, the code the scale benchmarks run (routines that
// call each other across units, with loads, stores, compares and loops): through its generated
// units it runs every routine in every pass and reaches its defined end, and the interpreter,
// run to the same guest time and PC, leaves the same state.
#include <map>

#include "lockstep.h"

namespace {

constexpr uint32_t kDoneAddress = 0x02000000u;
constexpr uint32_t kDoneWord = 0x0000600Du;
constexpr uint32_t kEndLoop = 0x080000DEu;   // the branch to itself after the last pass
constexpr uint32_t kPassCall = 0x080000CCu;  // the BL to routine 0, once a pass
constexpr uint16_t kRoutineEntry = 0xB5F0;   // push {r4-r7, lr}, every routine's first

#ifdef TESSEL_NO_SYNTH_UNITS
TEST(SynthCart, RunsToItsEndAsTheInterpreterDoes) { GTEST_SKIP() << "no synthetic cartridge units built"; }
#else
TEST(SynthCart, RunsToItsEndAsTheInterpreterDoes) {
  codegen_test::Machine g;
  ASSERT_TRUE(g.load(SYNTH_CART, false)) << SYNTH_CART;
  g.start(false);
  for (int f = 0; f < 60 && g.word(kDoneAddress) != kDoneWord; ++f) g.run_frames(1);
  ASSERT_EQ(g.word(kDoneAddress), kDoneWord) << "the generated run did not reach the end";
  EXPECT_EQ(g_cpu.R[15], kEndLoop);
  EXPECT_EQ(g_cpu.R[8], 0u) << "passes left";
  g.detach();
  const CpuState& gen = g.runtime_state().value(g_cpu);
  const uint64_t gen_cycles = g.runtime_state().value(g_runtime_cycles);

  codegen_test::Machine m;
  ASSERT_TRUE(m.load(SYNTH_CART, false));
  m.start(false);
  lockstep::run_interpreter(m, 4000000, gen.R[15], gen_cycles, 1 << 20);
  lockstep::expect_same_state(g, m, gen, gen_cycles);
  EXPECT_EQ(std::memcmp(g.bus().ewram, m.bus().ewram, sizeof g.bus().ewram), 0) << "EWRAM";

  // Entries of each routine and calls of the pass loop, as the interpreter ran them.
  std::map<uint32_t, uint32_t> entries;
  uint32_t pass_calls = 0;
  for (const lockstep::Event& e : lockstep::g_rec.events) {
    if (e.kind != lockstep::kInsn) continue;
    if (e.a == kPassCall) ++pass_calls;
    if (e.a >= 0x08000100u && m.bus().read_u16(e.a) == kRoutineEntry) ++entries[e.a];
  }
  EXPECT_EQ(pass_calls, static_cast<uint32_t>(SYNTH_PASSES));
  EXPECT_EQ(entries.size(), static_cast<size_t>(SYNTH_ROUTINES)) << "routines that ran";
  for (const auto& [pc, n] : entries) {
    EXPECT_GE(n, static_cast<uint32_t>(SYNTH_PASSES)) << "routine at 0x" << std::hex << pc;
  }
}

// The cartridge table's lookups go through its block index: every entry is found from a clean
// cache, and addresses past either end of the table or between its entries are not.
TEST(SynthCart, TableLookupsFindEveryEntry) {
  const NativeDispatchEntry* t = g_runtime_cart_dispatch_table;
  const uint32_t n = g_runtime_cart_dispatch_count;
  ASSERT_GT(n, 1000u);
  std::memset(g_runtime_dispatch_cache, 0, sizeof g_runtime_dispatch_cache);
  uint32_t gaps = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const NativeDispatchEntry* e = runtime_dispatch_table_find(t, n, t[i].guest_pc, t[i].thumb);
    ASSERT_NE(e, nullptr) << "entry " << i;
    ASSERT_EQ(e->guest_pc, t[i].guest_pc);
    ASSERT_EQ(e->thumb, t[i].thumb);
    const uint32_t next = t[i].guest_pc + 2;
    if (i + 1 < n && t[i + 1].guest_pc > next) {
      EXPECT_EQ(runtime_dispatch_table_find(t, n, next, 1), nullptr) << std::hex << next;
      ++gaps;
    }
  }
  EXPECT_GT(gaps, 0u);
  EXPECT_EQ(runtime_dispatch_table_find(t, n, t[0].guest_pc - 2, 1), nullptr);
  EXPECT_EQ(runtime_dispatch_table_find(t, n, t[n - 1].guest_pc + 2, 1), nullptr);
  EXPECT_EQ(runtime_dispatch_table_find(t, n, 0x09000000u, 1), nullptr);
}
#endif

}  // namespace
