// Whole programs through the interpreter, instruction by instruction, over a
// flat bus loaded with the cartridge image: our fixture cartridges and, when
// present, the public CPU test ROMs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "armv4t/decoder.h"
#include "armv4t/flat_bus.h"
#include "armv4t/interpreter.h"

namespace {

using armv4t::ExecStatus;

// Zero in this word means still running to run_fixture, so a fixture has to report with a nonzero
// value, even for a failure.
constexpr uint32_t kResultAddr = 0x02000000;
constexpr uint32_t kPass = 0x0000600D;

// Indexed by the enum's numeric value: the names must keep the order of ExecStatus, and a status
// beyond the sixth would read past the array.
const char* status_name(ExecStatus s) {
  static const char* const names[] = {"Next", "Branched", "ModeChanged", "Swi", "Undefined", "NotImplemented"};
  return names[static_cast<int>(s)];
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

class Machine {
 public:
  // The state a BIOS leaves at boot.
  Machine() {
    cpu = {};
    cpu.mode = armv4t::kModeSystem;
    cpu.r[13] = 0x03007F00;
    cpu.r13_bank[2] = 0x03007FA0;
    cpu.r13_bank[3] = 0x03007FE0;
    cpu.r[15] = 0x08000000;
  }

  // Fetches at r15 in the current instruction set, decodes into insn and executes. insn is
  // overwritten each time, so stopped() describes the latest step alone and must be called before
  // another one.
  ExecStatus step() {
    const uint32_t pc = cpu.r[15];
    if (cpu.thumb) {
      armv4t::decode_thumb(insn, bus.read_u16(pc), pc);
    } else {
      armv4t::decode_arm(insn, bus.read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    ExecStatus s = cpu.execute(bus, insn, &cycles);
    total_cycles += cycles;
    return s;
  }

  // A stop that is not Next/Branched/ModeChanged, as text.
  std::string stopped(ExecStatus s) const {
    return std::string(status_name(s)) + " at " + hex(insn.address) + " raw " + hex(insn.raw) +
           (insn.thumb ? " (Thumb)" : " (ARM)");
  }

  armv4t_test::FlatBus bus;
  armv4t::Cpu cpu;
  armv4t::DecodedInsn insn{};
  uint64_t total_cycles = 0;
};

bool runs_on(ExecStatus s) {
  return s == ExecStatus::Next || s == ExecStatus::Branched || s == ExecStatus::ModeChanged;
}

void run_fixture(const char* name) {
  const std::string path = std::string(TESSEL_FIXTURE_DIR) + "/" + name;
  // The words "not built" matter: names_a_build_product matches them, so CI refuses this skip. The
  // skip for an absent public ROM avoids those phrases.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture cartridge not built: " << path;
  Machine m;
  ASSERT_TRUE(m.bus.load_rom_file(path)) << path;
  constexpr uint64_t kBudget = 20'000'000;
  for (uint64_t n = 0; n < kBudget; ++n) {
    const ExecStatus s = m.step();
    ASSERT_TRUE(runs_on(s)) << name << ": " << m.stopped(s) << " after " << n << " steps";
    // Looked at after every step, so the first nonzero value ends the run while insn is still the
    // instruction that stored it.
    const uint32_t result = m.bus.peek32(kResultAddr);
    if (result != 0) {
      EXPECT_EQ(result, kPass) << name << ": result word " << hex(result) << " written at "
                               << hex(m.insn.address) << " after " << n << " steps";
      return;
    }
  }
  FAIL() << name << ": no result word within " << kBudget << " steps; pc " << hex(m.cpu.r[15]);
}

TEST(Program, AluFixture) { run_fixture("alu.gba"); }
TEST(Program, MemFixture) { run_fixture("mem.gba"); }

// Runs a ROM until it reaches its idle loop at idle_pc in ARM state. There result_reg holds 0 if
// all checks passed, else the number of the first failed one.
void run_test_rom(const char* rel, uint32_t idle_pc, int result_reg) {
  const std::string path = std::string(TESSEL_TESTROMS_DIR) + "/gba-tests/" + rel;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "public test ROM absent: " << path;
  Machine m;
  ASSERT_TRUE(m.bus.load_rom_file(path)) << path;
  constexpr uint64_t kBudget = 50'000'000;
  for (uint64_t n = 0; n < kBudget; ++n) {
    // Tested before stepping, so the loop itself is never executed and the budget is not spent on
    // it.
    if (m.cpu.r[15] == idle_pc && !m.cpu.thumb) {
      EXPECT_EQ(m.cpu.r[result_reg], 0u) << rel << ": first failed check " << m.cpu.r[result_reg];
      return;
    }
    const ExecStatus s = m.step();
    // Swi is not among the statuses runs_on accepts, so a failed check stops here, with its number
    // still in the register.
    ASSERT_TRUE(runs_on(s)) << rel << ": " << m.stopped(s) << " (the ROM calls SWI only after a failed check; r"
                            << result_reg << " = " << m.cpu.r[result_reg] << ")";
  }
  FAIL() << rel << ": idle loop not reached within " << kBudget << " steps; pc " << hex(m.cpu.r[15]);
}

// The idle address and register belong to one build of each ROM; if the loop moves, the run no
// longer ends at this check.
TEST(Program, PublicArmTestRom) { run_test_rom("arm/arm.gba", 0x08001EC4, 12); }
TEST(Program, PublicThumbTestRom) { run_test_rom("thumb/thumb.gba", 0x08000AAC, 7); }

}  // namespace
