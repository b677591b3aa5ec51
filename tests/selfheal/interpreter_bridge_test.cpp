// The interpreter bridge's stop rules and exits, over small ARM programs in
// work RAM of a real machine with no generated code, and the dispatch-miss path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "selfheal/interpreter_bridge.h"
#include "selfheal/selfheal_fixture.h"

namespace {

using selfheal_test::hex;

constexpr uint32_t kCode = 0x03000000u;

// ARM encodings used by the programs below.
constexpr uint32_t kMovR0_5 = 0xE3A00005u;
constexpr uint32_t kMovR0_3 = 0xE3A00003u;
constexpr uint32_t kMovR0_10 = 0xE3A0000Au;
constexpr uint32_t kMovR4Lr = 0xE1A0400Eu;
constexpr uint32_t kAddR0_1 = 0xE2800001u;
constexpr uint32_t kBxLr = 0xE12FFF1Eu;
constexpr uint32_t kBxR4 = 0xE12FFF14u;
constexpr uint32_t kMovPcR1 = 0xE1A0F001u;
constexpr uint32_t kLdrPcLiteral = 0xE51FF004u;  // ldr pc, [pc, #-4]: the next word
constexpr uint32_t kSubsPcLr4 = 0xE25EF004u;
constexpr uint32_t kNop = 0xE1A00000u;
constexpr uint32_t kBranchSelf = 0xEAFFFFFEu;
constexpr uint32_t kUndefined = 0xE7F000F0u;

uint32_t arm_b(uint32_t at, uint32_t target, bool link = false) {
  return (link ? 0xEB000000u : 0xEA000000u) | (((target - at - 8) >> 2) & 0x00FFFFFFu);
}

void host_fn() {}
const NativeDispatchEntry kCartTable[] = {{0x08000100u, 0, 0, 0, host_fn}};

std::vector<uint32_t> call_stack() {
  const uint32_t* s = runtime_call_return_stack();
  return std::vector<uint32_t>(s, s + runtime_call_return_depth());
}

class Bridge : public selfheal_test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_runtime_cart_dispatch_table = kCartTable;
    g_runtime_cart_dispatch_count = 1;
  }
  void TearDown() override {
    tessel::g_bridge_runaway_steps_override = 0;
    MachineTest::TearDown();
  }
  void put_code(const std::vector<uint32_t>& words) {
    uint32_t a = kCode;
    for (uint32_t w : words) {
      bus_->write_u32(a, w);
      a += 4;
    }
  }
  void set_stack(const std::vector<uint32_t>& entries) {
    runtime_call_return_restore(entries.data(), static_cast<uint32_t>(entries.size()));
  }
};

struct StopCase {
  const char* name;
  std::vector<uint32_t> stack;  // call-return entries at entry
  bool in_irq;                  // entered from an interrupt handler (IRQ mode, nesting 1)
  uint32_t lr, r1;
  std::vector<uint32_t> code;   // at kCode
  uint32_t end_pc;
  std::vector<uint32_t> end_stack;
  uint64_t insns;
  uint32_t end_r0;
};

