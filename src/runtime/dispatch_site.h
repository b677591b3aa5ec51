/* The cache of one computed-jump site in generated code (TESSEL_TAIL_DISPATCH
   and TESSEL_TAIL_DISPATCH_WITH_EXCHANGE): the cartridge-table entry its last
   target found. Plain C layout; compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_DISPATCH_SITE_H
#define TESSEL_RUNTIME_DISPATCH_SITE_H

#include <stdint.h>

#include "runtime/native_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero: empty. Filled by runtime_dispatch_site* when the lookup found the
   target in the cartridge table; stands for the lookup while the table and
   its count are the ones it came from and nothing else would have a say. */
typedef struct RuntimeDispatchSite {
  uint32_t key;    /* target PC | Thumb */
  uint32_t resume; /* what the lookup left in g_runtime_resume_pc */
  NativeHostFn fn;
  const NativeDispatchEntry* table;
  uint32_t count;
} RuntimeDispatchSite;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
