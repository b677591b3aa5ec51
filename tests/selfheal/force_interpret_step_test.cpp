// The forced interpreter step: whole fixture cartridges against the plain
// interpreter, and the step's own rules (yield, hooks, SWI, halt latch).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "armv4t/decoder.h"
#include "armv4t/flat_bus.h"
#include "selfheal/interpreter_bridge.h"
#include "selfheal/selfheal_fixture.h"
#include "selfheal/stops_run.h"

namespace {

using armv4t::ExecStatus;
using selfheal_test::hex;

constexpr uint32_t kResultAddr = 0x02000000u;
constexpr uint32_t kPass = 0x0000600Du;

class ForceInterpretStep : public selfheal_test::MachineTest {};

// Runs a cartridge through runtime_force_interpret_step on the machine and
// through armv4t::Cpu on a flat bus, instruction for instruction, comparing
// the registers after each one and work RAM at the end.
void run_differential(ForceInterpretStep& t, const char* name) {
  const std::string path = selfheal_test::fixture_path(name);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture cartridge not built: " << path;
  ASSERT_TRUE(t.load_cart(path));
  armv4t_test::FlatBus flat;
  ASSERT_TRUE(flat.load_rom_file(path));

  CpuState boot;
  selfheal_test::boot_state(boot);
  g_cpu = boot;
  armv4t::Cpu ref{};
  tessel::cpu_to_interpreter(boot, ref);
  g_force_interp_all = 1;

  armv4t::DecodedInsn insn{};
  uint32_t yields = 0;
  for (uint64_t n = 0; n < 20'000'000; ++n) {
    ASSERT_EQ(t.bus_->io.halted, 0) << name << " halted at " << hex(g_cpu.R[15]);
    const uint64_t before = tessel::self_heal_interpreted_insns();
    runtime_force_interpret_step();
    if (tessel::self_heal_interpreted_insns() == before) {
      ASSERT_LT(++yields, 1000u) << "the step keeps yielding at " << hex(g_cpu.R[15]);
      continue;
    }
    const uint32_t pc = ref.r[15];
    if (ref.thumb) {
      armv4t::decode_thumb(insn, flat.read_u16(pc), pc);
    } else {
      armv4t::decode_arm(insn, flat.read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    const ExecStatus s = ref.execute(flat, insn, &cycles);
    ASSERT_TRUE(s == ExecStatus::Next || s == ExecStatus::Branched || s == ExecStatus::ModeChanged)
        << name << ": reference stopped at " << hex(pc);

    CpuState expect{};
    tessel::cpu_from_interpreter(ref, expect);
    for (int r = 0; r < 16; ++r) {
      ASSERT_EQ(g_cpu.R[r], expect.R[r]) << name << ": r" << r << " after the instruction at " << hex(pc)
                                          << " (step " << n << ")";
    }
    ASSERT_EQ(g_cpu.cpsr, expect.cpsr) << name << ": cpsr after the instruction at " << hex(pc);

    const uint32_t result = flat.peek32(kResultAddr);
    if (result != 0) {
      EXPECT_EQ(result, kPass) << name << " reports " << hex(result);
      EXPECT_EQ(std::memcmp(t.bus_->ewram, flat.ewram.data(), flat.ewram.size()), 0) << name << ": EWRAM differs";
      EXPECT_EQ(std::memcmp(t.bus_->iwram, flat.iwram.data(), flat.iwram.size()), 0) << name << ": IWRAM differs";
      EXPECT_EQ(std::memcmp(g_cpu.r13_bank, expect.r13_bank, sizeof expect.r13_bank), 0);
      EXPECT_EQ(std::memcmp(g_cpu.spsr_bank, expect.spsr_bank, sizeof expect.spsr_bank), 0);
      EXPECT_EQ(tessel::self_heal_interpreted_insns(), n + 1 - yields);
      return;
    }
  }
  FAIL() << name << ": no result word; pc " << hex(g_cpu.R[15]);
}

TEST_F(ForceInterpretStep, AluCartridgeMatchesTheInterpreter) { run_differential(*this, "alu.gba"); }
TEST_F(ForceInterpretStep, MemCartridgeMatchesTheInterpreter) { run_differential(*this, "mem.gba"); }

// The interrupt cartridge needs the machine: the test BIOS, timers, vblank and
// interrupts taken through the runtime while every instruction is interpreted.
TEST_F(ForceInterpretStep, IrqCartridgeReachesItsPassWord) {
  const std::string cart = selfheal_test::fixture_path("irq.gba");
  const std::string bios = selfheal_test::fixture_path("test_bios.bin");
  if (!std::filesystem::exists(cart) || !std::filesystem::exists(bios)) GTEST_SKIP() << "fixtures not built";
  ASSERT_TRUE(load_cart(cart));
  ASSERT_TRUE(load_bios(bios));
  std::memset(&g_cpu, 0, sizeof g_cpu);
  g_cpu.cpsr = CPU_MODE_SVC | CPSR_I_BIT | CPSR_F_BIT;
  g_cpu.R[15] = 0;
  g_force_interp_all = 1;
  for (uint64_t n = 0; n < 40'000'000; ++n) {
    if (bus_->io.halted != 0) {
      runtime_tick(64);
    } else {
      runtime_force_interpret_step();
    }
    const uint32_t result = bus_->read_u32(kResultAddr);
    if (result != 0) {
      EXPECT_EQ(result, kPass) << "irq.gba reports " << hex(result) << " / found " << hex(bus_->read_u32(0x02000004))
                               << " expected " << hex(bus_->read_u32(0x02000008));
      return;
    }
  }
  FAIL() << "irq.gba: no result word; pc " << hex(g_cpu.R[15]);
}

// The scheduler's stops leave what the guest sees alone, through the forced step and
// through the bridge (this program has no generated code), whose I/O accesses see the
// devices caught up as well.
TEST_F(ForceInterpretStep, SchedulerStopsLeaveGuestTimingAlone) {
  if (!stops_test::fixtures_built()) GTEST_SKIP() << "fixtures not built";
  for (stops_test::Backend b : {stops_test::Backend::forced, stops_test::Backend::dispatch}) {
    SCOPED_TRACE(b == stops_test::Backend::forced ? "forced step" : "bridge");
    stops_test::expect_guest_timing_alone(*this, b);
  }
}

bool g_swi_seen = false;

// Public test ROMs, every instruction through the forced step on the machine,
// up to their idle loop; the result register holds the first failed check.
TEST_F(ForceInterpretStep, PublicTestRomsPass) {
  struct Rom {
    const char* path;
    uint32_t idle_pc;
    int result_reg;
  };
  const Rom roms[] = {
      {"arm/arm.gba", 0x08001EC4u, 12},
      {"thumb/thumb.gba", 0x08000AACu, 7},
  };
  bool ran = false;
  for (const Rom& r : roms) {
    SCOPED_TRACE(r.path);
    const std::string path = std::string(TESSEL_TESTROMS_DIR) + "/gba-tests/" + r.path;
    if (!std::filesystem::exists(path)) continue;
    ran = true;
    SetUp();
    ASSERT_TRUE(load_cart(path));
    selfheal_test::boot_state(g_cpu);
    g_force_interp_all = 1;
    // These ROMs call a SWI only after a failed check; with no BIOS it would
    // run into empty memory, so the test serves it and stops.
    g_swi_seen = false;
    g_runtime_swi_hle_hook = [](uint32_t) {
      g_swi_seen = true;
      return 1;
    };
    bool idle = false;
    for (uint64_t n = 0; n < 30'000'000 && !idle && !g_swi_seen; ++n) {
      if (g_cpu.R[15] == r.idle_pc && (g_cpu.cpsr & CPSR_T_BIT) == 0) {
        idle = true;
      } else if (bus_->io.halted != 0) {
        runtime_tick(64);
      } else {
        runtime_force_interpret_step();
      }
    }
    g_runtime_swi_hle_hook = nullptr;
    EXPECT_FALSE(g_swi_seen) << "failed check " << g_cpu.R[r.result_reg];
    EXPECT_TRUE(idle) << "idle loop not reached; pc " << hex(g_cpu.R[15]);
    EXPECT_EQ(g_cpu.R[r.result_reg], 0u) << "first failed check";
    TearDown();
  }
  if (!ran) GTEST_SKIP() << "public test ROMs absent: " << TESSEL_TESTROMS_DIR;
}

TEST(CpuCopies, FlagsModeAndThumbMapBitForBit) {
  struct Case {
    uint32_t cpsr;
    uint8_t flags;
    uint8_t mode;
  };
  const Case cases[] = {
      {0x80000010u, armv4t::kFlagN, 0x10},
      {0x40000011u, armv4t::kFlagZ, 0x11},
      {0x20000012u, armv4t::kFlagC, 0x12},
      {0x10000013u, armv4t::kFlagV, 0x13},
      {0x00000097u, armv4t::kFlagI, 0x17},
      {0x0000005Bu, armv4t::kFlagF, 0x1B},
      {0x0000003Fu, armv4t::kFlagT, 0x1F},
      {0xF00000FFu, 0x7F, 0x1F},
  };
  for (const Case& c : cases) {
    CpuState s{};
    for (int r = 0; r < 16; ++r) s.R[r] = 0x100u * r + 1;
    s.cpsr = c.cpsr;
    for (int b = 0; b < 6; ++b) {
      s.r13_bank[b] = 0x13000000u + b;
      s.r14_bank[b] = 0x14000000u + b;
      s.spsr_bank[b] = 0x5000001Fu + b;
    }
    for (int b = 0; b < 5; ++b) {
      s.r8_r12_usr[b] = 0x8000u + b;
      s.r8_r12_fiq[b] = 0xF000u + b;
    }
    armv4t::Cpu cpu{};
    tessel::cpu_to_interpreter(s, cpu);
    EXPECT_EQ(cpu.flags, c.flags) << hex(c.cpsr);
    EXPECT_EQ(cpu.mode, c.mode) << hex(c.cpsr);
    EXPECT_EQ(cpu.thumb, (c.cpsr & CPSR_T_BIT) != 0) << hex(c.cpsr);
    CpuState back{};
    tessel::cpu_from_interpreter(cpu, back);
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << hex(c.cpsr);
  }
  // Bits outside the packed set are dropped, and T follows the flag byte.
  CpuState s{};
  s.cpsr = 0x0F00FFFFu;
  armv4t::Cpu cpu{};
  tessel::cpu_to_interpreter(s, cpu);
  cpu.thumb = false;
  CpuState back{};
  tessel::cpu_from_interpreter(cpu, back);
  EXPECT_EQ(back.cpsr, 0x000000FFu);
}

// The step's data accesses take the generated-code entry points (which note
// the last I/O read); the bridge's go to the machine's bus directly.
TEST_F(ForceInterpretStep, DataAccessesUseTheBusEntryPoints) {
  put32(0x03000000u, {0xE5910000u, 0xE12FFF1Eu});  // ldr r0, [r1]; bx lr
  g_cpu.R[1] = 0x04000004u;
  g_cpu.R[14] = 0x03000100u;
  g_runtime_last_io = RuntimeLastIo{0, 0, 0};
  g_cpu.R[15] = 0x03000000u;
  runtime_force_interpret_step();
  EXPECT_EQ(g_runtime_last_io.addr, 0x04000004u);
  EXPECT_EQ(g_runtime_last_io.width, 4u);
  EXPECT_EQ(g_runtime_last_io.pc, 0x03000000u);

  g_runtime_last_io = RuntimeLastIo{0, 0, 0};
  runtime_bridge_interpret(0x03000000u, 0, 0, 0);
  EXPECT_EQ(g_cpu.R[15], 0x03000100u);
  EXPECT_EQ(g_runtime_last_io.addr, 0u);
}

TEST_F(ForceInterpretStep, YieldExecutesNothing) {
  put32(0x03000000u, {0xE3A00005u});  // mov r0, #5
  g_cpu.R[15] = 0x03000000u;
  g_runtime_break_pc = 0x03000000u;
  runtime_force_interpret_step();
  g_runtime_break_pc = 0;
  EXPECT_EQ(g_cpu.R[0], 0u);
  EXPECT_EQ(g_cpu.R[15], 0x03000000u);
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 0u);
  EXPECT_EQ(g_runtime_force_interp_marker, 0u);
  runtime_force_interpret_step();
  EXPECT_EQ(g_cpu.R[0], 5u);
  EXPECT_EQ(g_cpu.R[15], 0x03000004u);
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 1u);
}

// A compare with Rd 15 (TEQP) in a privileged mode restores the CPSR but returns from no
// exception: it goes on at the next instruction, marks no IRQ level as returned and leaves the
// SWI-return ledger alone (whose pop would send R15 to the SWI's continuation).
TEST_F(ForceInterpretStep, CompareWithRd15ReturnsFromNoException) {
  struct Case {
    uint32_t mode;
    uint32_t slot;
  };
  for (const Case c : {Case{CPU_MODE_IRQ, 2}, Case{CPU_MODE_SVC, 3}}) {
    SCOPED_TRACE(hex(c.mode));
    put32(0x03000000u, {0xE130F000u});  // teqp r0, r0
    g_cpu.cpsr = c.mode | CPSR_I_BIT;
    g_cpu.spsr_bank[c.slot] = CPU_MODE_SYS;
    g_cpu.R[15] = 0x03000000u;
    runtime_swi_ledger_restore({uint64_t{0x08000100u} << 32 | 0x08000104u});
    g_runtime_irq_depth = 1;
    g_runtime_irq_return_marker = 0;
    runtime_force_interpret_step();
    const uint32_t marker = g_runtime_irq_return_marker;
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_marker = 0;
    EXPECT_EQ(g_cpu.R[15], 0x03000004u);
    EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_SYS});
    EXPECT_EQ(marker, 0u);
    EXPECT_EQ(runtime_swi_ledger_count(), 1u);
    runtime_swi_ledger_restore({});
  }
}

