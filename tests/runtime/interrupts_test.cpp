#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "machine/gba_bios.h"
#include "runtime_fixture.h"

namespace {

using tessel::test::MachineTest;

class InterruptTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_runtime_irq_entries = 0;
  }
  void enable_irqs(uint16_t ie, uint16_t if_bits, bool ime) {
    bus_write_u16(0x04000200u, ie);
    bus_->io.request_irq(if_bits);
    bus_write_u16(0x04000208u, ime ? 1 : 0);
  }
};

TEST_F(InterruptTest, ThumbIrqEntersArmHandlerAndReturnsWithRegistersKept) {
  g_cpu.cpsr = CPU_MODE_USR | CPSR_T_BIT | 0x20000000u;
  g_cpu.R[13] = 0x03007F00u;
  for (int i = 0; i < 4; ++i) g_cpu.R[i] = 0x100u + i;
  g_cpu.R[12] = 0x112u;
  g_cpu.r13_bank[2] = 0x03007FA0u;
  runtime_call_push_return(0x08000500u);  // a frame of the interrupted code
  enable_irqs(0x0001, 0x0001, true);
  const uint32_t log_before = runtime_irq_log_count();
  g_cpu.R[15] = 0x08000102u;  // next instruction, as generated code leaves it
  runtime_tick(1);

  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x18u, 0x1Cu}));
  EXPECT_EQ(g_cpu.cpsr, CPU_MODE_USR | CPSR_T_BIT | 0x20000000u);
  EXPECT_EQ(g_cpu.R[15], 0x08000102u);
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
  EXPECT_EQ(g_cpu.r14_bank[2], 0x08000106u);  // LR_irq = ret + 4
  EXPECT_EQ(g_cpu.spsr_bank[2], CPU_MODE_USR | CPSR_T_BIT | 0x20000000u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_cpu.R[i], 0x100u + i);
  EXPECT_EQ(g_cpu.R[12], 0x112u);
  EXPECT_EQ(g_runtime_irq_depth, 0u);
  EXPECT_EQ(g_runtime_irq_entries, 1u);
  EXPECT_EQ(runtime_call_return_depth(), 1u);
  EXPECT_EQ(runtime_call_return_floor(), 0u);
  EXPECT_EQ(bus_read_u16(0x04000202u), 0u);  // acknowledged by the handler

  ASSERT_GT(runtime_irq_log_count(), log_before);
  IrqLogRecord rec{};
  ASSERT_EQ(runtime_irq_log_copy_recent(&rec, 1), 1u);
  EXPECT_EQ(rec.src, 1u);
  EXPECT_EQ(rec.ret, 0x08000102u);
  EXPECT_EQ(rec.cpsr, CPU_MODE_USR | CPSR_T_BIT | 0x20000000u);
  EXPECT_EQ(rec.from_halt, 0u);
}

TEST_F(InterruptTest, HandlerThatYieldsIsResumedByTheDispatchLoop) {
  // The handler yields before its second instruction; the IRQ loop dispatches
  // R15 = 0x1C, a resume entry, and the handler completes from there.
  g_runtime_fn_entry_hook = [](uint32_t pc) {
    if (pc == 0x18u) g_runtime_break_pc = 0x1Cu;
  };
  g_runtime_pc_hook_list[0] = 0x1Cu;
  g_runtime_pc_hook_count = 1;
  g_runtime_pc_hook = [](uint32_t, uint32_t) { g_runtime_break_pc = 0; };
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[15] = 0x08000104u;
  runtime_irq(0x08000104u);
  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x18u, 0x1Cu}));
  EXPECT_EQ(g_cpu.R[15], 0x08000104u);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SYS});
  EXPECT_EQ(g_runtime_break_pc, 0u);
  EXPECT_EQ(g_runtime_irq_depth, 0u);
}

