/*
 * Serves guest reads and writes of the I/O block by width. Each access first offers its offset to
 * an attached serial device, then checks the block's bounds, and only then touches the
 * little-endian bytes in regs or the live state behind them. Accepted writes are logged to the
 * capture ring, forwarded to the sound unit in its range, and given their register effects; a word
 * is split into halves that share write_u16_dispatch with halfword writes. Key masks, interrupt
 * requests and the serial countdown store their results in the same regs, so a guest read sees
 * them without further work.
 */
#include "machine/gba_io.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "machine/env_switch.h"
#include "machine/gba_apu.h"
#include "machine/gba_ppu.h"
#include "machine/state_registry.h"

namespace gba {

namespace {

// Borrowed pointers, read again at each capture or warning, so their targets must outlive their
// use here or be replaced through set_guest_context.
const uint64_t* g_context_cycles = nullptr;
const uint32_t* g_context_pc = nullptr;
TESSEL_STATE_POINTERS(g_context_cycles);
TESSEL_STATE_POINTERS(g_context_pc);

uint64_t context_cycles() { return g_context_cycles ? *g_context_cycles : 0; }
uint32_t context_pc() { return g_context_pc ? *g_context_pc : 0; }

// Must stay a power of two: ring slots are picked by masking with kCaptureEntries - 1.
constexpr uint64_t kCaptureEntries = 0x40000;

// total counts every entry ever stored and does not wrap with the ring, so it doubles as the
// sequence number of the next entry.
struct CaptureRing {
  std::unique_ptr<MmioCaptureEntry[]> entries;
  uint64_t total = 0;
};

CaptureRing& capture_ring() {
  static CaptureRing ring;
  TESSEL_PROCESS_LIFETIME(ring, "I/O write capture ring, process-wide");
  return ring;
}

bool capture_switch() {
  static const bool on = env_flag("TESSEL_MMIO_CAP") || env_text("TESSEL_MMIO_DUMP") != nullptr;
  TESSEL_PROCESS_LIFETIME(on, "environment switch, read once and cached for the process");
  return on;
}

bool verbose_io_warnings() {
  static const bool on = env_flag("TESSEL_VERBOSE_IO_WARNINGS");
  TESSEL_PROCESS_LIFETIME(on, "environment switch, read once and cached for the process");
  return on;
}

// Cycles per transfer, indexed by bit 12 (32 bits instead of 8) times two plus bit 1 (fast clock).
// A bit takes 64 or 8 cycles, so 8 * 64 = 512, 8 * 8 = 64, 32 * 64 = 2048 and 32 * 8 = 256.
constexpr uint32_t kSerialDurations[4] = {512, 64, 2048, 256};

}  // namespace

void set_guest_context(const uint64_t* cycles, const uint32_t* pc) {
  g_context_cycles = cycles;
  g_context_pc = pc;
}

bool mmio_capture_enabled() { return capture_switch(); }

uint64_t mmio_capture_total() { return capture_ring().total; }

// Sequence number of the oldest entry not yet overwritten. With total at 0x40005 the first five
// entries are gone and this returns 5.
uint64_t mmio_capture_oldest() {
  if (!capture_switch()) return 0;
  const uint64_t total = capture_ring().total;
  return total > kCaptureEntries ? total - kCaptureEntries : 0;
}

// Copies up to max entries from sequence number start. A start that has been overwritten moves up
// to the oldest entry, and *first reports where the copy really began, so a caller can detect the
// gap and go on from *first plus the returned count. *first is set even when nothing is copied.
uint64_t mmio_capture_read(uint64_t start, uint64_t max, MmioCaptureEntry* out, uint64_t* first) {
  if (first) *first = start;
  CaptureRing& ring = capture_ring();
  if (!capture_switch() || !ring.entries || max == 0 || out == nullptr) return 0;
  const uint64_t oldest = mmio_capture_oldest();
  if (start < oldest) start = oldest;
  if (first) *first = start;
  if (start >= ring.total) return 0;
  const uint64_t n = std::min(ring.total - start, max);
  for (uint64_t i = 0; i < n; ++i) out[i] = ring.entries[(start + i) & (kCaptureEntries - 1)];
  return n;
}

const char* dma_ram_backend_name() { return "LLE (per-unit DMA bus service)"; }

// Key input is active low, so 0x3FF means all ten keys released. The sound bias register starts at
// its middle level, 0x200.
GbaIo::GbaIo() {
  store_u16(0x130, 0x3FF);
  store_u16(0x088, 0x200);
}

// Detaching clears the device's owner pointer, which would otherwise dangle after this object is
// gone.
GbaIo::~GbaIo() { attach_serial(nullptr); }

// The ring is allocated at the first captured write. If that fails the write goes unrecorded,
// total stays put, and the next write tries again.
void GbaIo::capture(uint32_t offset, uint32_t value, uint32_t size) {
  if (!capture_switch()) return;
  CaptureRing& ring = capture_ring();
  if (!ring.entries) {
    ring.entries.reset(new (std::nothrow) MmioCaptureEntry[kCaptureEntries]());
    if (!ring.entries) return;
  }
  ring.entries[ring.total & (kCaptureEntries - 1)] =
      MmioCaptureEntry{context_cycles(), 0x04000000u + offset, value, size, context_pc()};
  ++ring.total;
}

// The counter rises on every call, whatever the warning switch says. A warning is printed once per
// offset, width and direction; the value is not part of the key, so repeated writes of different
// data stay quiet.
void GbaIo::unhandled(uint32_t offset, uint32_t width, bool is_write, uint32_t value) {
  ++io_unhandled;
  if (!verbose_io_warnings()) return;
  static std::unordered_set<uint64_t> printed;
  TESSEL_PROCESS_LIFETIME(printed, "unhandled-access warnings, each printed once per process");
  static bool suppressed = false;
  TESSEL_PROCESS_LIFETIME(suppressed, "unhandled-access warnings, each printed once per process");
  if (suppressed) return;
  // Width takes bits 8 to 15 and direction bit 0: a halfword write at 0x410 gives 0x4100201.
  const uint64_t key = static_cast<uint64_t>(offset) << 16 | width << 8 | (is_write ? 1u : 0u);
  if (printed.count(key)) return;
  // After 64 distinct warnings the next new one prints the notice instead and silences all later
  // ones.
  if (printed.size() >= 64) {
    suppressed = true;
    std::fprintf(stderr,
                 "[gba:io] further unhandled-I/O warnings suppressed; the aggregate io_unhandled counter "
                 "remains available\n");
    return;
  }
  printed.insert(key);
  std::fprintf(stderr, "[gba:io] unhandled %s%u @ 0x%08x = 0x%x pc=0x%08x cycles=%llu\n", is_write ? "W" : "R",
               width, 0x04000000u + offset, value, context_pc(),
               static_cast<unsigned long long>(context_cycles()));
}

bool GbaIo::serial_routed(uint32_t offset) const {
  return serial != nullptr && ((offset >= 0x120 && offset <= 0x12B) || offset == 0x134 || offset == 0x135);
}

// Builds the status bits from the beam position and keeps the stored enables and compare line. A
// stored 0xA008 at line and VCOUNT 160, dot 10, reads as 0xA00D: vblank and match set, hblank
// clear. Callers must have checked that ppu is not null.
uint16_t GbaIo::live_dispstat() const {
  const uint16_t stored = stored_u16(0x004);
  const uint32_t line = ppu->line();
  const uint32_t dot = ppu->dot();
  const uint16_t vcount = ppu->vcount();
  return static_cast<uint16_t>((line >= 160 ? 1 : 0) | (dot >= 252 ? 2 : 0) | (vcount == (stored >> 8) ? 4 : 0) |
                               (stored & 0xFFF8));
}

// The device interface is 16 bits wide, so a routed byte is cut from its halfword. Only the low
// byte of DISPSTAT needs the live value, since the high byte is the stored compare line.
uint8_t GbaIo::read_u8(uint32_t offset) {
  if (serial_routed(offset)) {
    const uint16_t v = serial->read16(offset & ~1u);
    return static_cast<uint8_t>((offset & 1) ? v >> 8 : v);
  }
  if (offset >= kSize) {
    unhandled(offset, 1, false, 0);
    return 0;
  }
  switch (offset) {
    case 0x300: return regs[0x300] & 1;
    case 0x006: return ppu ? static_cast<uint8_t>(ppu->vcount()) : regs[0x006];
    case 0x004: return ppu ? static_cast<uint8_t>(live_dispstat()) : regs[0x004];
    default: return regs[offset];
  }
}

uint16_t GbaIo::read_u16(uint32_t offset) {
  if (serial_routed(offset)) return serial->read16(offset);
  // A halfword at 0x3FF would run past regs, so 0x3FE is the last offset accepted.
  if (offset >= kSize - 1) {
    unhandled(offset, 2, false, 0);
    return 0;
  }
  switch (offset) {
    case 0x006: return ppu ? ppu->vcount() : 0;
    case 0x004: return ppu ? live_dispstat() : stored_u16(0x004);
    // The stored halfword here is the reload value; reads return the running count instead.
    case 0x100: return timer_counter[0];
    case 0x104: return timer_counter[1];
    case 0x108: return timer_counter[2];
    case 0x10C: return timer_counter[3];
    default: return stored_u16(offset);
  }
}

// Reading as two halves gives each one its own live value and serial routing. A word at 0x004 has
// DISPSTAT in the low half and VCOUNT in the high half.
uint32_t GbaIo::read_u32(uint32_t offset) {
  if (offset >= kSize - 3) {
    unhandled(offset, 4, false, 0);
    return 0;
  }
  return static_cast<uint32_t>(read_u16(offset)) | static_cast<uint32_t>(read_u16(offset + 2)) << 16;
}

// Tells the picture unit which reference point was written, even if the value is unchanged,
// because the write itself makes the next line reload it. Offsets 0x28 to 0x2B are X and 0x2C to
// 0x2F are Y, with BG3 sixteen bytes higher.
void GbaIo::note_affine(uint32_t offset) {
  if (ppu == nullptr) return;
  if (offset >= 0x28 && offset <= 0x2F) ppu->note_affine_reference_write(2, offset >= 0x2C);
  else if (offset >= 0x38 && offset <= 0x3F) ppu->note_affine_reference_write(3, offset >= 0x3C);
}

void GbaIo::write_u8(uint32_t offset, uint8_t value) {
  if (serial_routed(offset)) {
    // The mask names the byte being written: 0x5A at 0x121 goes out as 0x5A00 with mask 0xFF00.
    const uint32_t lane = (offset & 1) * 8;
    serial->write16(offset & ~1u, static_cast<uint16_t>(value << lane), static_cast<uint16_t>(0xFFu << lane));
    return;
  }
  if (offset >= kSize) {
    // This offset lies beyond regs; it is recorded in the ring but neither stored nor counted as
    // unhandled.
    if (offset == 0x410) capture(offset, value, 1);
    else unhandled(offset, 1, true, value);
    return;
  }
  capture(offset, value, 1);
  if (apu != nullptr && offset >= 0x60 && offset <= 0xAF) apu->write_u8(offset, value);
  switch (offset) {
    // Interrupt flags are acknowledged by writing ones: 0x01 written over 0x09 leaves 0x08.
    case 0x202:
    case 0x203:
      regs[offset] &= static_cast<uint8_t>(~value);
      break;
    case 0x130:
    case 0x131:
      break;
    case 0x300:
      regs[0x300] = value & 1;
      break;
    case 0x301:
      halted = 1;
      regs[0x301] = value;
      break;
    default:
      regs[offset] = value;
      note_affine(offset);
      break;
  }
}

void GbaIo::write_u16(uint32_t offset, uint16_t value) {
  if (serial_routed(offset)) {
    serial->write16(offset, value, 0xFFFF);
    return;
  }
  if (offset >= kSize - 1) {
    unhandled(offset, 2, true, value);
    return;
  }
  capture(offset, value, 2);
  if (apu != nullptr && offset >= 0x60 && offset <= 0xAF) apu->write_u16(offset, value);
  write_u16_dispatch(offset, value);
}

// Captured once as a word, which is why the halves below bypass write_u16 and its own capture. A
// word in the sound range reaches the sound unit in a single call, and its bytes are then stored
// for later reads.
void GbaIo::write_u32(uint32_t offset, uint32_t value) {
  if (offset >= kSize - 3) {
    unhandled(offset, 4, true, value);
    return;
  }
  capture(offset, value, 4);
  if (apu != nullptr && offset >= 0x60 && offset <= 0xAF) {
    apu->write_u32(offset, value);
    for (uint32_t i = 0; i < 4; ++i) {
      uint8_t b = static_cast<uint8_t>(value >> (8 * i));
      if (offset + i == 0x083) b &= 0x77;  // SOUNDCNT_H high byte: FIFO resets not kept
      regs[offset + i] = b;
    }
    return;
  }
  // Halves without capture, routed to the serial device where it applies.
  const uint16_t halves[2] = {static_cast<uint16_t>(value), static_cast<uint16_t>(value >> 16)};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t o = offset + 2 * i;
    if (serial_routed(o)) serial->write16(o, halves[i], 0xFFFF);
    else write_u16_dispatch(o, halves[i]);
  }
}

