// Instruction fingerprint ring and the fingerprint, IRQ and SWI log writers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/byte_codec.h"
#include "runtime/runtime.h"
#include "machine/state_registry.h"
#include "runtime/runtime_abi.h"
#include "runtime/runtime_trace.h"

namespace {

// Records the CPU state at traced instruction starts in a ring and writes the ring, and the IRQ
// and SWI logs kept elsewhere in the runtime, to files. Generated code calls runtime_insn_fp while
// g_runtime_insn_trace is set; the readers and writers walk what it left through fp_slot, oldest
// first. The record storage belongs to the process, while the write position and fill count are
// swapped per session. The writers return the number of records written, and 0 for an empty log or
// a failed open or close.
static_assert(sizeof(InsnFingerprint) == 80, "GFP1 records are 80 bytes");

constexpr uint32_t kGfp1Magic = 0x31504647u;  // "GFP1"

struct FingerprintRing {
  InsnFingerprint* records;  // allocated zeroed at first use, kept until exit
  // Slot the next record goes to; once the ring is full, that slot holds the oldest record.
  uint32_t index;
  // Valid records; stops growing at RUNTIME_INSN_FP_RING_SIZE.
  uint32_t count;
  bool alloc_failed;
};
FingerprintRing g_runtime_insn_fp_ring;

// A session empties the ring; its allocation (or the failure to make it) stays for the process.
struct FingerprintPosition {
  uint32_t index = 0;
  uint32_t count = 0;
};
// Only the two position numbers change hands, so a swap never copies records. A new
// FingerprintPosition is 0/0, and swapping it in makes the ring read as empty.
const tessel::StateOps kFingerprintRingOps{
    []() -> void* { return new FingerprintPosition; },
    [](void* p) { delete static_cast<FingerprintPosition*>(p); },
    [](void* p) {
      auto* kept = static_cast<FingerprintPosition*>(p);
      std::swap(g_runtime_insn_fp_ring.index, kept->index);
      std::swap(g_runtime_insn_fp_ring.count, kept->count);
    },
    [](tessel::StateOut& out) {
      out.number(g_runtime_insn_fp_ring.index);
      out.text(" ");
      out.number(g_runtime_insn_fp_ring.count);
    }};
TESSEL_STATE_CUSTOM(g_runtime_insn_fp_ring, kFingerprintRingOps);

// Index of the i-th of the newest n records, oldest first.
uint32_t fp_slot(uint32_t n, uint32_t i) {
  const FingerprintRing& r = g_runtime_insn_fp_ring;
  // The ring size is added before n is taken off, so the sum cannot go below zero, and 64 bits
  // keep it from wrapping. With index 3 and n 5, i = 0 gives size - 2 and i = 2 gives slot 0.
  // Needs n no larger than the ring size.
  return static_cast<uint32_t>((uint64_t{r.index} + RUNTIME_INSN_FP_RING_SIZE - n + i) %
                               RUNTIME_INSN_FP_RING_SIZE);
}

}  // namespace

