/* The attached bus's memory and access state, for the inline bus paths of
   generated code. Plain C layout; compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_BUS_VIEW_H
#define TESSEL_RUNTIME_BUS_VIEW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every pointer is null without a bus. */
typedef struct RuntimeBusView {
  uint8_t* ewram;             /* 256 KiB */
  uint8_t* iwram;             /* 32 KiB */
  const uint8_t* const* rom;  /* the cartridge image */
  const uint64_t* rom_size;   /* its length as the page mapper bounds it */
  const uint8_t* mapper_active; /* the page mapper remaps the first 8 KiB */
  uint8_t* bios_readable;     /* what every read leaves on the bus */
  uint32_t* access_pc;
  uint8_t* access_thumb;
} RuntimeBusView;

#ifdef __cplusplus
}
#endif

#endif
