// Runtime event ring, instruction fingerprint ring and their file writers.
// C-compatible: generated units include this header (or mirror its declarations).
#ifndef TESSEL_RUNTIME_RUNTIME_TRACE_H
#define TESSEL_RUNTIME_RUNTIME_TRACE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Event kinds of the trace ring.
#define RUNTIME_TRACE_DISPATCH 1u
#define RUNTIME_TRACE_EXCHANGE 2u
#define RUNTIME_TRACE_SWI 3u
#ifndef RUNTIME_TRACE_MEM_WRITE
#define RUNTIME_TRACE_MEM_WRITE 4u
#endif
#ifndef RUNTIME_TRACE_BRANCH
#define RUNTIME_TRACE_BRANCH 5u
#endif
#define RUNTIME_TRACE_IRQ 6u
#define RUNTIME_TRACE_CALL 7u
#define RUNTIME_TRACE_MEM_READ 8u
#define RUNTIME_TRACE_CODE_MISMATCH 9u

#define RUNTIME_TRACE_RING_SIZE 4096u
#define RUNTIME_INSN_FP_RING_SIZE 8388608u

typedef struct RuntimeTraceEntry {
  uint32_t seq;  // 1-based event number
  uint64_t cycles;
  uint32_t kind;
  uint32_t pc;
  uint32_t cpsr;
  uint32_t a;
  uint32_t v;
  uint32_t aux;
  uint32_t r0, r1, r2, r3, r4, r5;
  uint32_t r12;
  uint32_t sp;
  uint32_t lr;
} RuntimeTraceEntry;

typedef struct InsnFingerprint {
  uint64_t cycles;
  uint32_t pc;
  uint32_t cpsr;
  uint32_t r[16];
} InsnFingerprint;

// Read by generated code through runtime_trace_enabled(); set before main from the
// environment and again by runtime_trace_reset.
extern int g_runtime_trace_enabled;
// Nonzero: generated code calls runtime_insn_fp before every instruction.
extern int g_runtime_insn_trace;

#ifndef TESSEL_RUNTIME_TRACE_ENABLED_DEFINED
#define TESSEL_RUNTIME_TRACE_ENABLED_DEFINED 1
static inline int runtime_trace_enabled(void) { return g_runtime_trace_enabled != 0; }
#endif

// Appends an event (no-op while tracing is off) and applies the abort switches.
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux);
// Prints the newest min(n, count) events to stderr, oldest first.
void runtime_trace_dump(uint32_t n);
// Copies the newest min(n, count) events, oldest first; 0 while tracing is off.
uint32_t runtime_trace_copy_recent(RuntimeTraceEntry* out, uint32_t n);
bool runtime_trace_env_enabled(void);
// Empties the trace and fingerprint rings, zeroes guest time and re-reads the switches.
void runtime_trace_reset(void);
const char* runtime_trace_kind_name(uint32_t kind);

void runtime_insn_fp(void);
uint32_t runtime_insn_fp_count(void);
uint32_t runtime_insn_fp_cycles_at(uint32_t pc, uint32_t n, uint64_t* out);
void runtime_insn_fp_clear(void);
// GFP1 dump: "GFP1", record size 80, u64 count, records oldest first. Returns records written.
uint32_t runtime_insn_fp_save(const char* path);
// Receives the bytes of a dump in order; false stops it.
typedef bool (*RuntimeByteSink)(void* context, const void* data, size_t size);
// The GFP1 dump handed to sink, for a file the caller already holds open. Returns records
// written: 0 with no ring or no record, or when sink refused a part.
uint32_t runtime_insn_fp_save_to(RuntimeByteSink sink, void* context);
uint32_t runtime_insn_fp_write_csv(const char* path, uint32_t max);

uint32_t runtime_irq_log_write_csv(const char* path);
uint32_t runtime_swi_log_write_csv(const char* path);

// Fatal report for an instruction the generator could not lower.
#ifdef __cplusplus
[[noreturn]]
#else
_Noreturn
#endif
void runtime_unimplemented_op(const char* name, uint32_t pc);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TESSEL_RUNTIME_RUNTIME_TRACE_H
