/* Formats of the generated guest-PC dispatch tables and native-RAM tables. */
#ifndef TESSEL_RUNTIME_NATIVE_TABLES_H
#define TESSEL_RUNTIME_NATIVE_TABLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*NativeHostFn)(void);

/* One instruction of a generated function; tables are sorted by
   (guest_pc, thumb) and bounded by a separate count constant. */
typedef struct NativeDispatchEntry {
  uint32_t guest_pc;
  uint8_t thumb;
  uint8_t resume; /* 1 = later instruction, entered through g_runtime_resume_pc */
  uint16_t reserved;
  NativeHostFn fn;
} NativeDispatchEntry;

/* One window of guest code (2-64 bytes) that the cartridge runs from RAM. */
typedef struct NativeRamFunction {
  const uint8_t* code;
  uint32_t length;
  uint32_t flags; /* 1 = Thumb */
  NativeHostFn ram_fn;
  NativeHostFn rom_fn;
  const uint8_t* mask; /* per-byte compare masks, or null for an exact match */
} NativeRamFunction;

/* ((instruction & key mask) << 1) | thumb, sorted by key, then window length
   descending, then function index, then offset. */
typedef struct NativeRamKey {
  uint64_t key;
  uint32_t function_index;
  uint32_t offset;
} NativeRamKey;

/* Provided by the generated builds (BIOS unit and cartridge units). */
extern const NativeDispatchEntry g_bios_dispatch_table[];
extern const uint32_t g_bios_dispatch_count;
extern const NativeDispatchEntry g_cart_dispatch_table[];
extern const uint32_t g_cart_dispatch_count;
extern const NativeRamFunction g_native_ram_functions[];
extern const uint32_t g_native_ram_function_count;
extern const NativeRamKey g_native_ram_keys[];
extern const uint32_t g_native_ram_key_count;

/* Stores the tables (not copied: they must live for the process) and clears
   the native-RAM lookup cache. */
void runtime_register_native_ram_functions(const NativeRamFunction* functions,
                                           uint32_t function_count,
                                           const NativeRamKey* keys, uint32_t key_count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
