// Hand-written functions in the generated-function contract (compiled as C)
// and their sorted dispatch tables.
#pragma once

#include "runtime/generated.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every executed instruction slot appends its PC here.
extern uint32_t g_contract_log[256];
extern uint32_t g_contract_log_count;
void contract_log_reset(void);

// BIOS table: the IRQ vector 0x18 (acknowledges IF, SUBS PC, LR, #4) and the
// SWI vector 0x08 (MOVS PC, LR).
extern const NativeDispatchEntry g_contract_bios_table[];
extern const uint32_t g_contract_bios_count;
// BIOS table whose IRQ vector never returns (branch to itself).
extern const NativeDispatchEntry g_contract_stuck_bios_table[];
extern const uint32_t g_contract_stuck_bios_count;
// BIOS table whose IRQ vector acknowledges IF, halts the CPU and then returns.
extern const NativeDispatchEntry g_contract_halt_bios_table[];
extern const uint32_t g_contract_halt_bios_count;

// Cartridge table: tfunc_08000100 (Thumb, 3 slots: R0 += 1 each, then BX LR)
// and afunc_08000100 (ARM, 2 slots: R1 += 1, then BX LR) at the same PC,
// afunc_08000200 (ARM loop: LDR R2,[R3]; CMP R2,#0; BEQ 0x08000200 with an
// idle back-edge; BX LR), tfunc_08000300 (B to 0x08000100 as a direct tail
// call), tfunc_08000310 (SWI 0x0B), tfunc_08000400 (BX R2) and afunc_08000410
// (MOV PC, R2), the last two through the dispatch site cache.
extern const NativeDispatchEntry g_contract_cart_table[];
extern const uint32_t g_contract_cart_count;

// Number of times an entry hook saw each function's entry.
extern uint32_t g_contract_entry_hook_calls;
void contract_entry_hook(uint32_t entry_pc);

// Native-RAM window: Thumb "ADD R0, #1 ; ADD R0, #1 ; BX LR" (6 bytes) and an
// ARM window "ADD R0, R0, #imm (live) ; BX LR" (8 bytes).
extern const uint8_t g_contract_thumb_window[6];
extern const uint8_t g_contract_arm_window[8];
extern const NativeRamFunction g_contract_ram_functions[];
extern const uint32_t g_contract_ram_function_count;
extern const NativeRamKey g_contract_ram_keys[];
extern const uint32_t g_contract_ram_key_count;

#ifdef __cplusplus
}
#endif