// A handler that halts (IRQs masked in IRQ mode) waits for the next event
// inside its level, as the session's halted stepping does, and wakes exactly at
// the timer overflow that requests an enabled interrupt; then it returns.
TEST_F(InterruptTest, HaltInsideTheHandlerWaitsForTheWakingEvent) {
  static uint32_t counter_at_wake = 0;
  static uint64_t cycles_at_wake = 0;
  counter_at_wake = 0;
  g_runtime_bios_dispatch_table = g_contract_halt_bios_table;
  g_runtime_bios_dispatch_count = g_contract_halt_bios_count;
  g_runtime_pc_hook_list[0] = 0x1Cu;
  g_runtime_pc_hook_count = 1;
  g_runtime_pc_hook = [](uint32_t, uint32_t) {
    counter_at_wake = bus_read_u16(0x04000100u);
    cycles_at_wake = g_runtime_cycles;
  };
  enable_irqs(0x0009, 0x0001, true);      // vblank (requested now), timer 0
  bus_write_u16(0x04000100u, 0xFF00);     // timer 0: 256 cycles to its overflow
  bus_write_u16(0x04000102u, 0x00C0);
  const uint64_t started = g_runtime_cycles;
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[15] = 0x08000104u;
  runtime_tick(1);  // takes the vblank interrupt

  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x18u, 0x1Cu}));
  EXPECT_EQ(g_runtime_irq_depth, 0u);
  EXPECT_EQ(bus_->io.halted, 0);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SYS});
  EXPECT_EQ(g_cpu.R[15], 0x08000104u);
  // Woken at the overflow, then the 7 wake cycles: the reloaded counter shows them.
  EXPECT_EQ(counter_at_wake, 0xFF07u);
  EXPECT_GT(cycles_at_wake, started + 256);
  EXPECT_EQ(bus_read_u16(0x04000202u) & 0x0008u, 0x0008u);  // taken once the handler is gone
}

// A break PC inside a handler holds the guest there as a break does elsewhere:
// the interrupt level is left behind, the run loop's next steps stand at the
// break inside the handler, and once it is cleared the handler returns.
TEST_F(InterruptTest, BreakInsideTheHandlerHoldsTheGuestThere) {
  g_runtime_break_pc = 0x1Cu;
  enable_irqs(0x0001, 0x0001, true);
  g_cpu.cpsr = CPU_MODE_SYS | 0x40000000u;
  g_cpu.R[15] = 0x08000104u;
  runtime_tick(1);
  EXPECT_EQ(g_runtime_irq_depth, 0u);
  EXPECT_EQ(g_cpu.R[15], 0x08000104u);  // what the interrupted code sees until its next poll
  EXPECT_EQ(runtime_should_yield(), 1);  // that poll puts the guest where it stands
  EXPECT_EQ(g_cpu.R[15], 0x1Cu);
  EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, uint32_t{CPU_MODE_IRQ});
  for (int step = 0; step < 3; ++step) {
    runtime_dispatch(g_cpu.R[15]);
    runtime_irq_settle();
    EXPECT_EQ(g_cpu.R[15], 0x1Cu);
  }
  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x18u}));
  g_runtime_break_pc = 0;
  runtime_dispatch(g_cpu.R[15]);
  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x18u, 0x1Cu}));
  EXPECT_EQ(g_cpu.R[15], 0x08000104u);
  EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | 0x40000000u);
  EXPECT_EQ(g_runtime_irq_depth, 0u);
}

TEST_F(InterruptTest, HandlerNeverMatchesInterruptedFrames) {
  static uint32_t floor_seen = 0, match = 7;
  floor_seen = 0;
  match = 7;
  runtime_call_push_return(0x08000500u);
  runtime_call_push_return(0x08000600u);
  g_runtime_pc_hook_list[0] = 0x18u;
  g_runtime_pc_hook_count = 1;
  g_runtime_pc_hook = [](uint32_t, uint32_t) {
    floor_seen = runtime_call_return_floor();
    match = runtime_call_should_return(0x08000500u);
  };
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[15] = 0x08000104u;
  runtime_irq(0x08000104u);
  EXPECT_EQ(floor_seen, 2u);
  EXPECT_EQ(match, 0u);
  EXPECT_EQ(runtime_call_return_depth(), 2u);
  EXPECT_EQ(runtime_call_return_floor(), 0u);
}

TEST_F(InterruptTest, NestedIrqInIrqModeOverwritesSpsrAndLrWithoutBankSwitch) {
  g_cpu.cpsr = CPU_MODE_IRQ;  // I clear: the handler re-enabled interrupts
  g_cpu.R[13] = 0x03007F90u;
  g_cpu.R[14] = 0x11111111u;
  g_cpu.spsr_bank[2] = CPU_MODE_USR;
  g_cpu.r13_bank[2] = 0xDEADu;
  runtime_irq(0x00000200u);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_IRQ});
  EXPECT_EQ(g_cpu.R[13], 0x03007F90u);  // never banked out
  EXPECT_EQ(g_cpu.R[15], 0x00000200u);
  EXPECT_EQ(g_cpu.R[14], 0x00000204u);
  EXPECT_EQ(g_cpu.spsr_bank[2], uint32_t{CPU_MODE_IRQ});
}

