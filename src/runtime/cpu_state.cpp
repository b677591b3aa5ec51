/*
 * Holds the guest CPU registers in one global, g_cpu, and carries out the mode switches, status
 * register transfers, condition tests, flag updates and carry-producing shifts that work on it. R
 * contains the registers of the running mode, while copies for other modes wait in the bank
 * arrays, so a mode change stores the outgoing set before it loads the incoming one. The
 * arithmetic flag helpers receive operands together with a result already computed by the caller
 * and write only cpsr. The shift helpers return their result and can also update C, which a
 * following flag helper may overwrite.
 */
#include "runtime/cpu_state.h"

#include "machine/state_registry.h"
#include "runtime/runtime_poll.h"

namespace {

constexpr uint32_t kFlagsMask = 0xF0000000u;
// The ARM7TDMI's PSRs hold N, Z, C, V, I, F, T and the mode; bits 27-8 read as zero.
constexpr uint32_t kPsrImplemented = 0xF00000FFu;

inline uint32_t mode_of(uint32_t cpsr) { return cpsr & CPSR_MODE_MASK; }
inline bool is_user_or_system(uint32_t cpsr) {
  const uint32_t m = mode_of(cpsr);
  return m == CPU_MODE_USR || m == CPU_MODE_SYS;
}

// Each low bit of fields selects one byte of the PSR. For example, fields 9 gives 0xF00000FF; bits
// 1 and 2 select nothing, since their bytes are unimplemented.
inline uint32_t field_mask(uint32_t fields) {
  uint32_t mask = 0;
  if (fields & 1u) mask |= 0x000000FFu;
  if (fields & 2u) mask |= 0x0000FF00u;
  if (fields & 4u) mask |= 0x00FF0000u;
  if (fields & 8u) mask |= 0xFF000000u;
  return mask & kPsrImplemented;
}

inline void set_nz(uint32_t& cpsr, uint32_t result) {
  cpsr &= ~(CPSR_N_BIT | CPSR_Z_BIT);
  cpsr |= result & CPSR_N_BIT;
  if (result == 0) cpsr |= CPSR_Z_BIT;
}

inline void put_flag(uint32_t& cpsr, uint32_t bit, bool on) {
  if (on) {
    cpsr |= bit;
  } else {
    cpsr &= ~bit;
  }
}

inline void set_carry(uint32_t set, bool carry) {
  if (set) put_flag(g_cpu.cpsr, CPSR_C_BIT, carry);
}

}  // namespace