TEST_F(Bridge, StopRules) {
  const StopCase cases[] = {
      {"call mode: a return to the top entry pops exactly that entry",
       {0x08001000u, 0x08002000u}, false, 0x08002000u, 0,
       {kMovR0_5, kBxLr},
       0x08002000u, {0x08001000u}, 2, 5},
      {"call mode: a return to outer entry 1 leaves 1 entry",
       {0x08001000u, 0x08002000u, 0x08003000u}, false, 0x08003000u, 0x08002000u,
       {kMovPcR1},
       0x08002000u, {0x08001000u}, 1, 0},
      {"call mode: a return to outer entry 0 leaves no entry",
       {0x08001000u, 0x08002000u, 0x08003000u}, false, 0x08003000u, 0x08001000u,
       {kMovPcR1},
       0x08001000u, {}, 1, 0},
      // The sub's return lands on 0x03000008, which is also outer entry 1.
      {"call mode: a return to an address pushed inside the bridge stays in the frame",
       {0x08001000u, kCode + 8, 0x08003000u}, false, 0x08003000u, 0,
       {kMovR4Lr, arm_b(kCode + 4, kCode + 0x14, true), kAddR0_1, kBxR4, kNop, kMovR0_10, kBxLr},
       0x08003000u, {0x08001000u, kCode + 8}, 6, 11},
      // The branch reaches the stop PC of call mode, which this mode ignores.
      {"irq-continuation: ends at the handler's exception return",
       {kCode + 0x10}, true, 0x08004004u, 0,
       {kMovR0_3, arm_b(kCode + 4, kCode + 0x10), kNop, kNop, kSubsPcLr4},
       0x08004000u, {kCode + 0x10}, 3, 3},
      {"top-level: stops at LR",
       {}, false, 0x03000100u, 0,
       {kMovR0_5, kBxLr},
       0x03000100u, {}, 2, 5},
      {"top-level: stops at the first transfer to generated code",
       {}, false, 0x03000100u, 0,
       {kLdrPcLiteral, 0x08000100u},
       0x08000100u, {}, 1, 0},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    put_code(c.code);
    set_stack(c.stack);
    if (c.in_irq) {
      g_cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT;
      g_cpu.spsr_bank[2] = CPU_MODE_SYS;
      g_runtime_irq_depth = 1;
    }
    g_cpu.R[14] = c.lr;
    g_cpu.R[1] = c.r1;
    runtime_bridge_interpret(kCode, 0, 0, 0);
    EXPECT_EQ(hex(g_cpu.R[15]), hex(c.end_pc));
    EXPECT_EQ(call_stack(), c.end_stack);
    EXPECT_EQ(tessel::self_heal_interpreted_insns(), c.insns);
    EXPECT_EQ(g_cpu.R[0], c.end_r0);
    if (c.in_irq) {
      EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, static_cast<uint32_t>(CPU_MODE_SYS));
      EXPECT_EQ(g_runtime_irq_return_marker, 1u);
    }
    TearDown();
  }
}

// A BIOS image of a pattern, with the code of a test put into it.
std::unique_ptr<gba::GbaBios> patterned_bios() {
  auto bios = std::make_unique<gba::GbaBios>();
  bios->loaded = 1;
  for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios->data[i] = static_cast<uint8_t>(i * 3 + 1);
  return bios;
}
void put_bios(gba::GbaBios& bios, uint32_t at, const std::vector<uint32_t>& units, bool thumb) {
  for (uint32_t u : units) {
    for (uint32_t k = 0; k < (thumb ? 2u : 4u); ++k) bios.data[at++] = static_cast<uint8_t>(u >> (8 * k));
  }
}