// Applies the register effects of a halfword. Bounds, capture, sound forwarding and serial routing
// are the caller's work and must be done first.
void GbaIo::write_u16_dispatch(uint32_t offset, uint16_t value) {
  if (offset >= 0x100 && offset < 0x110) {
    // Each timer has a reload and a control halfword: 0x106 gives timer 1 and remainder 2, its
    // control. Writing the reload leaves the running count alone.
    const uint32_t n = (offset - 0x100) / 4;
    if ((offset & 3) == 0) {
      timer_reload[n] = value;
      store_u16(offset, value);
      return;
    }
    if ((offset & 3) == 2) {
      timer_write_control(n, value);
      return;
    }
  }
  // The DMA control halfwords sit 12 bytes apart at 0xBA, 0xC6, 0xD2 and 0xDE; 0xD2 gives channel
  // 2.
  if (offset >= 0xBA && offset <= 0xDE && (offset - 0xBA) % 12 == 0) {
    dma_write_control((offset - 0xBA) / 12, value);
    return;
  }
  switch (offset) {
    // The low three bits are status, so the guest's values for them are dropped.
    case 0x004:
      store_u16(0x004, static_cast<uint16_t>((value & 0xFFF8) | (regs[0x004] & 7)));
      return;
    case 0x006:
    case 0x130:
      return;
    case 0x082:
      store_u16(0x082, value & 0x77FF);
      return;
    // A transfer starts only when bit 7 goes from 0 to 1 with the internal clock chosen in bit 0.
    // Writing 0x1081 picks index 2, 2048 cycles. Rewriting the register during a transfer does not
    // restart the countdown.
    case 0x128: {
      const bool was_started = regs[0x128] & 0x80;
      store_u16(0x128, value);
      if (!serial_active && !was_started && (value & 0x80) && (value & 1)) {
        serial_active = 1;
        serial_remaining = kSerialDurations[((value >> 12) & 1) * 2 + ((value >> 1) & 1)];
      }
      return;
    }
    case 0x202:
      store_u16(0x202, static_cast<uint16_t>(stored_u16(0x202) & ~value));
      return;
    default:
      store_u16(offset, value);
      if (ppu != nullptr && ((offset >= 0x28 && offset <= 0x2E) || (offset >= 0x38 && offset <= 0x3E)))
        note_affine(offset);
      return;
  }
}

