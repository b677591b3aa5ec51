/* Forced in front of lock-step builds of generated units: the calls through which
   an instruction touches the bus and time go to the recorders of lockstep.h. */
#ifndef TESSEL_TESTS_CODEGEN_LOCKSTEP_SHIM_H
#define TESSEL_TESTS_CODEGEN_LOCKSTEP_SHIM_H
#define bus_read_u8 lockstep_bus_read_u8
#define bus_read_u16 lockstep_bus_read_u16
#define bus_read_u32 lockstep_bus_read_u32
#define bus_write_u8 lockstep_bus_write_u8
#define bus_write_u16 lockstep_bus_write_u16
#define bus_write_u32 lockstep_bus_write_u32
#define runtime_tick lockstep_tick
#define runtime_insn_fp lockstep_insn_fp
#define runtime_should_yield lockstep_should_yield
/* Fast runs report their first instruction and their summed cycles. */
#define TESSEL_TRACE_AT_RUNS 1
#endif