int g_hook_calls = 0;
int replace_with_return(uint32_t, uint32_t, CpuState* cpu) {
  ++g_hook_calls;
  cpu->R[0] = 99;
  cpu->R[15] = cpu->R[14];
  return 1;
}

TEST_F(ForceInterpretStep, NamedHookRunsInsteadOfTheInstruction) {
  put32(0x03000200u, {0xE3A00005u});
  ASSERT_EQ(gba_mod_register_hook("selfheal.test.step", 0x03000200u, 0, replace_with_return), 1);
  ASSERT_TRUE(gba_mod_enable_hook("selfheal.test.step", 1));
  g_cpu.R[15] = 0x03000200u;
  g_cpu.R[14] = 0x03000300u;
  runtime_force_interpret_step();
  gba_mod_enable_hook("selfheal.test.step", 0);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(g_cpu.R[0], 99u);
  EXPECT_EQ(g_cpu.R[15], 0x03000300u);
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 0u);
}

int hle_moves_pc(uint32_t) {
  g_cpu.R[15] = 0x03000400u;
  return 1;
}

TEST_F(ForceInterpretStep, AfterSwiR15IsWhereTheSwiPathLeftIt) {
  put16(0x03000100u, {0xDF05});  // swi 5
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  g_cpu.R[15] = 0x03000100u;
  g_runtime_swi_hle_hook = hle_moves_pc;
  runtime_force_interpret_step();
  g_runtime_swi_hle_hook = nullptr;
  EXPECT_EQ(g_cpu.R[15], 0x03000400u);
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 1u);
}

