/*
 * Gathers a snapshot of the stuck guest through g_cpu and the attached bus, then reports it twice,
 * to stderr and to a log file. Two CSV files follow: the instruction records and the recent
 * entries of the trace ring. The texts are built before any output, so both reports show the same
 * values. Without a bus nothing is written.
 */
#include "runtime/hang_dump.h"

#include <cstdio>
#include <string>
#include <vector>

#include "armv4t/bus.h"
#include "machine/gba_bus.h"
#include "machine/mp2k_driver.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"
#include "runtime/runtime_trace.h"

namespace {

// snprintf returns the length it wanted, not what it stored, so len can pass the buffer's end on
// truncation. The loop then stops and the clamp leaves the terminating zero out of the string.
// Sixteen registers need 230 characters here.
std::string register_text() {
  char buf[512];
  size_t len = 0;
  for (int i = 0; i < 16 && len < sizeof buf; ++i) {
    const int n = std::snprintf(buf + len, sizeof buf - len, "r%d=0x%08X ", i, g_cpu.R[i]);
    if (n < 0) break;
    len += static_cast<size_t>(n);
  }
  if (len >= sizeof buf) len = sizeof buf - 1;
  return std::string(buf, len);
}

// The object R0 points at, read with the bus's own accessors (no device catch-up).
std::string object_text(gba::GbaBus& bus) {
  const uint32_t r0 = g_cpu.R[0];
  char buf[96];
  std::snprintf(buf, sizeof buf, "obj@r0=0x%08X  *(r0+0x5c)=0x%08X  obj[0x00..0x60]:", r0,
                bus.read_u32(r0 + 0x5Cu));
  std::string text = buf;
  // The text length ends this loop before the offset does: the heading takes 58 characters and
  // each word 9, so it stops after 22 words at 256 characters, the last from offset 0x54.
  for (uint32_t off = 0; text.size() < 252 && off < 0x60; off += 4) {
    std::snprintf(buf, sizeof buf, " %08X", bus.read_u32(r0 + off));
    text += buf;
  }
  return text;
}

}  // namespace

extern "C" void runtime_hang_dump(const char* reason) {
  gba::GbaBus* bus = g_runtime_bus;
  if (bus == nullptr) return;
  if (reason == nullptr) reason = "";
  std::string m4a;
  gba::mp2k_sound_info_json(*bus, m4a);
  const std::string regs = register_text();
  const std::string obj = object_text(*bus);
  // Copied into unsigned long long so that the arguments match %llu whatever type the counters
  // have.
  const unsigned long long cycles = g_runtime_cycles;
  const unsigned long long vblanks = g_runtime_vblank_count;

  std::fprintf(stderr,
               "\n[hang-watchdog] %s\n  pc=0x%08X cpsr=0x%08X cycles=%llu vblank_starts=%llu\n  %s\n"
               "  %s\n  m4a=%s\n",
               reason, g_cpu.R[15], g_cpu.cpsr, cycles, vblanks, regs.c_str(), obj.c_str(),
               m4a.c_str());

  // Mode "w" replaces the dump of an earlier hang. A file that cannot be opened is skipped and the
  // rest of the dump goes on.
  if (std::FILE* f = std::fopen("hang_dump.log", "w")) {
    std::fprintf(f,
                 "reason=%s\npc=0x%08X\ncpsr=0x%08X\ncycles=%llu\nvblank_starts=%llu\nregs=%s\n%s\n"
                 "m4a=%s\n",
                 reason, g_cpu.R[15], g_cpu.cpsr, cycles, vblanks, regs.c_str(), obj.c_str(),
                 m4a.c_str());
    std::fclose(f);
  }

  const uint32_t fp_rows = runtime_insn_fp_write_csv("hang_fp_tail.csv", 16384);
  std::fprintf(stderr,
               "[hang-watchdog] wrote hang_fp_tail.csv (%u records); arm TESSEL_INSN_TRACE=1 if 0.\n",
               fp_rows);

  // On the heap: a hang dump may run on a thread with little stack to spare.
  std::vector<RuntimeTraceEntry> trace(RUNTIME_TRACE_RING_SIZE);
  // Only the first n entries hold copied records; the rest of the vector stays zeroed and is not
  // written out.
  const uint32_t n = runtime_trace_copy_recent(trace.data(), RUNTIME_TRACE_RING_SIZE);
  if (std::FILE* f = std::fopen("hang_trace.csv", "w")) {
    std::fputs("seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr\n", f);
    for (uint32_t i = 0; i < n; ++i) {
      const RuntimeTraceEntry& e = trace[i];
      std::fprintf(f,
                   "%u,%llu,%u,0x%08X,0x%08X,0x%08X,0x%X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,"
                   "0x%08X,0x%08X,0x%08X\n",
                   e.seq, static_cast<unsigned long long>(e.cycles), e.kind, e.pc, e.a, e.v, e.aux,
                   e.r0, e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
    std::fclose(f);
    std::fprintf(stderr,
                 "[hang-watchdog] wrote hang_trace.csv (%u mem-write/branch records — frozen at spin "
                 "onset; find the corrupt-value writer here).\n",
                 n);
  }
  std::fflush(stderr);
}
