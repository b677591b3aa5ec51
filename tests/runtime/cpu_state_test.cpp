/*
 * Checks the guest CPU state block and the helpers that work on it: memory layout, register
 * banking on mode changes, CPSR and SPSR access, condition evaluation, flag setting and shifts by
 * register. The tests share the global g_cpu, so those that depend on its contents start with
 * reset, plant register or bank values, run a helper and compare the fields it should and should
 * not have touched. Banks are indexed by slot and not by mode number; slot 0 serves USR and SYS,
 * slot 2 IRQ and slot 3 SVC.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/cpu_state.h"

namespace {

// Stores cpsr directly instead of going through runtime_msr_cpsr, so no bank exchange runs and the
// registers and banks stay zero whatever mode the previous test ended in.
void reset(uint32_t cpsr) {
  std::memset(&g_cpu, 0, sizeof(g_cpu));
  g_cpu.cpsr = cpsr;
}

// 45 words of 4 bytes make 180. cpsr at 64 puts sixteen words in front of it, and r8_r12_fiq at
// 160 leaves 20 bytes, exactly its five words, so a field added or moved shows up here.
TEST(CpuState, LayoutIs45Words) {
  EXPECT_EQ(sizeof(CpuState), 180u);
  EXPECT_EQ(offsetof(CpuState, cpsr), 64u);
  EXPECT_EQ(offsetof(CpuState, r8_r12_fiq), 160u);
}

// USR (0x10) and SYS (0x1F) share slot 0, and values that are no mode, such as 0x00 and 0x15, fall
// back to it too. A slot of 0 therefore does not prove that the mode is valid.
TEST(CpuState, BankSlots) {
  const struct {
    uint32_t mode, slot;
  } cases[] = {{0x10, 0}, {0x11, 1}, {0x12, 2}, {0x13, 3}, {0x17, 4}, {0x1B, 5}, {0x1F, 0}, {0x00, 0}, {0x15, 0}};
  for (const auto& c : cases) EXPECT_EQ(runtime_bank_slot(c.mode), c.slot) << std::hex << c.mode;
}

TEST(CpuState, MsrInUserModeChangesOnlyTheFlagsByte) {
  reset(CPU_MODE_USR);
  runtime_msr_cpsr(0xF00000DFu, 0xF);
  EXPECT_EQ(g_cpu.cpsr, 0xF0000010u);
}

TEST(CpuState, MsrBetweenModesMovesTheRightBanks) {
  reset(CPU_MODE_SYS);
  g_cpu.R[13] = 0x100;
  g_cpu.R[14] = 0x200;
  runtime_msr_cpsr(CPU_MODE_USR, 1);  // same slot 0: nothing moves
  EXPECT_EQ(g_cpu.R[13], 0x100u);
  EXPECT_EQ(g_cpu.r13_bank[0], 0u);

  // SVC to IRQ saves the live R13 and R14 in slot 3 and then loads them from slot 2. The four
  // values differ, so a wrong slot or a swapped register cannot pass.
  reset(CPU_MODE_SVC);
  g_cpu.R[13] = 0x33;
  g_cpu.R[14] = 0x34;
  g_cpu.r13_bank[2] = 0x22;
  g_cpu.r14_bank[2] = 0x23;
  runtime_msr_cpsr(CPU_MODE_IRQ, 1);
  EXPECT_EQ(g_cpu.r13_bank[3], 0x33u);
  EXPECT_EQ(g_cpu.r14_bank[3], 0x34u);
  EXPECT_EQ(g_cpu.R[13], 0x22u);
  EXPECT_EQ(g_cpu.R[14], 0x23u);
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_IRQ});
}

// R8 to R12 have just two copies, one for FIQ and one for the other modes, unlike R13 and R14,
// which have one per slot.
TEST(CpuState, FiqSwapsR8ToR12AndUserViewReadsSavedSet) {
  reset(CPU_MODE_USR);
  for (int i = 8; i <= 12; ++i) g_cpu.R[i] = 0x100u + i;
  for (int i = 0; i < 5; ++i) g_cpu.r8_r12_fiq[i] = 0xF00u + i;
  // From USR only the flags can be written; enter FIQ from SYS instead.
  g_cpu.cpsr = CPU_MODE_SYS;
  runtime_msr_cpsr(CPU_MODE_FIQ, 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(g_cpu.r8_r12_usr[i], 0x108u + i);
    EXPECT_EQ(g_cpu.R[8 + i], 0xF00u + i);
  }
  // While FIQ is live, user R9 is found in r8_r12_usr[9 - 8], which holds 0x109. The write goes to
  // the same place and leaves the live FIQ R9 alone.
  EXPECT_EQ(runtime_read_user_reg(9), 0x109u);
  runtime_write_user_reg(9, 0x999u);
  EXPECT_EQ(g_cpu.r8_r12_usr[1], 0x999u);
  EXPECT_EQ(runtime_read_user_reg(15), g_cpu.R[15]);
  // Leaving FIQ exchanges the sets again: the 0x999 written through the user view becomes the live
  // R9, and the FIQ value 0xF01 returns to its bank.
  runtime_msr_cpsr(CPU_MODE_SYS, 1);
  EXPECT_EQ(g_cpu.R[9], 0x999u);
  EXPECT_EQ(g_cpu.r8_r12_fiq[1], 0xF01u);
}

// In SYS the live R13 is already the user's. In IRQ the user's copy sits in bank slot 0, so reads
// and writes must go there and not touch the live register.
TEST(CpuState, UserRegisterView) {
  reset(CPU_MODE_SYS);
  g_cpu.R[13] = 0x13;
  EXPECT_EQ(runtime_read_user_reg(13), 0x13u);
  reset(CPU_MODE_IRQ);
  g_cpu.R[13] = 0x99;
  g_cpu.r13_bank[0] = 0x55;
  g_cpu.r14_bank[0] = 0x66;
  EXPECT_EQ(runtime_read_user_reg(13), 0x55u);
  EXPECT_EQ(runtime_read_user_reg(14 + 16), 0x66u);  // index is n AND 15
  runtime_write_user_reg(14, 0x77);
  EXPECT_EQ(g_cpu.r14_bank[0], 0x77u);
  EXPECT_EQ(g_cpu.R[14], 0u);
}

TEST(CpuState, SpsrAccessByMode) {
  // SYS has no SPSR: reading returns the word in slot 0, but writing is ignored, so the planted
  // 0xAB survives.
  reset(CPU_MODE_SYS);
  g_cpu.spsr_bank[0] = 0xAB;
  EXPECT_EQ(runtime_mrs_spsr(), 0xABu);
  runtime_msr_spsr(0xFFFFFFFFu, 0xF);
  EXPECT_EQ(g_cpu.spsr_bank[0], 0xABu);
  reset(0x00);  // invalid mode: slot 0, no SPSR of its own
  runtime_msr_spsr(0xFFFFFFFFu, 0xF);
  EXPECT_EQ(g_cpu.spsr_bank[0], 0u);
  reset(CPU_MODE_SVC);
  // Fields 0x9 select the top and bottom bytes. The top byte takes A from the new value but keeps
  // the old 2 in bits 27-24, the middle 0x3456 is not selected, and the bottom becomes 0xDD.
  g_cpu.spsr_bank[3] = 0x12345678u;
  runtime_msr_spsr(0xAABBCCDDu, 0x9);  // f and c fields
  EXPECT_EQ(g_cpu.spsr_bank[3], 0xA23456DDu);  // bits 27-24 are not kept
}

TEST(CpuState, MsrKeepsOnlyTheBitsTheCpuHas) {
  // N, Z, C, V, I, F, T and the mode; bits 27-8 read as zero for every field mask.
  const struct {
    uint32_t value, fields, cpsr, spsr;
  } cases[] = {{0x0000FF00u, 0x2, 0x1Fu, 0u},
               {0x00FF0000u, 0x4, 0x1Fu, 0u},
               {0x0F000000u, 0x8, 0x1Fu, 0u},
               {0xFFFFFFFFu, 0x6, 0x1Fu, 0u},
               {0xFFFFFF1Fu, 0xF, 0xF000001Fu, 0xF000001Fu},
               {0x5A000000u, 0x8, 0x5000001Fu, 0x50000000u}};
  // CPSR is written from SYS, which may change all its fields, and SPSR from SVC, because SYS has
  // none. CPSR starts at 0x1F and SPSR at 0, hence the different results in the first rows.
  for (const auto& c : cases) {
    reset(CPU_MODE_SYS);
    runtime_msr_cpsr(c.value, c.fields);
    EXPECT_EQ(g_cpu.cpsr, c.cpsr) << std::hex << c.value << " fields " << c.fields;
    reset(CPU_MODE_SVC);
    runtime_msr_spsr(c.value, c.fields);
    EXPECT_EQ(g_cpu.spsr_bank[3], c.spsr) << std::hex << c.value << " fields " << c.fields;
  }
}

TEST(CpuState, RestoreCpsrFromSpsrSwitchesBanks) {
  reset(CPU_MODE_IRQ | CPSR_I_BIT);
  g_cpu.spsr_bank[2] = CPU_MODE_USR | CPSR_T_BIT;
  g_cpu.R[13] = 0x3007FA0u;
  g_cpu.r13_bank[0] = 0x3007F00u;
  // The SPSR must be read from the IRQ slot before the mode changes. The switch then stores the
  // live R13 in slot 2 and loads the user's from slot 0.
  runtime_restore_cpsr_from_spsr();
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_USR | CPSR_T_BIT});
  EXPECT_EQ(g_cpu.R[13], 0x3007F00u);
  EXPECT_EQ(g_cpu.r13_bank[2], 0x3007FA0u);
  // Slot 0 of the SPSR bank is zero here, so a restore that did not check for USR would clear cpsr
  // and fail the next line.
  runtime_restore_cpsr_from_spsr();  // USR: no effect
  EXPECT_EQ(g_cpu.cpsr, uint32_t{CPU_MODE_USR | CPSR_T_BIT});
}

TEST(CpuState, ConditionTable) {
  // Built from the definitions rather than typed bit patterns.
  for (uint32_t f = 0; f < 16; ++f) {
    reset((f << 28) | CPU_MODE_SYS);
    // f holds N, Z, C, V from bit 3 down to bit 0, and want lists the results in the order of the
    // ARM condition codes. With f = 9, N equals V, so condition 10 passes and 11 fails.
    const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
    const bool want[16] = {z,  !z, c,       !c,     n,          !n,         v,    !v,
                           c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v, true, false};
    for (uint32_t cond = 0; cond < 16; ++cond) {
      EXPECT_EQ(arm_cond_passes(cond), want[cond] ? 1u : 0u) << "flags " << f << " cond " << cond;
    }
    // Only the low four bits of the condition count: 30 acts as 14, which passes with any flags.
    EXPECT_EQ(arm_cond_passes(16 + 14), 1u);
  }
}

TEST(CpuState, FlagSetters) {
  // Fills the bits below the flags with a mixed pattern, so that a setter that disturbs the mode
  // or control bits is caught.
  const uint32_t low = 0x0FFFFFFFu & 0x0ABCDEF3u;
  struct Case {
    const char* what;
    void (*apply)();
    uint32_t flags_before;
    uint32_t flags_after;  // N Z C V in bits 31-28
  };
  // The setters get the operands and the finished result. Carry after a subtraction means no
  // borrow: 1 - 2 borrows, so C, set beforehand, must end clear and only N remains (0x8).
  const Case cases[] = {
      {"sub 5-5", [] { arm_set_nzcv_sub(5, 5, 0); }, 0x0, 0x6},
      {"add ffffffff+1", [] { arm_set_nzcv_add(0xFFFFFFFFu, 1, 0); }, 0x0, 0x6},
      {"add overflow", [] { arm_set_nzcv_add(0x7FFFFFFFu, 1, 0x80000000u); }, 0x0, 0x9},
      {"sub borrow", [] { arm_set_nzcv_sub(1, 2, 0xFFFFFFFFu); }, 0x2, 0x8},
      {"sub overflow", [] { arm_set_nzcv_sub(0x80000000u, 1, 0x7FFFFFFFu); }, 0x0, 0x3},
      {"adc carry in", [] { arm_set_nzcv_adc(0xFFFFFFFFu, 0, 1, 0); }, 0x0, 0x6},
      {"sbc no carry", [] { arm_set_nzcv_sbc(5, 5, 0, 0xFFFFFFFFu); }, 0x0, 0x8},
      {"sbc carry", [] { arm_set_nzcv_sbc(5, 5, 1, 0); }, 0x0, 0x6},
      {"nz keeps cv", [] { arm_set_nz(0x80000000u); }, 0x3, 0xB},
      {"logic sets c keeps v", [] { arm_set_nzc_logic(0, 1); }, 0x1, 0x7},
      {"logic clears c", [] { arm_set_nzc_logic(1, 0); }, 0xF, 0x1},
  };
  for (const Case& c : cases) {
    reset((c.flags_before << 28) | low);
    c.apply();
    EXPECT_EQ(g_cpu.cpsr >> 28, c.flags_after) << c.what;
    EXPECT_EQ(g_cpu.cpsr & 0x0FFFFFFFu, low) << c.what;
  }
}

TEST(CpuState, RegisterShiftsWithCarry) {
  using Shift = uint32_t (*)(uint32_t, uint32_t, uint32_t);
  struct Case {
    const char* name;
    Shift fn;
    uint32_t value, amount;
    uint32_t result;
    int carry;  // -1: unchanged
  };
  // Amounts run past 31 as a register can hold them. LSL by 32 gives 0 with bit 0 as carry and LSL
  // by 33 gives 0 with carry 0, while ROR by 36 acts as ROR by 4: 0x10 becomes 1 and the carry is
  // bit 3, which is 0.
  const Case cases[] = {
      {"lsl 0", arm_shift_lsl_carry, 0x80000001u, 0, 0x80000001u, -1},
      {"lsl 1", arm_shift_lsl_carry, 0x80000001u, 1, 0x00000002u, 1},
      {"lsl 31", arm_shift_lsl_carry, 0x00000003u, 31, 0x80000000u, 1},
      {"lsl 32", arm_shift_lsl_carry, 0x00000001u, 32, 0, 1},
      {"lsl 33", arm_shift_lsl_carry, 0xFFFFFFFFu, 33, 0, 0},
      {"lsl 255", arm_shift_lsl_carry, 0xFFFFFFFFu, 255, 0, 0},
      {"lsr 1", arm_shift_lsr_carry, 0x00000003u, 1, 0x00000001u, 1},
      {"lsr 32", arm_shift_lsr_carry, 0x80000000u, 32, 0, 1},
      {"lsr 33", arm_shift_lsr_carry, 0x80000000u, 33, 0, 0},
      {"asr 4", arm_shift_asr_carry, 0x80000008u, 4, 0xF8000000u, 1},
      {"asr 31 pos", arm_shift_asr_carry, 0x40000000u, 31, 0, 1},
      {"asr 32 neg", arm_shift_asr_carry, 0x80000000u, 32, 0xFFFFFFFFu, 1},
      {"asr 200 pos", arm_shift_asr_carry, 0x7FFFFFFFu, 200, 0, 0},
      {"ror 4", arm_shift_ror_carry, 0x0000000Fu, 4, 0xF0000000u, 1},
      {"ror 32", arm_shift_ror_carry, 0x80000001u, 32, 0x80000001u, 1},
      {"ror 64 clear", arm_shift_ror_carry, 0x00000001u, 64, 0x00000001u, 0},
      {"ror 36", arm_shift_ror_carry, 0x00000010u, 36, 0x00000001u, 0},
  };
  for (const Case& c : cases) {
    // Trying both starting carries tells a flag left alone from one that happened to be set to the
    // same value.
    for (uint32_t start_c : {0u, 1u}) {
      reset(start_c ? CPSR_C_BIT : 0u);
      EXPECT_EQ(c.fn(c.value, c.amount, 1), c.result) << c.name;
      const uint32_t want_c = c.carry < 0 ? start_c : static_cast<uint32_t>(c.carry);
      EXPECT_EQ((g_cpu.cpsr >> 29) & 1u, want_c) << c.name;
      reset(start_c ? CPSR_C_BIT : 0u);
      c.fn(c.value, c.amount, 0);
      EXPECT_EQ((g_cpu.cpsr >> 29) & 1u, start_c) << c.name << " without set_carry";
    }
  }
}

}  // namespace