// Both masks are active low, so ANDing them shows a key as pressed if either source presses it:
// 0x3FE and 0x3FD give 0x3FC.
void GbaIo::set_keys(uint16_t mask) {
  keys_primary = mask & 0x3FF;
  store_u16(0x130, keys_primary & keys_synth);
}

void GbaIo::set_synth_keys(uint16_t mask) {
  keys_synth = mask & 0x3FF;
  store_u16(0x130, keys_primary & keys_synth);
}

// Sets flags directly in the register; going through the guest write path would clear them
// instead.
void GbaIo::request_irq(uint16_t bits) { store_u16(0x202, stored_u16(0x202) | bits); }

// Needs a flag that is both enabled and raised, plus the master enable in bit 0 of 0x208.
bool GbaIo::irq_pending() const {
  return (stored_u16(0x200) & stored_u16(0x202)) != 0 && (regs[0x208] & 1) != 0;
}

uint32_t GbaIo::serial_event_cycles() const {
  if (serial != nullptr) return serial->cycles_to_event();
  // At least 1, so a caller stepping from event to event makes progress.
  return serial_remaining == 0 ? 1 : serial_remaining;
}

// Without a device a transfer ends by itself: the start bit clears, the data reads as all ones,
// and bit 14 of the control register decides whether the serial interrupt is raised.
void GbaIo::advance_serial_running(uint32_t cycles) {
  if (serial != nullptr) {
    serial->advance(cycles, *this);
    return;
  }
  if (cycles < serial_remaining) {
    serial_remaining -= cycles;
    return;
  }
  serial_active = 0;
  serial_remaining = 0;
  regs[0x128] &= 0x7F;
  std::memset(regs + 0x120, 0xFF, 4);
  if (regs[0x129] & 0x40) request_irq(0x80);
}