// Reads of bridged code leave the bus the context generated code's reads leave: the reading
// instruction, its state and whether it runs in the BIOS, so an unmapped read returns the
// opcode that instruction prefetched. Code that reads nothing leaves the context as it was.
TEST_F(Bridge, ReadsLeaveTheBusTheContextOfTheReadingInstruction) {
  const struct {
    const char* name;
    uint32_t pc;
    bool thumb;
    std::vector<uint32_t> code;  // then a return to LR
    uint32_t r1;
    bool reads;
    bool unmapped;
  } cases[] = {
      {"ARM load of unmapped memory from the BIOS", 0x200u, false, {0xE5910000u, kBxLr}, 0x10000000u, true, true},
      {"Thumb load of unmapped memory from the BIOS", 0x300u, true, {0x6808u, 0x4770u}, 0x00004000u, true, true},
      {"ARM byte load of work RAM", kCode, false, {0xE5D10000u, kBxLr}, 0x03000100u, true, false},
      {"no load", kCode, false, {kMovR0_5, kBxLr}, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto bios = patterned_bios();
    bus_->bios = bios.get();
    if (c.pc < 0x4000u) {
      put_bios(*bios, c.pc, c.code, c.thumb);
    } else {
      put_code(c.code);
    }
    // As a read of another instruction left them.
    bus_->access_pc = 0x100u;
    bus_->access_thumb = c.thumb ? 0 : 1;
    bus_->bios_readable = c.pc < 0x4000u ? 0 : 1;
    g_cpu.R[1] = c.r1;
    g_cpu.R[14] = 0x03000100u;
    runtime_bridge_interpret(c.pc, c.thumb ? 1u : 0u, 0, 0);
    ASSERT_EQ(hex(g_cpu.R[15]), hex(0x03000100u));
    const uint32_t pc = c.reads ? c.pc : 0x100u;
    EXPECT_EQ(hex(bus_->access_pc), hex(pc));
    EXPECT_EQ(bus_->access_thumb, c.reads == c.thumb ? 1 : 0);
    EXPECT_EQ(bus_->bios_readable, (c.pc < 0x4000u) == c.reads ? 1 : 0);
    if (c.unmapped) {
      EXPECT_NE(bus_->open_bus_value(c.pc, c.thumb), bus_->open_bus_value(0x100u, !c.thumb));
      EXPECT_EQ(hex(g_cpu.R[0]), hex(bus_->open_bus_value(c.pc, c.thumb)));
    }
    bus_->bios = nullptr;
    TearDown();
  }
}

// Inside an interrupt handler the bridge asks no poll, yet the BIOS code it runs keeps the BIOS
// latch current as the poll before every generated instruction does.
TEST_F(Bridge, BiosCodeInsideAHandlerKeepsTheLatchCurrent) {
  auto bios = patterned_bios();
  put_bios(*bios, 0x200u, {kMovR0_3, kSubsPcLr4}, false);
  bus_->bios = bios.get();
  g_cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT;
  g_cpu.spsr_bank[2] = CPU_MODE_SYS;
  g_runtime_irq_depth = 1;
  g_cpu.R[14] = kCode + 4;
  bus_->bios_latch = 0;
  runtime_bridge_interpret(0x200u, 0, 0, 0);
  ASSERT_EQ(hex(g_cpu.R[15]), hex(kCode));
  EXPECT_EQ(hex(bus_->bios_latch), hex(bus_->open_bus_value(0x204u, false)));
  EXPECT_NE(bus_->bios_latch, 0u);
  bus_->bios = nullptr;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Bridge, VerboseLines) {
  setenv("TESSEL_SELFHEAL_VERBOSE", "1", 1);
  tessel::self_heal_reset_misses();
  testing::internal::CaptureStderr();
  put_code({kMovPcR1});
  for (int i = 0; i < 2; ++i) {
    g_cpu.R[14] = 0x03000100u;
    g_cpu.R[1] = 0x03000100u;
    runtime_bridge_interpret(kCode, 0, 0, 0);
  }
  set_stack({0x08001000u, 0x08002000u});
  g_cpu.R[14] = 0x08002000u;
  g_cpu.R[1] = 0x08001000u;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TESSEL_SELFHEAL_VERBOSE");
  tessel::self_heal_reset_misses();
  EXPECT_EQ(count_of(err, "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for "
                          "pc=0x03000000; LR=0x03000100 (fallback stop)"),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "runtime_arm: bridge entry pc=0x03000000 thumb=0 stop=0x03000100 lr=0x03000100 "
                          "sp=0x00000000 cpsr=0x0000001F depth=0 top_level=1\n"),
            2u);
  EXPECT_EQ(count_of(err, "runtime_arm: SELF-HEAL bridge for 0x03000000 returned past its frame from pc=0x03000000 "
                          "to 0x08001000 (outer frame 0 of 2, stop_pc=0x08002000)\n"),
            1u)
      << err;
}

int hle_sets_r0(uint32_t number) {
  g_cpu.R[0] = 0x100u + number;
  return 1;
}

TEST_F(Bridge, SwiInsideTheBridgeGoesThroughTheSwiPath) {
  put_code({0xEF060000u, kBxLr});  // swi 6; bx lr
  set_stack({0x08002000u});
  g_cpu.R[14] = 0x08002000u;
  g_runtime_swi_hle_hook = hle_sets_r0;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  g_runtime_swi_hle_hook = nullptr;
  EXPECT_EQ(g_cpu.R[0], 0x106u);
  EXPECT_EQ(g_cpu.R[15], 0x08002000u);
  EXPECT_TRUE(call_stack().empty());
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 2u);
}

// An interrupt taken during a bridged instruction's tick runs the handler
// (through a nested bridge, in irq-continuation mode) and the outer bridge
// continues where it was interrupted.
TEST_F(Bridge, InterruptDuringTheTickRunsTheHandlerAndContinues) {
  const std::string bios = selfheal_test::fixture_path("test_bios.bin");
  if (!std::filesystem::exists(bios)) GTEST_SKIP() << "test BIOS not built: " << bios;
  ASSERT_TRUE(load_bios(bios));
  put_code({kMovR0_5, 0xE3A00006u, kBxLr});  // mov r0, #5; mov r0, #6; bx lr
  // Handler: acknowledge the vblank bit in IF, return to the BIOS.
  put32(0x03001000u, {0xE3A01301u, 0xE2811C02u, 0xE3A02001u, 0xE1C120B2u, kBxLr});
  bus_->write_u32(0x03007FFCu, 0x03001000u);
  g_cpu.r13_bank[2] = 0x03007FA0u;
  g_cpu.R[13] = 0x03007F00u;
  g_cpu.R[14] = 0x03000100u;
  bus_->write_u16(0x04000200u, 1);  // IE: vblank
  bus_->write_u16(0x04000208u, 1);  // IME
  bus_->io.regs[0x202] = 1;         // IF: vblank pending
  runtime_bridge_interpret(kCode, 0, 0, 0);
  EXPECT_EQ(g_runtime_irq_entries, 1u);
  EXPECT_EQ(g_runtime_irq_depth, 0u);
  EXPECT_EQ(bus_->io.regs[0x202], 0);
  EXPECT_EQ(g_cpu.R[0], 6u);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, static_cast<uint32_t>(CPU_MODE_SYS));
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
}

