/* The emulated ARM7TDMI register state and its bank switching.
   Plain C layout: generated units and run-time overlays include this as C. */
#ifndef TESSEL_RUNTIME_CPU_STATE_H
#define TESSEL_RUNTIME_CPU_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 45 consecutive words; snapshots and the hook entry copy it as one block. */
typedef struct CpuState {
  uint32_t R[16];
  uint32_t cpsr;
  uint32_t r13_bank[6];
  uint32_t r14_bank[6];
  uint32_t spsr_bank[6];  /* slot 0 is what USR and SYS read */
  uint32_t r8_r12_usr[5]; /* non-FIQ R8-R12 while FIQ is live */
  uint32_t r8_r12_fiq[5]; /* FIQ R8-R12 while another mode is live */
} CpuState;

enum {
  CPU_MODE_USR = 0x10,
  CPU_MODE_FIQ = 0x11,
  CPU_MODE_IRQ = 0x12,
  CPU_MODE_SVC = 0x13,
  CPU_MODE_ABT = 0x17,
  CPU_MODE_UND = 0x1B,
  CPU_MODE_SYS = 0x1F
};

#define CPSR_MODE_MASK 0x1Fu
#define CPSR_I_BIT 0x00000080u
#define CPSR_F_BIT 0x00000040u
#define CPSR_T_BIT 0x00000020u
#define CPSR_V_BIT 0x10000000u
#define CPSR_C_BIT 0x20000000u
#define CPSR_Z_BIT 0x40000000u
#define CPSR_N_BIT 0x80000000u

extern CpuState g_cpu;

/* Bank slot of a mode value: USR/SYS and any invalid value share slot 0. */
static inline uint32_t runtime_bank_slot(uint32_t mode) {
  switch (mode & CPSR_MODE_MASK) {
    case CPU_MODE_FIQ: return 1u;
    case CPU_MODE_IRQ: return 2u;
    case CPU_MODE_SVC: return 3u;
    case CPU_MODE_ABT: return 4u;
    case CPU_MODE_UND: return 5u;
    default: return 0u;
  }
}

void runtime_store_banked_registers(uint32_t slot, uint32_t cpsr_left);
void runtime_load_banked_registers(uint32_t slot, uint32_t cpsr_entered);
/* Stores the old slot's registers (filed by old_cpsr), writes new_cpsr,
   loads the new slot's registers. */
void runtime_switch_mode(uint32_t old_cpsr, uint32_t new_cpsr);

uint32_t runtime_mrs_cpsr(void);
uint32_t runtime_mrs_spsr(void);
void runtime_msr_cpsr(uint32_t value, uint32_t fields);
void runtime_msr_spsr(uint32_t value, uint32_t fields);
void runtime_restore_cpsr_from_spsr(void);
uint32_t runtime_read_user_reg(uint32_t n);
void runtime_write_user_reg(uint32_t n, uint32_t value);
uint32_t runtime_current_pc(void);

uint32_t arm_cond_passes(uint32_t cond);
void arm_set_nz(uint32_t result);
void arm_set_nzc_logic(uint32_t result, uint32_t carry);
void arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t result);
void arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);
void arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result);
void arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result);

/* Register-specified shifts; with set_carry nonzero they write C only. */
uint32_t arm_shift_lsl_carry(uint32_t value, uint32_t amount, uint32_t set_carry);
uint32_t arm_shift_lsr_carry(uint32_t value, uint32_t amount, uint32_t set_carry);
uint32_t arm_shift_asr_carry(uint32_t value, uint32_t amount, uint32_t set_carry);
uint32_t arm_shift_ror_carry(uint32_t value, uint32_t amount, uint32_t set_carry);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(CpuState) == 180, "CpuState is 45 words");
#endif

#endif
