// The "GBAS" savestate container: header, the CPU continuation, the device
// sections, session counters and the mod-state section; the in-memory
// writer and parser and the crash-safe file write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "machine/snapshot_io.h"
#include "runtime/cpu_state.h"
#include "session/file_io.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace tessel {

using gba::SnapshotReader;
using gba::snapshot_put_bytes;
using gba::snapshot_put_u16;
using gba::snapshot_put_u32;
using gba::snapshot_put_u64;
using gba::snapshot_put_u8;

class ModStateRegistry;

inline constexpr uint32_t kSnapshotVersion = 4;
inline constexpr size_t kRomIdentityBytes = 40;
inline constexpr uint32_t kCpuImageBytes = sizeof(CpuState);
inline constexpr uint32_t kMaxCallReturnDepth = 1024;
inline constexpr uint32_t kMaxSwiLedgerEntries = 64;
static_assert(sizeof(CpuState) == 180);

// The CPU image, the call-return stack and the SWI-return ledger, decoded.
struct CpuContinuation {
  CpuState cpu{};
  uint32_t depth = 0;
  uint32_t stack[kMaxCallReturnDepth] = {};
  uint32_t ledger_count = 0;
  uint64_t ledger[kMaxSwiLedgerEntries] = {};  // (SWI address << 32) | return PC
};

// A container that passed every check, before anything of it is applied: the
// decoded CPU and the device sections' payloads (views into the parsed bytes).
struct SnapshotSections {
  const CpuContinuation* cpu = nullptr;
  std::span<const uint8_t> bus, io, apu, save, ppu;
};

// Inputs of one snapshot call; built by the caller, never stored.
struct SnapshotContext {
  gba::GbaBus* bus = nullptr;
  gba::GbaPpu* ppu = nullptr;
  const char* rom_sha1 = nullptr;  // may be null or empty: no ROM check
  uint64_t* steps = nullptr;
  uint64_t* cycles = nullptr;
  uint64_t* frame_mark = nullptr;
  ModStateRegistry* registry = nullptr;
  // When set, asked last, with every check passed: false refuses the container
  // with the reason it put in *error, and nothing is applied.
  std::function<bool(const SnapshotSections& sections, std::string* error)> trial;
};

// 40 bytes of rom_sha1 up to its first NUL, zero-padded.
void copy_rom_identity(const char* rom_sha1, uint8_t (&out)[kRomIdentityBytes]);

// Loads the device sections into a machine's units as a load applies them
// (the wait tables refreshed after the I/O block).
void load_snapshot_devices(const SnapshotSections& sections, gba::GbaBus& bus, gba::GbaPpu& ppu);

enum class CpuDecodeResult { ok, bad_image, bad_stack, bad_ledger };

// Reads image, stack and ledger (not what follows). Nothing is installed.
CpuDecodeResult decode_cpu_continuation(SnapshotReader& in, CpuContinuation& out);
// Installs into g_cpu, the call-return stack and the SWI-return ledger.
// `ledger_scratch` is reused to hand the ledger over.
void install_cpu_continuation(const CpuContinuation& cpu, std::vector<uint64_t>& ledger_scratch);
// Appends the live continuation; `ledger_scratch` is reused.
void append_cpu_continuation(std::vector<uint8_t>& out, std::vector<uint64_t>& ledger_scratch);

// "CPU0" payload of the live CPU.
void snapshot_put_cpu(std::vector<uint8_t>& out);
// True when `in` holds exactly one well-formed continuation; installs it when
// apply is true.
bool snapshot_get_cpu(SnapshotReader& in, bool apply);

// On success *out holds exactly the container; on failure it is untouched.
bool snapshot_write_bytes(std::vector<uint8_t>* out, const SnapshotContext& context,
                          std::string* error = nullptr);
// Checks the whole container, every section with its unit's own validation
// and the CPU state against what a running machine can hold (cpu_state_fault),
// then context.trial when set, then loads it. A refusal leaves the machine, the
// CPU, the session counters and the providers as they were (a reached "MODS"
// preflight closes the registry).
bool snapshot_read_bytes(const uint8_t* data, size_t size, const SnapshotContext& context,
                         std::string* error = nullptr);
// The largest container the writer can produce with `mod_providers` providers registered:
// every section at its largest. A longer file cannot be a savestate of this build.
uint64_t snapshot_size_limit(size_t mod_providers);
// Reads the file (refused unread above snapshot_size_limit for the context's registry) and
// parses it.
bool snapshot_read_file(const std::string& path, const SnapshotContext& context, std::string* error = nullptr);
// Stores a built container: path + ".tmp", then moved over path (write_file_durably through
// ops). Errors as snapshot_write_file's.
bool snapshot_store_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error = nullptr,
                         const SnapshotFileOps& ops = default_snapshot_file_ops());
// Writes path + ".tmp", then moves it over path (write_file_durably through ops).
bool snapshot_write_file(const std::string& path, const SnapshotContext& context, std::string* error = nullptr,
                         const SnapshotFileOps& ops = default_snapshot_file_ops());

}  // namespace tessel