TEST_F(Bridge, TopLevelEntryCreatesAnUncountedMissRecord) {
  put_code({kMovR0_5, kBxLr});
  g_cpu.R[14] = 0x03000100u;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  const std::vector<tessel::MissEntry> list = tessel::self_heal_miss_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pc, kCode);
  EXPECT_FALSE(list[0].thumb);
  EXPECT_EQ(list[0].bridged, 0u);
}

int hook_returns(uint32_t, uint32_t, CpuState* cpu) {
  cpu->R[0] = 99;
  cpu->R[15] = cpu->R[14];
  return 1;
}

TEST_F(Bridge, NamedHookAtTheEntryRunsInsteadAndDropsOneFrame) {
  put_code({kMovR0_5, kBxLr});
  ASSERT_EQ(gba_mod_register_hook("selfheal.test.bridge", kCode, 0, hook_returns), 1);
  ASSERT_TRUE(gba_mod_enable_hook("selfheal.test.bridge", 1));
  set_stack({0x08001000u, 0x08002000u});
  g_cpu.R[14] = 0x08002000u;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  gba_mod_enable_hook("selfheal.test.bridge", 0);
  EXPECT_EQ(g_cpu.R[0], 99u);
  EXPECT_EQ(g_cpu.R[15], 0x08002000u);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{0x08001000u});
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 0u);
}

// The bridge writes the machine directly; a halt it caused makes the runtime's
// polls yield. In call mode, as generated code does, the bridge leaves at the next
// instruction with the caller's return entry in place for the caller to cancel.
TEST_F(Bridge, HaltWrittenInsideTheBridgeMakesThePollYield) {
  put_code({0xE5C10000u, kBxLr});  // strb r0, [r1]; bx lr
  set_stack({0x03000100u});
  g_cpu.R[15] = 0x08000100u;
  EXPECT_EQ(runtime_should_yield(), 0);
  g_cpu.R[0] = 0;
  g_cpu.R[1] = 0x04000301u;  // HALTCNT
  g_cpu.R[14] = 0x03000100u;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  ASSERT_EQ(g_cpu.R[15], kCode + 4);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{0x03000100u});
  ASSERT_NE(bus_->io.halted, 0);
  EXPECT_EQ(runtime_should_yield(), 1);
  bus_->io.halted = 0;
  EXPECT_EQ(runtime_should_yield(), 0);
}

// A bridged callee that never returns (RAM code reached by BX from generated code) still
// answers the poll: the frame, the halt or the session's stop reaches the run loop.
TEST_F(Bridge, CallModeBridgeReturnsWhenThePollYields) {
  put_code({0xE5C10000u, kBranchSelf});  // strb r0, [r1]; b .
  set_stack({0x08001000u});
  g_cpu.R[0] = 0;
  g_cpu.R[1] = 0x04000301u;  // HALTCNT
  g_cpu.R[14] = 0x08001000u;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  EXPECT_EQ(g_cpu.R[15], kCode + 4);
  EXPECT_EQ(call_stack(), std::vector<uint32_t>{0x08001000u});
  bus_->io.halted = 0;
}

// A top-level bridge answers the poll: a program that halts and then spins returns to the
// run loop at the spin instead of running into the runaway abort.
TEST_F(Bridge, TopLevelBridgeReturnsWhenThePollYields) {
  put_code({0xE5C10000u, kBranchSelf});  // strb r0, [r1]; b .
  g_cpu.R[0] = 0;
  g_cpu.R[1] = 0x04000301u;  // HALTCNT
  g_cpu.R[14] = 0x03000100u;
  tessel::g_bridge_runaway_steps_override = 1000;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  EXPECT_EQ(g_cpu.R[15], kCode + 4);
  EXPECT_NE(bus_->io.halted, 0);
  EXPECT_EQ(runtime_should_yield(), 1);
  bus_->io.halted = 0;
  EXPECT_EQ(runtime_should_yield(), 0);
}

