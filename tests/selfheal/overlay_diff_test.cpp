// Overlay bodies against the reference interpreter: each program runs from the
// same machine state once through the interpreter bridge and once as an
// overlay compiled at run time (tcc), and must leave the same registers, banks,
// flags, memory and cycle count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "selfheal/selfheal_fixture.h"
#include "selfheal/self_heal_controller.h"
#include "session/session_test_support.h"

namespace {

constexpr uint32_t kEntry = 0x08000000u;
constexpr uint32_t kSentinel = 0x08001F00u;  // the host's return address; never executed
constexpr uint32_t kData = 0x02000100u;

struct Program {
  const char* name;
  bool thumb;
  std::vector<uint32_t> code;  // ARM words, or Thumb halfwords
  CpuState init;
};

struct Outcome {
  CpuState cpu;
  std::vector<uint8_t> ewram;
  uint64_t cycles;
  uint64_t native_calls;
};

// ---- ARM encodings ----
uint32_t mov_imm(unsigned rd, uint32_t imm8, unsigned rot = 0) { return 0xE3A00000u | rd << 12 | rot << 8 | imm8; }
uint32_t orr_imm(unsigned rd, uint32_t imm8, unsigned rot = 0) {
  return 0xE3800000u | rd << 16 | rd << 12 | rot << 8 | imm8;
}
uint32_t movs_reg_shift(unsigned rd, unsigned rm, unsigned type, unsigned rs) {
  return 0xE1B00010u | rd << 12 | rs << 8 | type << 5 | rm;
}
uint32_t movs_imm_shift(unsigned rd, unsigned rm, unsigned type, unsigned n) {
  return 0xE1B00000u | rd << 12 | n << 7 | type << 5 | rm;
}
uint32_t mrs(unsigned rd) { return 0xE10F0000u | rd << 12; }
uint32_t msr_flags(uint32_t nzcv) { return 0xE328F400u | (nzcv >> 24); }  // nzcv in bits 31-28
constexpr uint32_t kStmiaR9Wb_R2R3 = 0xE8A9000Cu;
constexpr uint32_t kBxLr = 0xE12FFF1Eu;

CpuState system_state() {
  CpuState s;
  selfheal_test::boot_state(s);
  s.R[9] = kData;
  return s;
}

// Register- and immediate-specified shifts of two values, each type, counts
// around 0 and 32, both carries in; every result and the flags stored.
Program shift_program() {
  Program p{"shifts", false, {}, system_state()};
  const uint32_t counts[] = {0, 1, 4, 31, 32, 33, 200};
  for (int value = 0; value < 2; ++value) {
    for (unsigned type = 0; type < 4; ++type) {
      for (uint32_t carry : {0u, 0x20000000u}) {
        for (uint32_t n : counts) {
          p.code.push_back(value == 0 ? mov_imm(0, 2, 1) : mov_imm(0, 1, 1));  // 0x80000000 / 0x40000000
          p.code.push_back(orr_imm(0, value == 0 ? 1 : 2));
          p.code.push_back(mov_imm(1, n));
          p.code.push_back(msr_flags(carry));
          p.code.push_back(movs_reg_shift(2, 0, type, 1));
          p.code.push_back(mrs(3));
          p.code.push_back(kStmiaR9Wb_R2R3);
        }
        for (uint32_t n : {0u, 1u, 31u}) {
          p.code.push_back(msr_flags(carry | 0x90000000u));
          p.code.push_back(movs_imm_shift(2, 0, type, n));
          p.code.push_back(mrs(3));
          p.code.push_back(kStmiaR9Wb_R2R3);
        }
      }
    }
  }
  // Conditional forms over the last flags: taken and skipped, and an NV word.
  p.code.push_back(0x12822001u);  // addne r2, r2, #1
  p.code.push_back(0x02822010u);  // addeq r2, r2, #16
  p.code.push_back(0xF2822040u);  // NV: never executes
  p.code.push_back(0xE5892000u);  // str r2, [r9]
  p.code.push_back(kBxLr);
  return p;
}

// Exception returns through movs pc, lr and subs pc, lr, #4.
Program exception_return(const char* name, uint32_t mode, uint32_t insn, uint32_t lr) {
  Program p{name, false, {mov_imm(0, 5), insn}, system_state()};
  p.init.cpsr = mode | 0x80u;  // I set
  p.init.R[14] = lr;
  p.init.R[13] = 0x03007FA0u;
  p.init.spsr_bank[runtime_bank_slot(mode)] = 0x6000001Fu;  // back to System, Z and C set
  p.init.r14_bank[0] = 0x11111111u;
  return p;
}

Program block_program() {
  Program p{"blocks", false, {}, system_state()};
  p.init.R[13] = 0x03007F00u;
  for (unsigned r = 0; r < 9; ++r) p.code.push_back(mov_imm(r, 0x10 + r));
  p.code.insert(p.code.end(), {
      0xE929000Fu,  // stmdb r9!, {r0-r3}
      0xE8B900F0u,  // ldmia r9!, {r4-r7}
      0xE9890201u,  // stmib r9, {r0, r9}
      0xE8A90600u,  // stmia r9!, {r9, r10}: base lowest, old value stored
      0xE8A90300u,  // stmia r9!, {r8, r9}: base not lowest, new value stored
      0xE8190003u,  // ldmda r9, {r0, r1}
      0xE92D2001u,  // stmdb sp!, {r0, sp}
      0xE92D6000u,  // stmdb sp!, {sp, lr}
      0xE8BD0003u,  // ldmia sp!, {r0, r1}
      0xE8BD0003u,  // ldmia sp!, {r0, r1}
      0xE1A0A009u,  // mov r10, r9
      0xE8BA0201u,  // ldmia r10!, {r0, r9}: the loaded base wins
      0xE1A0900Au,  // mov r9, r10
      0xE8896000u,  // stmia r9, {sp, lr}
      0xE1090091u,  // swp r0, r1, [r9]
      0xE1492090u,  // swpb r2, r0, [r9]
      kBxLr,
  });
  return p;
}

// A user-bank store and an exception-returning pop from IRQ mode.
Program user_bank_program() {
  Program p{"user bank", false, {0xE8C96000u /* stmia r9, {sp, lr}^ */, 0xE92D0001u /* stmdb sp!, {r0} */,
                                 0xE92D4000u /* stmdb sp!, {lr} */, 0xE8FD8000u /* ldmia sp!, {pc}^ */},
            system_state()};
  p.init.cpsr = 0x92u;
  p.init.R[13] = 0x03007FA0u;
  p.init.R[14] = kSentinel;
  p.init.r13_bank[0] = 0x03007E00u;
  p.init.r14_bank[0] = 0x22222222u;
  p.init.spsr_bank[2] = 0x2000001Fu;
  return p;
}

Program arm_call_program() {
  Program p{"arm bl", false,
            {0xE92D4000u, mov_imm(0, 2), 0xEB000002u /* bl +0x18 */, 0xE2800001u, 0xE8BD8000u /* pop {pc} */,
             0xE1A00000u, 0xE1A0300Eu /* mov r3, lr */, 0xE1A00180u /* lsl #3 */, 0xE12FFF13u /* bx r3 */},
            system_state()};
  return p;
}

// A call whose callee never returns through r14: it leaves for the host's
// return address on its own.
Program noreturn_call_program() {
  return Program{"call that never returns", false,
                 {0xEB000002u /* bl +0x10 */, mov_imm(0, 99), kBxLr, 0, mov_imm(0, 7), 0xE3A0E302u /* mov lr, #0x08000000 */,
                  0xE38EEC1Fu /* orr lr, lr, #0x1F00 */, kBxLr},
                 system_state()};
}

Program thumb_call_program() {
  Program p{"thumb bl pair", true,
            {0xB500, 0x2001, 0xF000, 0xF804, 0x3003, 0xBC02, 0x4708, 0x46C0, 0x0100, 0x4770}, system_state()};
  p.init.cpsr |= CPSR_T_BIT;
  return p;
}

class OverlayDiff : public selfheal_test::MachineTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tcc", X_OK) != 0) GTEST_SKIP() << "tcc not installed";
    MachineTest::SetUp();
    cache_ = dir_.file("cache");
  }
  void TearDown() override {
    tessel::self_heal_stop();
    for (const char* v : {"TESSEL_SELFHEAL_RECOMPILE", "TESSEL_SYNC_OVERLAY_HEAL", "TESSEL_HEAL_BACKEND",
                          "TESSEL_HEAL_CACHE"}) {
      ::unsetenv(v);
    }
    MachineTest::TearDown();
  }

  Outcome run(const Program& p, bool native) {
    tessel::self_heal_stop();
    detach_machine();
    tessel::test::reset_runtime_globals(nullptr, 0, nullptr, 0);
    attach_machine();
    tessel::self_heal_reset_misses();
    rom_.assign(0x2000, 0);
    for (size_t i = 0; i < p.code.size(); ++i) {
      const uint32_t w = p.code[i];
      if (p.thumb) {
        rom_[2 * i] = static_cast<uint8_t>(w);
        rom_[2 * i + 1] = static_cast<uint8_t>(w >> 8);
      } else {
        std::memcpy(&rom_[4 * i], &w, 4);
      }
    }
    machine_->insert_cartridge(rom_.data(), rom_.size());
    if (native) {
      ::setenv("TESSEL_SELFHEAL_RECOMPILE", "1", 1);
      ::setenv("TESSEL_SYNC_OVERLAY_HEAL", "1", 1);
      ::setenv("TESSEL_HEAL_BACKEND", "tcc", 1);
      ::setenv("TESSEL_HEAL_CACHE", cache_.c_str(), 1);
    } else {
      ::unsetenv("TESSEL_SELFHEAL_RECOMPILE");
    }
    tessel::self_heal_start("korrel_cache", "diff", nullptr);
    g_cpu = p.init;
    if (p.init.R[14] == 0) g_cpu.R[14] = kSentinel;
    g_cpu.R[15] = kEntry;
    runtime_call_push_return(kSentinel);
    runtime_dispatch(kEntry);
    Outcome o;
    o.cpu = g_cpu;
    o.ewram.assign(bus_->ewram, bus_->ewram + 0x1000);
    o.cycles = g_runtime_cycles;
    o.native_calls = tessel::self_heal_counters().native_calls;
    return o;
  }

  void compare(const Program& p) {
    SCOPED_TRACE(p.name);
    const Outcome ref = run(p, false);
    const Outcome ovl = run(p, true);
    ASSERT_GT(ovl.native_calls, 0u) << "the overlay did not run";
    EXPECT_EQ(ref.native_calls, 0u);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(ovl.cpu.R[r], ref.cpu.R[r]) << "r" << r;
    EXPECT_EQ(ovl.cpu.cpsr, ref.cpu.cpsr);
    EXPECT_EQ(std::memcmp(&ovl.cpu, &ref.cpu, sizeof(CpuState)), 0) << "banked registers differ";
    EXPECT_EQ(ovl.ewram, ref.ewram);
    EXPECT_EQ(ovl.cycles, ref.cycles);
    EXPECT_EQ(ref.cpu.R[15], kSentinel);
    if (::testing::Test::HasFailure()) {
      for (size_t i = 0; i < ref.ewram.size(); i += 4) {
        uint32_t a, b;
        std::memcpy(&a, &ref.ewram[i], 4);
        std::memcpy(&b, &ovl.ewram[i], 4);
        if (a != b) ADD_FAILURE() << std::hex << "ewram +0x" << i << " interpreter 0x" << a << " overlay 0x" << b;
      }
    }
  }

  tessel::test::ScratchDir dir_;
  std::string cache_;
};

TEST_F(OverlayDiff, ShiftCountsTypesAndCarries) { compare(shift_program()); }

TEST_F(OverlayDiff, ExceptionReturnsByMode) {
  compare(exception_return("movs pc, lr in IRQ mode", 0x12u, 0xE1B0F00Eu, kSentinel));
  compare(exception_return("subs pc, lr, #4 in IRQ mode", 0x12u, 0xE25EF004u, kSentinel + 4));
  compare(exception_return("movs pc, lr in System mode", 0x1Fu, 0xE1B0F00Eu, kSentinel));
}

TEST_F(OverlayDiff, BlockTransferForms) {
  compare(block_program());
  compare(user_bank_program());
}

TEST_F(OverlayDiff, CallsAndThumbBlPairs) {
  compare(arm_call_program());
  compare(thumb_call_program());
  compare(noreturn_call_program());
}

}  // namespace
