// The BIOS unit generated from the test BIOS, with the irq cartridge's units:
// vectors and tables, the reset path, and interrupts and SWIs through the unit.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "codegen_machine.h"
#include "runtime/runtime_poll.h"

namespace {

using codegen_test::Machine;

const NativeDispatchEntry* exact(uint32_t pc, bool thumb) {
  const NativeDispatchEntry* e =
      runtime_dispatch_table_find(g_bios_dispatch_table, g_bios_dispatch_count, pc, thumb ? 1 : 0);
  return e != nullptr && e->guest_pc == pc && e->thumb == (thumb ? 1 : 0) ? e : nullptr;
}

TEST(BiosUnit, TableHoldsTheVectorsAndNothingElseAtTheExceptionSlots) {
  size_t starts = 0;
  codegen_test::check_dispatch_table(g_bios_dispatch_table, g_bios_dispatch_count, 0, 0x3FFE, &starts);
  EXPECT_GT(starts, 7u);
  for (uint32_t pc : {0x00u, 0x08u, 0x18u, 0x128u, 0x138u, 0x140u, 0x170u}) {
    const NativeDispatchEntry* e = exact(pc, false);
    ASSERT_NE(e, nullptr) << std::hex << pc;
    EXPECT_EQ(e->resume, 0) << std::hex << pc;
  }
  for (uint32_t pc : {0x04u, 0x0Cu, 0x10u, 0x14u}) {
    EXPECT_EQ(exact(pc, false), nullptr) << std::hex << pc;
    EXPECT_EQ(exact(pc, true), nullptr) << std::hex << pc;
  }
  // The IRQ handler is four instructions: three resume points after its start.
  const NativeDispatchEntry* irq = exact(0x128, false);
  for (uint32_t pc = 0x12C; pc <= 0x134; pc += 4) {
    const NativeDispatchEntry* e = exact(pc, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->resume, 1);
    EXPECT_EQ(e->fn, irq->fn);
  }
}

std::vector<std::pair<uint32_t, uint64_t>> g_entries;

void request_stop() {
  g_runtime_stop_requested = 1;
  tessel::detail::poll_set(tessel::detail::kPollStop);
}

void record_entry(uint32_t pc) {
  g_entries.emplace_back(pc, g_runtime_cycles);
  if (pc == 0x68) request_stop();
}

// Records every fresh entry and stops the guest at its first instruction.
void stop_at_entry(uint32_t pc) {
  g_entries.emplace_back(pc, g_runtime_cycles);
  request_stop();
}

TEST(BiosUnit, ResetTailCallsTheBootCodeAfterChargingTheBranch) {
  Machine m;
  if (!m.load(codegen_test::fixture("irq.gba"), true)) GTEST_SKIP() << "fixtures not built";
  m.start(true);
  g_entries.clear();
  g_runtime_fn_entry_hook = record_entry;
  runtime_dispatch(0);
  g_runtime_fn_entry_hook = nullptr;
  // The stop request made inside the boot function's entry hook stops it at its first instruction.
  ASSERT_EQ(g_entries.size(), 2u);
  EXPECT_EQ(g_entries[0], std::make_pair(0x0u, uint64_t{0}));
  EXPECT_EQ(g_entries[1], std::make_pair(0x68u, uint64_t{3}));
  EXPECT_EQ(g_cpu.R[15], 0x68u);
  EXPECT_EQ(runtime_call_return_depth(), 0u);
  runtime_set_present_callback(nullptr);
}

std::vector<uint32_t> g_pc_hooked;

// The reset branches to the boot function at 0x68, which falls through into the known entry
// 0x8C: the branch is a direct call, the fall-through a dispatch, which runs the PC hooks
// (and traces, and asks forced interpretation) at 0x8C.
TEST(BiosUnit, FallThroughIntoAKnownEntryGoesThroughDispatch) {
  Machine m;
  if (!m.load(codegen_test::fixture("irq.gba"), true)) GTEST_SKIP() << "fixtures not built";
  m.start(true);
  g_entries.clear();
  g_pc_hooked.clear();
  g_runtime_fn_entry_hook = [](uint32_t pc) {
    g_entries.emplace_back(pc, g_runtime_cycles);
    if (pc == 0x8C) request_stop();
  };
  g_runtime_pc_hook_list[0] = 0x68;
  g_runtime_pc_hook_list[1] = 0x8C;
  g_runtime_pc_hook_count = 2;
  g_runtime_pc_hook = [](uint32_t pc, uint32_t) { g_pc_hooked.push_back(pc); };
  runtime_dispatch(0);
  g_runtime_pc_hook_count = 0;
  g_runtime_pc_hook = nullptr;
  g_runtime_fn_entry_hook = nullptr;
  ASSERT_EQ(g_entries.size(), 3u);
  EXPECT_EQ(g_entries[1].first, 0x68u);
  EXPECT_EQ(g_entries[2].first, 0x8Cu);
  EXPECT_EQ(g_pc_hooked, std::vector<uint32_t>{0x8Cu});
  EXPECT_EQ(g_cpu.R[15], 0x8Cu);
  runtime_set_present_callback(nullptr);
}

extern "C" void afunc_00000128(void);

TEST(BiosUnit, ResumeEntriesSkipTheEntryHooksAndStrayResumeValuesAreDropped) {
  Machine m;
  if (!m.load(codegen_test::fixture("irq.gba"), true)) GTEST_SKIP() << "fixtures not built";
  m.start(true);
  g_cpu.cpsr = 0x92;  // IRQ mode, as the vector runs
  bus_write_u32(0x03007FFC, 0x00000138);
  g_entries.clear();
  g_runtime_fn_entry_hook = stop_at_entry;
  // The second slot of the IRQ handler: no entry hook for 0x128, three instructions, then
  // the loaded handler address is dispatched and entered afresh.
  runtime_dispatch(0x12C);
  ASSERT_EQ(g_entries.size(), 1u);
  EXPECT_EQ(g_entries[0].first, 0x138u);
  EXPECT_EQ(g_cpu.R[15], 0x138u);
  EXPECT_EQ(g_cpu.R[14], 0x138u);  // add lr, pc, #0
  runtime_set_present_callback(nullptr);

  // A resume value naming no slot of 0x128-0x134 is cleared; the function starts at its
  // entry, runs its entry hook and yields before its first instruction without ticking
  // anything, whether the stop comes from the entry hook or was pending before the call.
  const struct {
    uint32_t resume;
    bool stop_pending;
  } strays[] = {
      {0x00012345u, false}, {0x00012345u, true},  // far off
      {0x00000128u, true},                        // the entry, which has no case
      {0x0000012Eu, true},                        // inside the function, off its slots
      {0x00000138u, true},                        // just past the last slot
  };
  for (const auto& s : strays) {
    SCOPED_TRACE(testing::Message() << std::hex << s.resume << (s.stop_pending ? " stop pending" : ""));
    g_entries.clear();
    g_runtime_fn_entry_hook = s.stop_pending ? record_entry : stop_at_entry;
    g_cpu.R[15] = 0x0BADF00Du;
    if (s.stop_pending) request_stop();
    g_runtime_resume_pc = s.resume;
    const uint64_t cycles = g_runtime_cycles;
    afunc_00000128();
    EXPECT_EQ(g_runtime_resume_pc, 0u);
    ASSERT_EQ(g_entries.size(), 1u);
    EXPECT_EQ(g_entries[0].first, 0x128u);
    EXPECT_EQ(g_cpu.R[15], 0x128u);
    EXPECT_EQ(g_runtime_cycles, cycles);
    runtime_set_present_callback(nullptr);
  }
  g_runtime_fn_entry_hook = nullptr;
}

TEST(BiosUnit, IrqCartridgePassesThroughTheGeneratedBiosAndCartridge) {
  Machine m;
  if (!m.load(codegen_test::fixture("irq.gba"), true)) GTEST_SKIP() << "fixtures not built";
  m.start(true);
  for (int frame = 0; frame < 120 && m.word(0x02000000) == 0; ++frame) m.run_frames(1);
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du) << std::hex << "found 0x" << m.word(0x02000004) << " expected 0x"
                                             << m.word(0x02000008);
  EXPECT_GT(g_runtime_irq_entries, 0u);
}

}  // namespace