// A PC the forced-interpretation hook claims is bridged from the dispatch: the bridge's
// poll does not ask the hook again, so the code runs instead of yielding at once.
TEST_F(Bridge, PcClaimedByTheForceInterpretHookRunsThroughTheBridge) {
  put_code({kMovR0_5, kAddR0_1, kBxLr});
  g_runtime_force_interp_hook = [](uint32_t pc, uint32_t) { return pc == kCode; };
  g_cpu.R[0] = 0;
  g_cpu.R[14] = 0x03000100u;
  runtime_dispatch(kCode);
  g_runtime_force_interp_hook = nullptr;
  EXPECT_EQ(g_cpu.R[0], 6u);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  EXPECT_EQ(g_runtime_force_interp_marker, 0u);
}

// A bridge that yields in the middle of its code leaves R15 there; the next dispatch
// bridges on from there as the same miss, not as a new one at a mid-function address.
TEST_F(Bridge, YieldMidFunctionIsBridgedOnWithoutANewMiss) {
  struct Case {
    const char* name;
    std::vector<uint32_t> stack;
  };
  const Case cases[] = {{"top level", {}}, {"call", {0x03000100u}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    put_code({kMovR0_5, 0xE5C10000u, kAddR0_1, kBxLr});  // mov; strb r0, [r1] (HALTCNT); add; bx lr
    set_stack(c.stack);
    g_cpu.R[0] = 0;
    g_cpu.R[1] = 0x04000301u;
    g_cpu.R[14] = 0x03000100u;
    runtime_dispatch(kCode);
    ASSERT_EQ(g_cpu.R[15], kCode + 8);  // the halt made the poll yield
    bus_->io.halted = 0;
    runtime_dispatch(g_cpu.R[15]);
    EXPECT_EQ(g_cpu.R[0], 6u);
    EXPECT_EQ(g_cpu.R[15], 0x03000100u);
    const std::vector<tessel::MissEntry> misses = tessel::self_heal_miss_list();
    ASSERT_EQ(misses.size(), 1u);
    EXPECT_EQ(misses[0].pc, kCode);
    EXPECT_EQ(misses[0].bridged, 1u);
    EXPECT_EQ(call_stack(), std::vector<uint32_t>{});
  }
}

// A bridge that stops at a BIOS address leaves the poll's BIOS latch upkeep armed.
TEST_F(Bridge, StopInsideTheBiosKeepsItsLatchCurrent) {
  auto bios = std::make_unique<gba::GbaBios>();
  bios->loaded = 1;
  for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios->data[i] = static_cast<uint8_t>(i * 3 + 1);
  bus_->bios = bios.get();
  put_code({kBxLr});
  g_cpu.R[15] = 0x08000100u;
  EXPECT_EQ(runtime_should_yield(), 0);
  g_cpu.R[14] = 0x00000200u;
  runtime_bridge_interpret(kCode, 0, 0, 0);
  ASSERT_EQ(g_cpu.R[15], 0x00000200u);
  bus_->bios_latch = 0;
  EXPECT_EQ(runtime_should_yield(), 0);
  EXPECT_EQ(bus_->bios_latch, bus_->open_bus_value(0x200u, false));
  EXPECT_NE(bus_->bios_latch, 0u);
  bus_->bios = nullptr;
}

TEST_F(Bridge, EntryModeComesFromTheArgumentAndLandsInCpsr) {
  put16(kCode, {0x2007, 0x4770});  // movs r0, #7; bx lr
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[14] = 0x03000100u;
  runtime_bridge_interpret(kCode, 1, 0, 0);
  EXPECT_EQ(g_cpu.R[0], 7u);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, 0u);  // bx lr with bit 0 clear
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 2u);
}

TEST_F(Bridge, MissTakesItsModeFromCpsrNotFromTargetBit0) {
  put_code({kMovR0_5, kBxLr});
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[14] = 0x03000100u;
  runtime_dispatch_miss(kCode | 1u);
  EXPECT_EQ(g_cpu.R[0], 5u);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  runtime_dispatch_miss(kCode);
  const std::vector<tessel::MissEntry> list = tessel::self_heal_miss_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pc, kCode);
  EXPECT_FALSE(list[0].thumb);
  EXPECT_EQ(list[0].bridged, 2u);
}