extern "C" {

void runtime_insn_fp(void) {
  FingerprintRing& r = g_runtime_insn_fp_ring;
  if (r.records == nullptr) {
    // A failed allocation is tried once per process. Clearing the trace flag below stops generated
    // code from calling here again for each instruction.
    if (!r.alloc_failed)
      r.records = static_cast<InsnFingerprint*>(
          std::calloc(RUNTIME_INSN_FP_RING_SIZE, sizeof(InsnFingerprint)));
    if (r.records == nullptr) {
      r.alloc_failed = true;
      g_runtime_insn_trace = 0;
      return;
    }
  }
  InsnFingerprint& f = r.records[r.index];
  f.cycles = g_runtime_cycles;
  f.pc = g_cpu.R[15];
  f.cpsr = g_cpu.cpsr;
  // r[15] repeats pc.
  for (int i = 0; i < 16; ++i) f.r[i] = g_cpu.R[i];
  r.index = (r.index + 1) % RUNTIME_INSN_FP_RING_SIZE;
  if (r.count < RUNTIME_INSN_FP_RING_SIZE) ++r.count;
}

uint32_t runtime_insn_fp_count(void) { return g_runtime_insn_fp_ring.count; }

// Collects matches from the oldest on, so when more than n records match, the newest are left out.
// out needs room for n values.
uint32_t runtime_insn_fp_cycles_at(uint32_t pc, uint32_t n, uint64_t* out) {
  const FingerprintRing& r = g_runtime_insn_fp_ring;
  if (r.records == nullptr || r.count == 0 || out == nullptr || n == 0) return 0;
  uint32_t found = 0;
  for (uint32_t i = 0; i < r.count && found < n; ++i) {
    const InsnFingerprint& f = r.records[fp_slot(r.count, i)];
    if (f.pc == pc) out[found++] = f.cycles;
  }
  return found;
}

// The storage stays allocated for reuse; old records become unreachable because every reader is
// bounded by count.
void runtime_insn_fp_clear(void) {
  g_runtime_insn_fp_ring.index = 0;
  g_runtime_insn_fp_ring.count = 0;
}

// A refused block ends the save with 0, though the sink may already have taken the header and
// earlier blocks.
uint32_t runtime_insn_fp_save_to(RuntimeByteSink sink, void* context) {
  const FingerprintRing& r = g_runtime_insn_fp_ring;
  if (sink == nullptr || r.records == nullptr || r.count == 0) return 0;
  // Records go out in blocks: a full ring is 8 Mi of them.
  constexpr uint32_t kBlockRecords = 512;
  std::vector<unsigned char> block(size_t{kBlockRecords} * sizeof(InsnFingerprint));
  unsigned char header[16];
  base::store_le32(header, kGfp1Magic);
  base::store_le32(header + 4, sizeof(InsnFingerprint));
  base::store_le64(header + 8, r.count);
  if (!sink(context, header, sizeof header)) return 0;
  for (uint32_t i = 0; i < r.count;) {
    // 1000 records go out as 512 and then 488.
    const uint32_t n = std::min(kBlockRecords, r.count - i);
    for (uint32_t j = 0; j < n; ++j) {
      const InsnFingerprint& fp = r.records[fp_slot(r.count, i + j)];
      unsigned char* rec = block.data() + size_t{j} * sizeof(InsnFingerprint);
      // Each field is stored little-endian at a fixed offset, whatever the host's byte order: 8 +
      // 4 + 4 + 16 * 4 fills the 80 bytes.
      base::store_le64(rec, fp.cycles);
      base::store_le32(rec + 8, fp.pc);
      base::store_le32(rec + 12, fp.cpsr);
      for (int k = 0; k < 16; ++k) base::store_le32(rec + 16 + 4 * k, fp.r[k]);
    }
    if (!sink(context, block.data(), size_t{n} * sizeof(InsnFingerprint))) return 0;
    i += n;
  }
  return r.count;
}

uint32_t runtime_insn_fp_save(const char* path) {
  const FingerprintRing& r = g_runtime_insn_fp_ring;
  // Tested before the open, which would otherwise truncate an existing file for an empty ring.
  if (path == nullptr || r.records == nullptr || r.count == 0) return 0;
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  const uint32_t written = runtime_insn_fp_save_to(
      [](void* stream, const void* data, size_t size) {
        return std::fwrite(data, 1, size, static_cast<std::FILE*>(stream)) == size;
      },
      f);
  // Closing flushes buffered data and can fail even after each fwrite succeeded, so it decides the
  // result too.
  const bool closed = std::fclose(f) == 0;
  return closed ? written : 0;
}

uint32_t runtime_insn_fp_write_csv(const char* path, uint32_t max) {
  const FingerprintRing& r = g_runtime_insn_fp_ring;
  if (path == nullptr || r.records == nullptr || r.count == 0) return 0;
  // A max of 0 or above the count means all records. Otherwise the newest max are written: with
  // 100 records and max 10, row 0 is the 91st oldest.
  const uint32_t n = (max > 0 && max <= r.count) ? max : r.count;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return 0;
  std::fputs("idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15\n", f);
  for (uint32_t i = 0; i < n; ++i) {
    const InsnFingerprint& fp = r.records[fp_slot(n, i)];
    std::fprintf(f, "%u,%llu,0x%08X,0x%08X", i, static_cast<unsigned long long>(fp.cycles), fp.pc,
                 fp.cpsr);
    for (int k = 0; k < 16; ++k) std::fprintf(f, ",0x%08X", fp.r[k]);
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0 ? n : 0;
}

uint32_t runtime_irq_log_write_csv(const char* path) {
  if (path == nullptr) return 0;
  const uint32_t count = runtime_irq_log_count();
  if (count == 0) return 0;
  std::vector<IrqLogRecord> records(count);
  // The copy's own result, not the count asked for, bounds the rows written.
  const uint32_t n = runtime_irq_log_copy_recent(records.data(), count);
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  std::fputs("seq,cycles,src,ret,cpsr,from_halt\n", f);
  for (uint32_t i = 0; i < n; ++i) {
    const IrqLogRecord& r = records[i];
    std::fprintf(f, "%u,%llu,0x%04x,0x%08x,0x%08x,%u\n", i,
                 static_cast<unsigned long long>(r.cycles), r.src, r.ret, r.cpsr, r.from_halt);
  }
  return std::fclose(f) == 0 ? n : 0;
}

uint32_t runtime_swi_log_write_csv(const char* path) {
  if (path == nullptr) return 0;
  const uint32_t count = runtime_swi_log_count();
  if (count == 0) return 0;
  std::vector<SwiLogRecord> records(count);
  const uint32_t n = runtime_swi_log_copy_recent(records.data(), count);
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  std::fputs("seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n", f);
  for (uint32_t i = 0; i < n; ++i) {
    const SwiLogRecord& r = records[i];
    // seq is the row number in this export, counted from 0, not a number stored in the record.
    std::fprintf(f, "%u,%llu,%u,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x\n", i,
                 static_cast<unsigned long long>(r.cycles), r.imm, r.ret, r.r0, r.r1, r.r2, r.lr,
                 r.iwflags);
  }
  return std::fclose(f) == 0 ? n : 0;
}

}  // extern "C"
