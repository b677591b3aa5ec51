/* One entry of the state registry (machine/state_registry.h) as every library writes it:
   generated units enter the caches they keep per site, and any library enters what lives
   for the whole process beside its definition. Compiles as C and as C++. */
#ifndef TESSEL_BASE_STATE_ENTRY_H
#define TESSEL_BASE_STATE_ENTRY_H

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
  /* null: reset by every session; otherwise it lives for the process, and this says why */
  const char* lifetime;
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
                                                       (has_pointers), 0, 0}

#ifdef __cplusplus
/* State with static storage that no session resets: it lives for the whole process, for the
   reason given. Written after the definition, in the same scope (inside the function for a
   function's static; not in an inline function, whose entry the compiler could not place). */
#define TESSEL_PROCESS_LIFETIME(var, reason)                                                  \
  [[gnu::used, gnu::section("tessel_state")]] static constexpr TesselStateEntry              \
      TESSEL_STATE_C_CAT(tessel_state_entry_, __COUNTER__) {                                  \
    #var, const_cast<void*>(static_cast<const volatile void*>(&(var))), sizeof(var), 0, nullptr, \
        "" reason                                                                             \
  }
/* The same for thread-local state, which has no address the linker can write down. */
#define TESSEL_PROCESS_LIFETIME_THREAD(var, reason)                                     \
  [[gnu::used, gnu::section("tessel_state")]] static constexpr TesselStateEntry        \
      TESSEL_STATE_C_CAT(tessel_state_entry_, __COUNTER__) {                            \
    #var, nullptr, sizeof(var), 0, nullptr, "" reason                                   \
  }
/* The same for state of code built from sources kept elsewhere (the ImGui back-ends), entered
   by the library that builds them and named as nm -C prints the symbol, less parameter lists. */
#define TESSEL_PROCESS_LIFETIME_NAMED(symbol, reason)                            \
  [[gnu::used, gnu::section("tessel_state")]] static constexpr TesselStateEntry \
      TESSEL_STATE_C_CAT(tessel_state_entry_, __COUNTER__) {                     \
    "" symbol, nullptr, 0, 0, nullptr, "" reason                                 \
  }
#endif

#endif
