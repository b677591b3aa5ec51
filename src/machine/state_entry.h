/* One entry of the state registry (machine/state_registry.h) as C code writes it:
   generated units enter the caches they keep per site. Compiles as C and as C++. */
#ifndef TESSEL_MACHINE_STATE_ENTRY_H
#define TESSEL_MACHINE_STATE_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The layout of tessel::StateEntry: 64 bytes, 64-aligned, so that the entries of every
   object lie end to end in the section. */
typedef struct __attribute__((aligned(64))) TesselStateEntry {
  const char* name;
  void* data;
  size_t size;
  uint8_t pointers; /* plain data whose 8-byte words may hold pointers */
  const void* ops;  /* null: plain data, started from its bytes at load */
} TesselStateEntry;

#ifdef __cplusplus
}
#endif

#define TESSEL_STATE_C_CAT2(a, b) a##b
#define TESSEL_STATE_C_CAT(a, b) TESSEL_STATE_C_CAT2(a, b)
/* Plain data with static storage, entered where it is defined. */
#define TESSEL_STATE_C(var, has_pointers)                                                     \
  static const TesselStateEntry TESSEL_STATE_C_CAT(tessel_state_c_, __COUNTER__)            \
      __attribute__((used, section("tessel_state"))) = {#var, (void*)&(var), sizeof(var), \
                                                       (has_pointers), 0}

#endif