TEST_F(ForceInterpretStep, HaltInsideTheBiosLatchesItsOpenBusValue) {
  auto bios = std::make_unique<gba::GbaBios>();
  bios->loaded = 1;
  for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios->data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t strb_r0_r1 = 0xE5C10000u;  // strb r0, [r1]
  std::memcpy(&bios->data[0x100], &strb_r0_r1, 4);
  bus_->bios = bios.get();
  g_cpu.cpsr = CPU_MODE_SVC;
  g_cpu.R[0] = 0;
  g_cpu.R[1] = 0x04000301u;  // HALTCNT
  g_cpu.R[15] = 0x100u;
  bus_->bios_latch = 0;
  runtime_force_interpret_step();
  ASSERT_NE(bus_->io.halted, 0);
  EXPECT_EQ(g_cpu.R[15], 0x104u);
  EXPECT_EQ(bus_->bios_latch, bus_->open_bus_value(0x104u, false));
  EXPECT_NE(bus_->bios_latch, 0u);
  bus_->bios = nullptr;
}

// An interpreted branch into the BIOS passes no dispatch; the step's poll still
// keeps the BIOS latch current.
TEST_F(ForceInterpretStep, StepInsideTheBiosKeepsItsLatchWithoutADispatch) {
  auto bios = std::make_unique<gba::GbaBios>();
  bios->loaded = 1;
  for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios->data[i] = static_cast<uint8_t>(i * 5 + 1);
  const uint32_t mov_r0_r0 = 0xE1A00000u;
  std::memcpy(&bios->data[0x200], &mov_r0_r0, 4);
  bus_->bios = bios.get();
  g_cpu.R[15] = 0x08000000u;
  EXPECT_EQ(runtime_should_yield(), 0);  // outside the BIOS: the poll's upkeep stands down
  g_cpu.R[15] = 0x200u;
  bus_->bios_latch = 0;
  runtime_force_interpret_step();
  EXPECT_EQ(g_cpu.R[15], 0x204u);
  EXPECT_EQ(bus_->bios_latch, bus_->open_bus_value(0x200u, false));
  EXPECT_NE(bus_->bios_latch, 0u);
  bus_->bios = nullptr;
}

TEST_F(ForceInterpretStep, StrictStaticModeForbidsTheStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  put32(0x03000000u, {0xE3A00005u});
  g_cpu.R[15] = 0x03000000u;
  EXPECT_DEATH(
      {
        setenv("TESSEL_STRICT_STATIC", "1", 1);
        tessel::self_heal_reset_misses();
        runtime_force_interpret_step();
      },
      "runtime_arm: STRICT_STATIC forced interpreter execution for pc=0x03000000 is forbidden; use verified AOT "
      "coverage\\.");
}

TEST_F(ForceInterpretStep, NoBusDoesNothing) {
  runtime_attach_bus(nullptr);
  g_cpu.R[15] = 0x03000000u;
  runtime_force_interpret_step();
  EXPECT_EQ(g_cpu.R[15], 0x03000000u);
  runtime_attach_bus(bus_);
}

}  // namespace
