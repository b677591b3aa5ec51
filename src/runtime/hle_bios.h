// High-level BIOS: host implementations of the common BIOS calls, and the
// synthetic boot state used when the BIOS boot sequence is skipped.
#ifndef TESSEL_RUNTIME_HLE_BIOS_H
#define TESSEL_RUNTIME_HLE_BIOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNTIME_BIOS_BACKEND_LLE 0u
#define RUNTIME_BIOS_BACKEND_HLE 1u

// 0 = recompiled BIOS only, 1 = high-level calls with the recompiled BIOS as fallback.
extern uint32_t g_runtime_bios_backend;

// Installs runtime_hle_swi as the SWI hook for backend 1, removes the hook otherwise.
void runtime_set_bios_backend(uint32_t backend);
uint32_t runtime_bios_backend(void);
const char* runtime_bios_backend_name(uint32_t backend);

// Performs BIOS call `number` on the host and charges its cost with runtime_tick.
// Returns 1 when handled, 0 when the call must run in the recompiled BIOS.
int runtime_hle_swi(uint32_t number);

// The state the BIOS leaves after booting, with R15 = entry: the CPU registers,
// the guest IRQ handler pointer at 0x03007FFC cleared, and the I/O registers the
// boot sets (1:1 BG2/BG3 matrices, DISPCNT, SOUNDCNT_H, RCNT). Needs the bus attached
// for the memory and I/O writes.
void runtime_boot_skip_bios(uint32_t entry);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TESSEL_RUNTIME_HLE_BIOS_H