TEST_F(Bridge, RamCaptureOnlyOnceAndOnlyForAMissInsideThatRam) {
  const std::string path =
      std::string(TESSEL_BINARY_DIR) + "/selfheal_ewram_capture_" + std::to_string(getpid()) + ".bin";
  std::filesystem::remove(path);
  setenv("TESSEL_MISS_EWRAM_DUMP", path.c_str(), 1);
  put_code({kBxLr});
  g_cpu.R[14] = 0x03000100u;
  runtime_dispatch_miss(kCode);
  EXPECT_FALSE(std::filesystem::exists(path)) << "an IWRAM miss captured EWRAM";

  bus_->write_u32(0x02000100u, kBxLr);
  bus_->write_u32(0x02001000u, 0x12345678u);
  runtime_dispatch_miss(0x02000100u);
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::vector<uint8_t> bytes = selfheal_test::read_file(path);
  ASSERT_EQ(bytes.size(), gba::GbaBus::kEwramSize);
  EXPECT_EQ(std::memcmp(bytes.data(), bus_->ewram, bytes.size()), 0);

  std::filesystem::remove(path);
  runtime_dispatch_miss(0x02000100u);
  EXPECT_FALSE(std::filesystem::exists(path)) << "captured twice";
  unsetenv("TESSEL_MISS_EWRAM_DUMP");
}

TEST_F(Bridge, StrictStaticMissIsFatalWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("TESSEL_STRICT_STATIC", "1", 1);
        tessel::self_heal_reset_misses();
        runtime_dispatch_miss(kCode | 1u);
      },
      "runtime_arm: STRICT_STATIC dispatch miss for pc=0x03000000 \\(arm\\) .* interpreter and overlay fallback are "
      "disabled\\. Add reviewed static discovery/code-copy metadata and regenerate\\.");
}

TEST_F(Bridge, StrictStaticBridgeAbortsWithItsOwnMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("TESSEL_STRICT_STATIC", "yes", 1);
        tessel::self_heal_reset_misses();
        runtime_bridge_interpret(kCode, 0, 0, 0);
      },
      "runtime_arm: STRICT_STATIC bridge interpreter execution for pc=0x03000000 is forbidden");
}

TEST_F(Bridge, StrictStaticOffWhenTheValueBeginsWithZero) {
  setenv("TESSEL_STRICT_STATIC", "0x1", 1);
  tessel::self_heal_reset_misses();
  put_code({kBxLr});
  g_cpu.R[14] = 0x03000100u;
  runtime_dispatch_miss(kCode);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  unsetenv("TESSEL_STRICT_STATIC");
  tessel::self_heal_reset_misses();
}

TEST_F(Bridge, UndefinedInstructionIsFatalWithStateReportAndCrashLog) {
  const std::string crash_log = tessel::self_heal_module_folder() + "crash.log";
  ASSERT_NE(crash_log, "crash.log");
  put_code({kMovR0_5, kUndefined});
  g_cpu.R[14] = 0x03000100u;
  EXPECT_DEATH(runtime_bridge_interpret(kCode, 0, 0, 0),
               "bridge state for 0x03000000: mode=top-level entry_depth=0 .* insns=2 .*"
               "runtime_arm: SELF-HEAL bridge hit interpreter Undefined at pc=0x03000004 while bridging dispatch "
               "miss 0x03000000\\.");
  std::ifstream in(crash_log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("bridge hit interpreter Undefined at pc=0x03000004 while bridging dispatch miss 0x03000000."
                      " The reference interpreter cannot execute this op; add its lowering in "
                      "src/armv4t/interpreter.\nsession dispatch misses: 1 distinct PCs\n"
                      "  pc=0x03000000 (arm) count=0\n\n"),
            std::string::npos)
      << crash_log;
}

TEST_F(Bridge, RunawayIsFatalOneStepAfterTheLimit) {
  put_code({kBranchSelf});
  g_cpu.R[14] = 0x03000100u;
  tessel::g_bridge_runaway_steps_override = 1000;
  EXPECT_DEATH(runtime_bridge_interpret(kCode, 0, 0, 0),
               "mode=top-level .* insns=1001 .*"
               "#1001 B 0x03000000 -> 0x03000000.*"
               "runtime_arm: SELF-HEAL bridge for 0x03000000 exceeded 1000 instructions without returning to "
               "stop_pc=0x03000100 \\(current pc=0x03000000\\)\\. Aborting rather than spinning silently\\.");
}

}  // namespace