TEST_F(InterruptTest, HaltWakesOnIeAndIfWhateverImeAndCpsrSay) {
  struct Case {
    bool ime;
    bool i_bit;
    bool enters;
  };
  const Case cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
  for (const Case& c : cases) {
    g_cpu.cpsr = CPU_MODE_SYS | (c.i_bit ? CPSR_I_BIT : 0u);
    g_cpu.R[15] = 0x08000100u;
    enable_irqs(0x0001, 0x0001, c.ime);
    bus_->io.halted = 1;
    const uint64_t entries = g_runtime_irq_entries;
    const uint64_t cycles = g_runtime_cycles;
    runtime_tick(2);
    EXPECT_EQ(bus_->io.halted, 0) << c.ime << c.i_bit;
    EXPECT_EQ(g_runtime_irq_entries, entries + (c.enters ? 1 : 0)) << c.ime << c.i_bit;
    if (c.enters) {
      IrqLogRecord rec{};
      ASSERT_EQ(runtime_irq_log_copy_recent(&rec, 1), 1u);
      EXPECT_EQ(rec.from_halt, 1u);
      EXPECT_GE(g_runtime_cycles, cycles + 2 + 7);
    } else {
      EXPECT_EQ(g_runtime_cycles, cycles + 2 + 7);
      bus_write_u16(0x04000202u, 0xFFFF);
    }
  }
  // Nothing pending in IE AND IF: the halt stays.
  bus_write_u16(0x04000202u, 0xFFFF);
  bus_->io.halted = 1;
  runtime_tick(2);
  EXPECT_EQ(bus_->io.halted, 1);
}

TEST_F(InterruptTest, SwiThroughTheHighLevelHook) {
  static std::vector<uint32_t> numbers;
  numbers.clear();
  g_runtime_swi_hle_hook = [](uint32_t n) {
    numbers.push_back(n);
    return 1;
  };
  g_runtime_waits.s16[8] = 2;
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  g_cpu.R[15] = 0x08000102u;  // Thumb SWI 6 at 0x08000100
  const uint64_t c0 = g_runtime_cycles;
  EXPECT_EQ(runtime_swi_enter(6), 0);
  EXPECT_EQ(g_runtime_cycles - c0, 3u);
  EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | CPSR_T_BIT);
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[15] = 0x08000104u;
  EXPECT_EQ(runtime_swi_enter(0x060000), 0);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{6, 6}));
  EXPECT_EQ(runtime_swi_ledger_count(), 0u);
}

TEST_F(InterruptTest, LowLevelSwiEntersTheVectorAndResumesAfterTheSwi) {
  g_cpu.cpsr = CPU_MODE_USR | CPSR_T_BIT;
  g_cpu.R[13] = 0x03007F00u;
  g_cpu.r13_bank[3] = 0x03007FE0u;
  g_cpu.R[15] = 0x08000122u;
  runtime_tail_swi(0x0B);
  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x08u}));
  EXPECT_EQ(g_cpu.cpsr, CPU_MODE_USR | CPSR_T_BIT);
  EXPECT_EQ(g_cpu.R[15], 0x08000122u);
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
  EXPECT_EQ(g_cpu.spsr_bank[3], CPU_MODE_USR | CPSR_T_BIT);
  EXPECT_EQ(runtime_swi_ledger_count(), 0u);
}

TEST_F(InterruptTest, GeneratedSwiLeavesThroughTheVectorAndResumesAfterIt) {
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  call_guest(0x08000311u);
  EXPECT_EQ(std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count),
            (std::vector<uint32_t>{0x08000310u, 0x08u}));
  EXPECT_EQ(g_cpu.R[15], 0x08000312u);
  EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | CPSR_T_BIT);
  EXPECT_EQ(runtime_call_return_depth(), 0u);  // the sentinel was cancelled
}

TEST_F(InterruptTest, LedgerKeeps64AndOverridesAWrongSvcReturn) {
  // 65 SWIs whose SVC returns are all pending: the first one's entry is dropped.
  for (uint32_t i = 0; i < 65; ++i) {
    g_cpu.cpsr = CPU_MODE_SVC;
    g_cpu.R[15] = 0x08001004u + 16 * i;
    runtime_swi_enter(0);
  }
  EXPECT_EQ(runtime_swi_ledger_count(), 64u);
  testing::internal::CaptureStderr();
  for (uint32_t i = 65; i-- > 1;) {
    g_cpu.cpsr = CPU_MODE_SVC;
    g_cpu.spsr_bank[3] = CPU_MODE_SYS;
    runtime_exception_return(0x08001004u + 16 * i);
    EXPECT_EQ(g_cpu.R[15], 0x08001004u + 16 * i);
  }
  g_cpu.cpsr = CPU_MODE_SVC;
  g_cpu.spsr_bank[3] = CPU_MODE_SYS;
  runtime_exception_return(0x08001004u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_cpu.R[15], 0x08001004u);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SYS});

  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[15] = 0x08002004u;
  runtime_swi_enter(0);
  g_cpu.spsr_bank[3] = CPU_MODE_SYS;
  testing::internal::CaptureStderr();
  runtime_exception_return(0x08003000u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_cpu.R[15], 0x08002004u);
  EXPECT_NE(err.find("SWI-return ledger override: SVC return wants pc=0x08003000 but the SWI at 0x08002000 "
                     "recorded continuation 0x08002004"),
            std::string::npos)
      << err;
}

