/*
 * Turns a machine's state into one byte container and back: a header, then sections that each
 * carry a tag, a length and a payload. Writing asks the mod registry first, because that step can
 * fail, and then builds the rest directly in the caller's buffer. Reading has two phases. The
 * index, the mod state, the CPU part and the device sections are checked first, using a shared
 * scratch machine behind a mutex, and an optional trial may still refuse; only then is the live
 * machine overwritten. The file functions add a size limit on reading and a durable replacement on
 * writing.
 */
#include "session/snapshot_container.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "base/byte_codec.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "session/mod_state_registry.h"
#include "session/state_trial.h"

namespace tessel {

// The scratch machine below, for comparing two runs: only whether one was made.
static void describe_state_value(StateOut& out, const gba::Machine&) { out.text("made"); }

namespace {

// The first character lands in the lowest byte, so the little-endian value shows the tag as
// readable text in the file: "GBAS" becomes 0x53414247 and is stored as 47 42 41 53. The array
// type admits exactly four characters and a terminator at compile time.
constexpr uint32_t tag_of(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

constexpr uint32_t kMagic = tag_of("GBAS");
constexpr uint32_t kCpu0 = tag_of("CPU0");
constexpr uint32_t kBus0 = tag_of("BUS0");
constexpr uint32_t kIo0 = tag_of("IO_0");
constexpr uint32_t kAud0 = tag_of("AUD0");
constexpr uint32_t kSav0 = tag_of("SAV0");
constexpr uint32_t kPpu0 = tag_of("PPU0");
constexpr uint32_t kMeta = tag_of("META");
constexpr uint32_t kMods = tag_of("MODS");
constexpr uint32_t kMetaBytes = 24;
// Magic, version and section count take 4 bytes each; the other 40 are the ROM identity, the
// length of a SHA-1 written in hex.
constexpr uint64_t kHeaderBytes = 52;
constexpr uint64_t kSectionHeaderBytes = 8;
// "SAV0" at its largest: 128 KiB of Flash, 64 KiB of SRAM, 8 KiB of EEPROM and their fields.
constexpr uint64_t kSaveMediaPayloadLimit = 0x20000 + 0x10000 + gba::GbaSaveMedia::kEepromMax + 0x1000;
// Follows the layout of append_cpu_continuation: the image, a depth with 4 bytes for each return
// address, then a count with 8 bytes for each ledger entry.
constexpr uint64_t kCpuPayloadLimit =
    kCpuImageBytes + 4 + 4 * uint64_t{kMaxCallReturnDepth} + 4 + 8 * uint64_t{kMaxSwiLedgerEntries};
// One provider's part of "MODS": id length, id, version, payload length, payload.
constexpr uint64_t kModsProviderLimit = 2 + ModStateRegistry::kMaxIdLength + 4 + 4 + ModStateRegistry::kMaxPayload;

// Returns false in every case, so a caller can report and leave in one statement. A null error
// pointer drops the message.
bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

void put_section(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& payload) {
  snapshot_put_u32(out, tag);
  snapshot_put_u32(out, static_cast<uint32_t>(payload.size()));
  snapshot_put_bytes(out, payload.data(), payload.size());
}

// A section whose payload `write` appends in place; its length is patched in.
template <typename Write>
void put_section_in_place(std::vector<uint8_t>& out, uint32_t tag, Write write) {
  snapshot_put_u32(out, tag);
  // An index rather than a pointer, because `write` may make the vector reallocate. With the
  // length field at 56, a 100-byte payload ends at 160, and 160 - 56 - 4 gives 100.
  const size_t at = out.size();
  snapshot_put_u32(out, 0);
  write(out);
  const uint32_t length = static_cast<uint32_t>(out.size() - at - 4);
  base::store_le32(out.data() + at, length);
}

// The offset counts from the start of the container and points at the payload, past the tag and
// length.
struct Section {
  size_t offset = 0;
  uint32_t length = 0;
};

// The machine that section payloads are trial-loaded into before the live one
// is touched. Kept between calls (a picture unit is megabytes of surfaces);
// each session starts without one, as a fresh process does.
std::mutex g_scratch_mutex;
TESSEL_PROCESS_LIFETIME(g_scratch_mutex, "guards the scratch machine; unlocked between calls");
std::unique_ptr<gba::Machine> g_scratch;
TESSEL_STATE_OBJECT(g_scratch);

// The unit's own validation on a scratch unit; the payload must be taken whole.
bool preflight_units(const uint8_t* data, const std::map<uint32_t, Section>& index, std::string* error) {
  std::lock_guard<std::mutex> lock(g_scratch_mutex);
  if (!g_scratch) {
    // Running out of memory becomes an ordinary refusal. The pointer stays empty then, so the next
    // call tries again.
    try {
      g_scratch = std::make_unique<gba::Machine>();
    } catch (const std::bad_alloc&) {
      return fail(error, "snapshot: out of memory checking sections");
    }
  }
  gba::Machine& s = *g_scratch;
  auto reader_for = [&](uint32_t tag) {
    const Section& sec = index.at(tag);
    return SnapshotReader(data + sec.offset, sec.length);
  };
  auto refuse = [&](const char* name, const std::string& why) {
    std::string message = std::string("snapshot: invalid ") + name + " section";
    if (!why.empty()) message += ": " + why;
    return fail(error, message);
  };
  std::string why;

  // BUS0 is judged by its length alone and is not loaded into the scratch machine; the sections
  // below are loaded as well.
  if (index.at(kBus0).length != gba::GbaBus::kSnapshotSize) return refuse("BUS0", "wrong payload length");
  if (index.at(kIo0).length != gba::GbaIo::kSnapshotSize) return refuse("IO_0", "wrong payload length");
  {
    SnapshotReader r = reader_for(kIo0);
    // Three separate ways to fail: the unit rejects a value, it reads past the end (ok turns
    // false), or it leaves bytes over (cur short of end).
    if (!s.bus.io.load_snapshot(r, &why) || !r.ok || r.cur != r.end) return refuse("IO_0", why);
  }
  {
    const uint32_t n = index.at(kAud0).length;
    // Two lengths are valid, the base form and the base form with its extra part; a length in
    // between is refused before the unit sees it.
    if (n != gba::GbaApu::kSnapshotBaseSize && n != gba::GbaApu::kSnapshotBaseSize + gba::GbaApu::kSnapshotExtraSize)
      return refuse("AUD0", "wrong payload length");
    SnapshotReader r = reader_for(kAud0);
    if (!s.bus.apu.load_snapshot(r, &why) || !r.ok || r.cur != r.end) return refuse("AUD0", why);
  }
  {
    SnapshotReader r = reader_for(kSav0);
    if (!s.bus.save.load_snapshot(r, &why) || !r.ok || r.cur != r.end) {
      return refuse("SAV0", why.empty() ? "payload not taken whole" : why);
    }
  }
  {
    SnapshotReader r = reader_for(kPpu0);
    if (!s.ppu.load_snapshot(r, &why) || !r.ok || r.cur != r.end) return refuse("PPU0", why);
  }
  const auto meta = index.find(kMeta);
  // META may be absent, but if present it must be exactly three 64-bit counters, because the apply
  // phase reads them without further checks.
  if (meta != index.end() && meta->second.length != kMetaBytes) return refuse("META", "wrong payload length");
  return true;
}

}  // namespace

// Ignores what the loaders return, so the sections must already have passed the checks in
// snapshot_read_bytes. A failure halfway would leave some units with new state and others with
// old.
void load_snapshot_devices(const SnapshotSections& sections, gba::GbaBus& bus, gba::GbaPpu& ppu) {
  const auto reader = [](std::span<const uint8_t> payload) { return SnapshotReader(payload.data(), payload.size()); };
  {
    SnapshotReader r = reader(sections.bus);
    bus.load_snapshot(r);
  }
  {
    SnapshotReader r = reader(sections.io);
    bus.io.load_snapshot(r);
  }
  // Runs after both the bus and the I/O registers are in place, so the wait states are worked out
  // from the restored registers and not from the previous ones.
  bus.refresh_waits();
  {
    SnapshotReader r = reader(sections.apu);
    bus.apu.load_snapshot(r);
  }
  {
    SnapshotReader r = reader(sections.save);
    bus.save.load_snapshot(r);
  }
  {
    SnapshotReader r = reader(sections.ppu);
    ppu.load_snapshot(r);
  }
}

// Pads with zeros and cuts at the array size, so the whole array can be compared with memcmp
// whatever the length of the text. A null pointer gives all zeros.
void copy_rom_identity(const char* rom_sha1, uint8_t (&out)[kRomIdentityBytes]) {
  std::memset(out, 0, sizeof out);
  if (rom_sha1 == nullptr) return;
  for (size_t i = 0; i < kRomIdentityBytes && rom_sha1[i] != '\0'; ++i) out[i] = static_cast<uint8_t>(rom_sha1[i]);
}

// Fills only `out` and leaves the running CPU alone, which lets callers check first and install
// later. Each count is tested against the capacity of its array and against the bytes left before
// its loop runs. After a failure `out` may be partly filled and must not be installed.
CpuDecodeResult decode_cpu_continuation(SnapshotReader& in, CpuContinuation& out) {
  if (in.remaining() < kCpuImageBytes) return CpuDecodeResult::bad_image;
  in.read_bytes(&out.cpu, kCpuImageBytes);
  const uint32_t depth = in.read_u32();
  // Dividing the remaining bytes avoids multiplying a count taken from the file. With 11 bytes
  // left, 11 / 4 = 2, so a depth of 3 is refused.
  if (!in.ok || depth > kMaxCallReturnDepth || in.remaining() / 4 < depth) return CpuDecodeResult::bad_stack;
  out.depth = depth;
  for (uint32_t i = 0; i < depth; ++i) out.stack[i] = in.read_u32();
  const uint32_t count = in.read_u32();
  if (!in.ok || count > kMaxSwiLedgerEntries || in.remaining() / 8 < count) return CpuDecodeResult::bad_ledger;
  out.ledger_count = count;
  for (uint32_t i = 0; i < count; ++i) out.ledger[i] = in.read_u64();
  return CpuDecodeResult::ok;
}

// Overwrites the live CPU, call-return stack and SWI ledger without checking anything, so `c` must
// come from a decode that returned ok. The caller supplies the scratch vector so that its capacity
// can be reused.
void install_cpu_continuation(const CpuContinuation& c, std::vector<uint64_t>& ledger_scratch) {
  std::memcpy(&g_cpu, &c.cpu, kCpuImageBytes);
  runtime_call_return_restore(c.stack, c.depth);
  ledger_scratch.assign(c.ledger, c.ledger + c.ledger_count);
  runtime_swi_ledger_restore(ledger_scratch);  // at most 64: never throws here
}

// Must write in exactly the order decode_cpu_continuation reads. Each count goes ahead of its
// entries, so the reader can bound its loop before it starts.
void append_cpu_continuation(std::vector<uint8_t>& out, std::vector<uint64_t>& ledger_scratch) {
  snapshot_put_bytes(out, &g_cpu, kCpuImageBytes);
  const uint32_t depth = runtime_call_return_depth();
  const uint32_t* stack = runtime_call_return_stack();
  snapshot_put_u32(out, depth);
  for (uint32_t i = 0; i < depth; ++i) snapshot_put_u32(out, stack[i]);
  ledger_scratch.clear();
  runtime_swi_ledger_save(&ledger_scratch);
  snapshot_put_u32(out, static_cast<uint32_t>(ledger_scratch.size()));
  for (uint64_t entry : ledger_scratch) snapshot_put_u64(out, entry);
}

void snapshot_put_cpu(std::vector<uint8_t>& out) {
  std::vector<uint64_t> ledger;
  append_cpu_continuation(out, ledger);
}

// Demands that the payload ends right after the ledger. With `apply` false this is a pure check:
// the reader moves on, but the CPU stays as it is.
bool snapshot_get_cpu(SnapshotReader& in, bool apply) {
  auto cpu = std::make_unique<CpuContinuation>();
  if (decode_cpu_continuation(in, *cpu) != CpuDecodeResult::ok || !in.ok || in.cur != in.end) return false;
  if (apply) {
    std::vector<uint64_t> ledger;
    install_cpu_continuation(*cpu, ledger);
  }
  return true;
}

bool snapshot_write_bytes(std::vector<uint8_t>* out, const SnapshotContext& context, std::string* error) {
  if (out == nullptr) return fail(error, "snapshot: output buffer not provided");
  if (context.bus == nullptr || context.ppu == nullptr) return fail(error, "snapshot: bus/ppu not wired");
  uint8_t identity[kRomIdentityBytes];
  copy_rom_identity(context.rom_sha1, identity);

  std::vector<uint8_t> mods;
  const bool with_mods = context.registry != nullptr && context.registry->size() > 0;
  // The registry writes into a separate buffer, so if it refuses, *out still holds what the caller
  // had in it.
  if (with_mods && !context.registry->write_payload(mods, error)) return false;

  // Nothing fails from here on: the container is built in *out, reusing its capacity.
  gba::GbaBus& bus = *context.bus;
  std::vector<uint8_t>& result = *out;
  // Only a size estimate to avoid repeated growth; a larger container still fits, at the price of
  // a reallocation.
  result.reserve(gba::GbaBus::kSnapshotSize + gba::GbaPpu::kSnapshotBytes + gba::GbaApu::kSnapshotBaseSize +
                 bus.save.flash.size() + bus.save.sram.size() + 0x4000 + mods.size());
  result.clear();
  snapshot_put_u32(result, kMagic);
  snapshot_put_u32(result, kSnapshotVersion);
  snapshot_put_bytes(result, identity, sizeof identity);
  // Six machine sections and META make 7, and MODS is the eighth. The number must match what
  // follows: the reader reports trailing data if it is too low and a truncated section header if
  // it is too high.
  snapshot_put_u32(result, with_mods ? 8 : 7);

  put_section_in_place(result, kCpu0, [](std::vector<uint8_t>& o) { snapshot_put_cpu(o); });
  put_section_in_place(result, kBus0, [&bus](std::vector<uint8_t>& o) { bus.save_snapshot(o); });
  put_section_in_place(result, kIo0, [&bus](std::vector<uint8_t>& o) { bus.io.save_snapshot(o); });
  put_section_in_place(result, kAud0, [&bus](std::vector<uint8_t>& o) { bus.apu.save_snapshot(o); });
  put_section_in_place(result, kSav0, [&bus](std::vector<uint8_t>& o) { bus.save.save_snapshot(o); });
  put_section_in_place(result, kPpu0, [&context](std::vector<uint8_t>& o) { context.ppu->save_snapshot(o); });

  snapshot_put_u32(result, kMeta);
  snapshot_put_u32(result, kMetaBytes);
  // Counters that are not wired are written as 0, which keeps META at its fixed 24 bytes.
  snapshot_put_u64(result, context.steps != nullptr ? *context.steps : 0);
  snapshot_put_u64(result, context.cycles != nullptr ? *context.cycles : 0);
  snapshot_put_u64(result, context.frame_mark != nullptr ? *context.frame_mark : 0);
  if (with_mods) put_section(result, kMods, mods);
  return true;
}

bool snapshot_read_bytes(const uint8_t* data, size_t size, const SnapshotContext& context, std::string* error) {
  if (context.bus == nullptr || context.ppu == nullptr) return fail(error, "snapshot: bus/ppu not wired");
  if (data == nullptr || size == 0) return fail(error, "snapshot: empty/unreadable memory state");
  SnapshotReader in(data, size);
  if (size < 4 || in.read_u32() != kMagic) return fail(error, "snapshot: bad magic (not a GBAS file)");
  // A file cut inside its version field is truncated, not of version 0.
  if (in.remaining() < 4) return fail(error, "snapshot: truncated header");
  const uint32_t version = in.read_u32();
  if (version != kSnapshotVersion) {
    return fail(error, "snapshot: version mismatch (file v" + std::to_string(version) + ", runtime v4)");
  }
  uint8_t identity[kRomIdentityBytes];
  in.read_bytes(identity, sizeof identity);
  // Without a ROM hash in the context the stored identity is read but not compared.
  if (context.rom_sha1 != nullptr && context.rom_sha1[0] != '\0') {
    uint8_t expected[kRomIdentityBytes];
    copy_rom_identity(context.rom_sha1, expected);
    if (std::memcmp(identity, expected, sizeof identity) != 0) {
      return fail(error, "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)");
    }
  }
  const uint32_t count = in.read_u32();
  if (!in.ok) return fail(error, "snapshot: truncated header");
  // A section takes at least 8 bytes for its tag and length, so 20 remaining bytes hold at most 2
  // and a count of 3 is refused. This also bounds the loop below by the size of the input.
  if (in.remaining() / 8 < count) return fail(error, "snapshot: impossible section count");

  std::map<uint32_t, Section> index;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t tag = in.read_u32();
    const uint32_t length = in.read_u32();
    if (!in.ok) return fail(error, "snapshot: truncated section header");
    if (in.remaining() < length) return fail(error, "snapshot: section overruns file");
    // Without this test a second section with the same tag would silently replace the first in the
    // index.
    if (index.count(tag) != 0) return fail(error, "snapshot: duplicate section");
    index[tag] = Section{static_cast<size_t>(in.cur - data), length};
    in.skip(length);
  }
  if (in.cur != in.end) return fail(error, "snapshot: trailing container data");
  // META is optional, and a section with an unknown tag is indexed but otherwise ignored.
  for (uint32_t tag : {kCpu0, kBus0, kIo0, kAud0, kSav0, kPpu0}) {
    if (index.count(tag) == 0) return fail(error, "snapshot: missing required section");
  }
  const bool registry_active = context.registry != nullptr && context.registry->size() > 0;
  const auto mods = index.find(kMods);
  if (registry_active && mods == index.end()) {
    return fail(error, "snapshot: missing MODS section for active mod catalog");
  }
  if (mods != index.end()) {
    // A container with mod state may be read without a registry. An empty one then does the
    // preflight and decides whether that payload is acceptable.
    ModStateRegistry empty;
    ModStateRegistry& registry = context.registry != nullptr ? *context.registry : empty;
    SnapshotReader r(data + mods->second.offset, mods->second.length);
    std::string why;
    if (!registry.preflight(r, &why)) return fail(error, why.empty() ? "snapshot: MODS preflight failed" : why);
  }
  auto cpu = std::make_unique<CpuContinuation>();
  {
    SnapshotReader r(data + index[kCpu0].offset, index[kCpu0].length);
    if (decode_cpu_continuation(r, *cpu) != CpuDecodeResult::ok || !r.ok || r.cur != r.end) {
      return fail(error, "snapshot: invalid CPU continuation");
    }
  }
  // Decoding has only checked sizes and counts; this looks at the contents of the CPU image, still
  // before anything is installed.
  const std::string fault = cpu_state_fault(cpu->cpu, *context.bus);
  if (!fault.empty()) return fail(error, "snapshot: invalid CPU state: " + fault);
  // Every device section must load whole on its own unit before any applies.
  if (!preflight_units(data, index, error)) return false;
  auto payload = [&](uint32_t tag) {
    const Section& sec = index[tag];
    return std::span<const uint8_t>(data + sec.offset, sec.length);
  };
  // These are views into `data` and the decoded CPU, not copies, so a trial must not keep them
  // after this call.
  SnapshotSections sections;
  sections.cpu = cpu.get();
  sections.bus = payload(kBus0);
  sections.io = payload(kIo0);
  sections.apu = payload(kAud0);
  sections.save = payload(kSav0);
  sections.ppu = payload(kPpu0);
  // The last point at which the load can be refused with the machine unchanged.
  if (context.trial && !context.trial(sections, error)) return false;

