/* The guest return addresses of the guest calls whose host frames are alive,
   as generated code reads them on its inline call and return paths. Plain C
   layout; compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_CALL_RETURN_STACK_H
#define TESSEL_RUNTIME_CALL_RETURN_STACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNTIME_CALL_STACK_CAPACITY 1024u

typedef struct RuntimeCallStack {
  uint32_t entries[RUNTIME_CALL_STACK_CAPACITY];
  uint32_t count;
  uint32_t floor;     /* entries below it belong to an interrupted level */
  uint32_t low_water; /* entries below it have no live host frame */
} RuntimeCallStack;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