TEST_F(InterruptTest, LedgerSaveRestore) {
  std::vector<uint64_t> saved;
  runtime_swi_ledger_restore({1, 2, 3});
  runtime_swi_ledger_save(&saved);
  EXPECT_EQ(saved, (std::vector<uint64_t>{1, 2, 3}));
  try {
    runtime_swi_ledger_restore(std::vector<uint64_t>(65, 9));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid SWI continuation depth");
  }
  EXPECT_EQ(runtime_swi_ledger_count(), 3u);
  runtime_arm_end();
  EXPECT_EQ(runtime_swi_ledger_count(), 0u);
}

TEST_F(InterruptTest, ExceptionReturnEdges) {
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.spsr_bank[0] = CPU_MODE_IRQ;
  runtime_exception_return(0x08000010u);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SYS});
  EXPECT_EQ(g_cpu.R[15], 0x08000010u);
  EXPECT_EQ(runtime_exception_return_refill(0x10000000u), 0u);
  g_runtime_waits.n16[8] = 3;
  g_runtime_waits.s16[8] = 1;
  g_cpu.cpsr = CPU_MODE_IRQ;
  g_cpu.spsr_bank[2] = CPU_MODE_USR | CPSR_T_BIT;
  EXPECT_EQ(runtime_exception_return_refill(0x08000000u), 4u);
  g_runtime_irq_depth = 3;
  runtime_note_exception_return(CPU_MODE_IRQ);
  EXPECT_EQ(g_runtime_irq_return_marker, 3u);
  g_runtime_irq_depth = 0;
}

using InterruptDeathTest = InterruptTest;

TEST_F(InterruptDeathTest, HandlerThatNeverReturnsAborts) {
  g_runtime_bios_dispatch_table = g_contract_stuck_bios_table;
  g_runtime_bios_dispatch_count = g_contract_stuck_bios_count;
  g_cpu.cpsr = CPU_MODE_SYS;
  EXPECT_DEATH(runtime_irq(0x08000100u), "handler at depth 1 did not iret after 4000000 dispatches");
}

TEST_F(InterruptDeathTest, ForcedInterpreterRunsTheHandler) {
  g_cpu.cpsr = CPU_MODE_SYS;
  g_force_interp_all = 1;
  EXPECT_DEATH(runtime_irq(0x08000100u), "force-interpret step requested at pc=0x00000018");
  g_force_interp_all = 0;
}

TEST_F(InterruptDeathTest, NestingLimitFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("TESSEL_ABORT_ON_IRQ_DEPTH", "1", 1);
        runtime_irq(0x08000100u);
      },
      "runtime_irq: nesting depth 1 reached \\(entries=");
}

// Returns into the BIOS that pass no dispatch still keep the poll's BIOS latch
// upkeep armed: an exception return and a host return through the call-return stack.
TEST_F(InterruptTest, ReturnsIntoTheBiosKeepTheLatchCurrent) {
  auto bios = std::make_unique<gba::GbaBios>();
  bios->loaded = 1;
  for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios->data[i] = static_cast<uint8_t>(i * 3 + 1);
  bus_->bios = bios.get();
  struct Case {
    const char* name;
    uint32_t pc;
    void (*enter)(uint32_t pc);
  };
  const Case cases[] = {
      {"exception return", 0x200u,
       [](uint32_t pc) {
         g_cpu.cpsr = CPU_MODE_SVC;
         g_cpu.spsr_bank[3] = CPU_MODE_SYS;
         runtime_exception_return(pc);
       }},
      {"call-return stack", 0x300u,
       [](uint32_t pc) {
         runtime_call_push_return(pc);
         g_cpu.R[15] = 0x08000100u;
         EXPECT_EQ(runtime_should_yield(), 0);
         ASSERT_EQ(runtime_call_should_return(pc), 1u);
         g_cpu.R[15] = pc;
       }},
  };
  for (const Case& c : cases) {
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000000u;
    EXPECT_EQ(runtime_should_yield(), 0) << c.name;  // outside the BIOS: the upkeep stands down
    c.enter(c.pc);
    ASSERT_EQ(g_cpu.R[15], c.pc) << c.name;
    bus_->bios_latch = 0;
    EXPECT_EQ(runtime_should_yield(), 0) << c.name;
    EXPECT_EQ(bus_->bios_latch, bus_->open_bus_value(c.pc, false)) << c.name;
    EXPECT_NE(bus_->bios_latch, 0u) << c.name;
  }
  bus_->bios = nullptr;
}

}  // namespace