  // Apply: nothing above changed the machine.
  std::vector<uint64_t> ledger;
  install_cpu_continuation(*cpu, ledger);
  load_snapshot_devices(sections, *context.bus, *context.ppu);
  auto reader_for = [&](uint32_t tag) {
    const Section& sec = index[tag];
    return SnapshotReader(data + sec.offset, sec.length);
  };
  // Without META the caller's counters keep their present values.
  if (index.count(kMeta) != 0) {
    SnapshotReader r = reader_for(kMeta);
    const uint64_t steps = r.read_u64();
    const uint64_t cycles = r.read_u64();
    const uint64_t frame_mark = r.read_u64();
    if (context.steps != nullptr) *context.steps = steps;
    if (context.cycles != nullptr) *context.cycles = cycles;
    if (context.frame_mark != nullptr) *context.frame_mark = frame_mark;
  }
  if (mods != index.end() && registry_active) {
    SnapshotReader r = reader_for(kMods);
    std::string why;
    // The CPU and devices have been replaced by now, so returning false would wrongly tell the
    // caller that nothing changed. The process ends instead of running with mod state that does
    // not match the machine.
    if (!context.registry->apply(r, &why)) {
      std::fprintf(stderr, "[tessel:runtime] snapshot: MODS apply failed after preflight: %s\n", why.c_str());
      std::abort();
    }
  }
  return true;
}

// An upper bound built from the largest form of each section, used to refuse a file by size. Room
// for eight section headers is counted even without mods: 52 + 8 * 8 = 116 bytes of framing. Every
// mod provider raises the limit by its own maximum.
uint64_t snapshot_size_limit(size_t mod_providers) {
  const uint64_t sections = kCpuPayloadLimit + gba::GbaBus::kSnapshotSize + gba::GbaIo::kSnapshotSize +
                            gba::GbaApu::kSnapshotBaseSize + gba::GbaApu::kSnapshotExtraSize + kSaveMediaPayloadLimit +
                            gba::GbaPpu::kSnapshotBytes + kMetaBytes + 8 + mod_providers * kModsProviderLimit;
  return kHeaderBytes + 8 * kSectionHeaderBytes + sections;
}

bool snapshot_read_file(const std::string& path, const SnapshotContext& context, std::string* error) {
  std::vector<uint8_t> bytes;
  const uint64_t limit = snapshot_size_limit(context.registry != nullptr ? context.registry->size() : 0);
  uint64_t size = 0;
  switch (read_regular_file(path, bytes, limit, &size)) {
    case FileReadResult::ok: break;
    case FileReadResult::too_large:
      return fail(error, "snapshot: too large for a savestate (" + std::to_string(size) + " bytes, at most " +
                             std::to_string(limit) + "): " + path);
    case FileReadResult::cannot_open: return fail(error, "snapshot: cannot open for read: " + path);
    case FileReadResult::short_read:
    case FileReadResult::no_memory: return fail(error, "snapshot: read failed: " + path);
    default: return fail(error, "snapshot: empty/unreadable: " + path);
  }
  if (bytes.empty()) return fail(error, "snapshot: empty/unreadable: " + path);
  return snapshot_read_bytes(bytes.data(), bytes.size(), context, error);
}

// The container is completed in memory first, so a snapshot that cannot be built leaves the file
// at `path` untouched.
bool snapshot_write_file(const std::string& path, const SnapshotContext& context, std::string* error,
                         const SnapshotFileOps& ops) {
  std::vector<uint8_t> bytes;
  if (!snapshot_write_bytes(&bytes, context, error)) return false;
  return snapshot_store_file(path, bytes, error, ops);
}

bool snapshot_store_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                         const SnapshotFileOps& ops) {
  // Used only in the messages below; the write call itself gets the final path.
  const std::string temp = path + ".tmp";
  std::string why;
  switch (write_file_durably(path, bytes.data(), bytes.size(), &why, ops)) {
    case DurableWriteResult::ok: return true;
    case DurableWriteResult::cannot_open: return fail(error, "snapshot: cannot open for write: " + temp);
    case DurableWriteResult::write_failed: return fail(error, "snapshot: write failed: " + temp);
    // Leaves the switch so that the reason filled in by the write call becomes the message.
    case DurableWriteResult::replace_failed: break;
  }
  return fail(error, "snapshot: " + why);
}

}  // namespace tessel
