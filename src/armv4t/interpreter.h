// Reference interpreter: executes one decoded instruction on its own register
// file through an abstract guest bus.
#pragma once

#include <cstdint>

#include "armv4t/bus.h"
#include "armv4t/decoded_insn.h"

namespace armv4t {

enum class ExecStatus : uint8_t {
  Next = 0,            // executed or skipped; R15 advanced by 2 or 4
  Branched = 1,        // R15 written
  ModeChanged = 2,     // CPSR restored from an SPSR; R15 written
  Swi = 3,             // nothing changed; R15 still at the SWI
  Undefined = 4,       // undefined record; nothing changed
  NotImplemented = 5,  // op outside 1-43, or Blx; nothing changed
};

// Bits of Cpu::flags.
enum CpuFlag : uint8_t {
  kFlagN = 1u << 0,
  kFlagZ = 1u << 1,
  kFlagC = 1u << 2,
  kFlagV = 1u << 3,
  kFlagI = 1u << 4,
  kFlagF = 1u << 5,
  kFlagT = 1u << 6,
};

// Mode numbers.
inline constexpr uint8_t kModeUser = 0x10;
inline constexpr uint8_t kModeFiq = 0x11;
inline constexpr uint8_t kModeIrq = 0x12;
inline constexpr uint8_t kModeSupervisor = 0x13;
inline constexpr uint8_t kModeAbort = 0x17;
inline constexpr uint8_t kModeUndefined = 0x1B;
inline constexpr uint8_t kModeSystem = 0x1F;

// Bank index of a mode: FIQ 1, IRQ 2, SVC 3, ABT 4, UND 5, anything else 0.
constexpr unsigned bank_index(uint8_t mode) {
  switch (mode & 0x1F) {
    case kModeFiq: return 1;
    case kModeIrq: return 2;
    case kModeSupervisor: return 3;
    case kModeAbort: return 4;
    case kModeUndefined: return 5;
    default: return 0;
  }
}

struct ShiftResult {
  uint32_t value;
  bool carry;
};

// Barrel shifter. shift is a ShiftType; amount is the full shift count.
// immediate_zero makes LSR/ASR by 0 act as 32 (the immediate encoding).
ShiftResult barrel_shift(uint32_t value, uint8_t shift, uint32_t amount, bool immediate_zero, bool carry_in);

// The interpreter's register file. The active mode's R13/R14 (and R8-R12)
// live in r; the banks hold the others. Plain data: callers copy it from and
// back to the runtime's CPU record around each call.
struct Cpu {
  uint32_t r[16];
  uint8_t flags;  // CpuFlag bits
  uint8_t mode;   // low 5 bits
  uint32_t r13_bank[6];
  uint32_t r14_bank[6];
  uint32_t spsr_bank[6];
  uint32_t r8_r12_usr[5];  // non-FIQ R8-R12 while FIQ is current
  uint32_t r8_r12_fiq[5];  // FIQ R8-R12 while another mode is current
  bool thumb;              // equal to flags bit T

  // Executes insn, which must be the instruction at r[15]. cycles, when
  // given, receives the instruction's cycle count; without it the code-fetch
  // wait queries are skipped (data-access timing queries are still made).
  ExecStatus execute(Bus& bus, const DecodedInsn& insn, uint32_t* cycles = nullptr);

  // Value and shifter carry of insn.operand2 (R15 reads as for the record).
  ShiftResult operand2(const DecodedInsn& insn) const;

  // Exception return: CPSR = SPSR of the current bank (nothing in user and
  // system mode), with the register banks switched.
  void restore_cpsr();
  // restore_cpsr, then R15 = pc with no bits cleared.
  void restore_cpsr_and_branch(uint32_t pc);
  // Moves R8-R12 between r and the FIQ / non-FIQ sets for a mode change.
  void swap_fiq_registers(uint8_t old_mode, uint8_t new_mode);

  // Packed CPSR: N<<31 | Z<<30 | C<<29 | V<<28 | I<<7 | F<<6 | T<<5 | mode.
  uint32_t cpsr() const;
  bool privileged() const {
    uint8_t m = mode & 0x1F;
    return m != kModeUser && m != kModeSystem;
  }
};

}  // namespace armv4t