extern "C" {

CpuState g_cpu;
TESSEL_STATE(g_cpu);

void runtime_store_banked_registers(uint32_t slot, uint32_t cpsr_left) {
  g_cpu.r13_bank[slot] = g_cpu.R[13];
  g_cpu.r14_bank[slot] = g_cpu.R[14];
  // FIQ alone has its own r8 to r12; every other mode shares the usr set.
  uint32_t* set = mode_of(cpsr_left) == CPU_MODE_FIQ ? g_cpu.r8_r12_fiq : g_cpu.r8_r12_usr;
  for (int i = 0; i < 5; ++i) set[i] = g_cpu.R[8 + i];
}

void runtime_load_banked_registers(uint32_t slot, uint32_t cpsr_entered) {
  g_cpu.R[13] = g_cpu.r13_bank[slot];
  g_cpu.R[14] = g_cpu.r14_bank[slot];
  const uint32_t* set =
      mode_of(cpsr_entered) == CPU_MODE_FIQ ? g_cpu.r8_r12_fiq : g_cpu.r8_r12_usr;
  for (int i = 0; i < 5; ++i) g_cpu.R[8 + i] = set[i];
}

// If both modes use the same slot and r8 to r12 set, the store and load put the same values back.
void runtime_switch_mode(uint32_t old_cpsr, uint32_t new_cpsr) {
  runtime_store_banked_registers(runtime_bank_slot(old_cpsr), old_cpsr);
  g_cpu.cpsr = new_cpsr;
  runtime_load_banked_registers(runtime_bank_slot(new_cpsr), new_cpsr);
  tessel::detail::note_mode_entered(new_cpsr);
}

uint32_t runtime_mrs_cpsr(void) { return g_cpu.cpsr; }

uint32_t runtime_mrs_spsr(void) { return g_cpu.spsr_bank[runtime_bank_slot(g_cpu.cpsr)]; }

void runtime_msr_cpsr(uint32_t value, uint32_t fields) {
  const uint32_t old = g_cpu.cpsr;
  uint32_t mask = field_mask(fields);
  // User mode may change only the flags, so its writes to the mode and interrupt bits are dropped.
  if (mode_of(old) == CPU_MODE_USR) mask &= 0xFF000000u;
  const uint32_t next = (value & mask) | (old & ~mask);
  g_cpu.cpsr = next;
  if (runtime_bank_slot(old) != runtime_bank_slot(next)) runtime_switch_mode(old, next);
}

void runtime_msr_spsr(uint32_t value, uint32_t fields) {
  if (is_user_or_system(g_cpu.cpsr)) return;
  const uint32_t slot = runtime_bank_slot(g_cpu.cpsr);
  if (slot == 0) return;  // invalid modes have no SPSR of their own
  const uint32_t mask = field_mask(fields);
  g_cpu.spsr_bank[slot] = (value & mask) | (g_cpu.spsr_bank[slot] & ~mask);
}

void runtime_restore_cpsr_from_spsr(void) {
  const uint32_t old = g_cpu.cpsr;
  if (is_user_or_system(old)) return;
  // The SPSR is read as an argument, before the switch replaces the mode that selects its slot.
  runtime_switch_mode(old, g_cpu.spsr_bank[runtime_bank_slot(old)]);
}

uint32_t runtime_read_user_reg(uint32_t n) {
  const uint32_t i = n & 15u;
  // Outside User and System, R holds the running mode's own r13 and r14, so the user copies are in
  // slot 0.
  if ((i == 13 || i == 14) && !is_user_or_system(g_cpu.cpsr)) {
    return i == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0];
  }
  if (i >= 8 && i <= 12 && mode_of(g_cpu.cpsr) == CPU_MODE_FIQ) return g_cpu.r8_r12_usr[i - 8];
  return g_cpu.R[i];
}

void runtime_write_user_reg(uint32_t n, uint32_t value) {
  const uint32_t i = n & 15u;
  if ((i == 13 || i == 14) && !is_user_or_system(g_cpu.cpsr)) {
    (i == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0]) = value;
    return;
  }
  if (i >= 8 && i <= 12 && mode_of(g_cpu.cpsr) == CPU_MODE_FIQ) {
    g_cpu.r8_r12_usr[i - 8] = value;
    return;
  }
  g_cpu.R[i] = value;
}

uint32_t runtime_current_pc(void) { return g_cpu.R[15]; }

// Uses only the low four bits of cond; 14 always passes and 15 never does.
uint32_t arm_cond_passes(uint32_t cond) {
  const uint32_t c = g_cpu.cpsr;
  const bool n = (c & CPSR_N_BIT) != 0;
  const bool z = (c & CPSR_Z_BIT) != 0;
  const bool cf = (c & CPSR_C_BIT) != 0;
  const bool v = (c & CPSR_V_BIT) != 0;
  switch (cond & 15u) {
    case 0: return z;
    case 1: return !z;
    case 2: return cf;
    case 3: return !cf;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return cf && !z;
    case 9: return !cf || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return 1;
    default: return 0;
  }
}

void arm_set_nz(uint32_t result) { set_nz(g_cpu.cpsr, result); }

// V keeps its old value here, unlike in the arithmetic helpers.
void arm_set_nzc_logic(uint32_t result, uint32_t carry) {
  uint32_t c = g_cpu.cpsr;
  set_nz(c, result);
  put_flag(c, CPSR_C_BIT, carry != 0);
  g_cpu.cpsr = c;
}

void arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result) {
  uint32_t c = g_cpu.cpsr & ~kFlagsMask;
  set_nz(c, result);
  // A wrapped sum is smaller than either operand: 0xFFFFFFFF + 1 gives 0, so C is set.
  put_flag(c, CPSR_C_BIT, result < a);
  // Overflow needs operands of equal sign and a result of the other: 0x7FFFFFFF + 1 gives
  // 0x80000000.
  put_flag(c, CPSR_V_BIT, (((a ^ result) & ~(a ^ b)) >> 31) != 0);
  g_cpu.cpsr = c;
}

void arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  uint32_t c = g_cpu.cpsr & ~kFlagsMask;
  set_nz(c, result);
  // Comparing result with a would miss a carry here: 1 + 0xFFFFFFFF + 1 wraps to 1, which is not
  // below a.
  const uint64_t sum = uint64_t{a} + uint64_t{b} + uint64_t{carry_in};
  put_flag(c, CPSR_C_BIT, sum > 0xFFFFFFFFull);
  put_flag(c, CPSR_V_BIT, (((a ^ result) & ~(a ^ b)) >> 31) != 0);
  g_cpu.cpsr = c;
}

void arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result) {
  uint32_t c = g_cpu.cpsr & ~kFlagsMask;
  set_nz(c, result);
  // C means no borrow, so equal operands set it.
  put_flag(c, CPSR_C_BIT, a >= b);
  put_flag(c, CPSR_V_BIT, (((a ^ result) & (a ^ b)) >> 31) != 0);
  g_cpu.cpsr = c;
}

void arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  uint32_t c = g_cpu.cpsr & ~kFlagsMask;
  set_nz(c, result);
  // A clear carry_in subtracts one more: 5 - 5 becomes 5 + 0xFFFFFFFA = 0xFFFFFFFF, leaving C
  // clear for the borrow.
  const uint64_t sum = uint64_t{a} + uint64_t{~b} + uint64_t{carry_in};
  put_flag(c, CPSR_C_BIT, sum > 0xFFFFFFFFull);
  put_flag(c, CPSR_V_BIT, (((a ^ result) & (a ^ b)) >> 31) != 0);
  g_cpu.cpsr = c;
}

uint32_t arm_shift_lsl_carry(uint32_t value, uint32_t amount, uint32_t set) {
  // A zero amount leaves C alone and also keeps the shift by 32 - amount below the word width,
  // where C++ defines it.
  if (amount == 0) return value;
  if (amount < 32) {
    set_carry(set, ((value >> (32 - amount)) & 1u) != 0);
    return value << amount;
  }
  // At exactly 32 the last bit shifted out is bit 0; beyond that only zeros leave.
  set_carry(set, amount == 32 && (value & 1u) != 0);
  return 0;
}

// The amount is the actual count, so an immediate encoding in which zero means 32 must arrive as
// 32.
uint32_t arm_shift_lsr_carry(uint32_t value, uint32_t amount, uint32_t set) {
  if (amount == 0) return value;
  if (amount < 32) {
    set_carry(set, ((value >> (amount - 1)) & 1u) != 0);
    return value >> amount;
  }
  set_carry(set, amount == 32 && (value >> 31) != 0);
  return 0;
}

uint32_t arm_shift_asr_carry(uint32_t value, uint32_t amount, uint32_t set) {
  if (amount == 0) return value;
  const bool negative = (value >> 31) != 0;
  if (amount < 32) {
    set_carry(set, ((value >> (amount - 1)) & 1u) != 0);
    const uint32_t shifted = value >> amount;
    // Fills the vacated top bits with the sign: for amount 4 the added mask is 0xF0000000.
    return negative ? shifted | ~(0xFFFFFFFFu >> amount) : shifted;
  }
  set_carry(set, negative);
  return negative ? 0xFFFFFFFFu : 0u;
}

uint32_t arm_shift_ror_carry(uint32_t value, uint32_t amount, uint32_t set) {
  if (amount == 0) return value;
  const uint32_t r = amount & 31u;
  // A nonzero multiple of 32 returns the value unchanged but still copies its bit 31 to C.
  const uint32_t result = r == 0 ? value : (value >> r) | (value << (32 - r));
  set_carry(set, (result >> 31) != 0);
  return result;
}

}  // extern "C"