// The ownership check comes before any change, so a throw leaves the current link intact. Each
// side's pointers are updated before owner_changed runs, letting the callback see the finished
// state. A built-in transfer in progress is dropped.
void GbaIo::attach_serial(SerialDevice* device) {
  if (device == serial) return;
  if (device != nullptr && device->owner != nullptr)
    throw std::logic_error("serial device already belongs to a GBA");
  if (SerialDevice* old = serial) {
    serial = nullptr;
    old->owner = nullptr;
    old->owner_changed();
  }
  serial_active = 0;
  serial_remaining = 0;
  if (device != nullptr) {
    serial = device;
    device->owner = this;
    device->owner_changed();
  }
}

// This section holds no key masks, serial countdown or pending DMA cycles; loading it leaves those
// members as they are.
void GbaIo::save_snapshot(std::vector<uint8_t>& out) const {
  fields::SectionWriter w(out);
  describe_io_section(w, *this);
}

bool GbaIo::load_snapshot(SnapshotReader& reader, std::string* error) {
  // Prescale counts sit at payload offset 0x461; check them before touching anything.
  constexpr size_t kPrescaleAt = 0x461;
  if (reader.remaining() >= kPrescaleAt + 16) {
    // Looking ahead on a copy keeps the real reader at the start of the payload.
    SnapshotReader peek = reader;
    peek.skip(kPrescaleAt);
    for (int n = 0; n < 4; ++n) {
      if (peek.read_u32() >= 1024) {
        if (error) *error = "invalid timer state";
        reader.ok = 0;
        return false;
      }
    }
  }
  fields::SectionReader r(reader);
  describe_io_section(r, *this);
  // A short payload may end inside the prescale counts; keep them in range.
  for (auto& v : timer_prescale) v &= 0x3FF;
  if (!reader.ok && error) *error = "truncated I/O state";
  return reader.ok != 0;
}

}  // namespace gba
