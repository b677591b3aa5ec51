// Diagnostic dump written when the hang watchdog fires.
#pragma once

extern "C" {

// With a bus attached: prints the CPU state, the object at R0 and the guest sound
// driver state to stderr, and writes "hang_dump.log", "hang_fp_tail.csv" and
// "hang_trace.csv" in the working directory.
void runtime_hang_dump(const char* reason);

}  // extern "C"
