/*
 * Routes guest reads and writes by the top address byte to RAM, I/O, cartridge devices or save
 * media. The public accessors go through read_width and write_width, which take out cartridge and
 * save space (and I/O for writes) and leave the rest to bus_read and bus_write. Timing queries use
 * the tables behind waits, which points either at own_waits or at a shared record held by one
 * current bus at a time. Snapshots store memory, then the clock and mapper, then wait state, and
 * loading rebuilds the wait tables last.
 */
#include "machine/gba_bus.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "machine/env_switch.h"
#include "machine/state_registry.h"

namespace gba {

static_assert(std::endian::native == std::endian::little, "guest memory is copied as little-endian");

namespace {

// Changed by bind_waits and cleared by the destructor, so it never points at a destroyed bus.
GbaBus* g_current_bus = nullptr;
TESSEL_STATE_POINTERS(g_current_bus);

// What host_span returns for a range it must copy; valid until the thread's next call.
thread_local uint8_t g_span_scratch[64];
TESSEL_STATE_THREAD(g_span_scratch);

bool log_unmapped() {
  static const bool on = env_flag("TESSEL_LOG_UNMAPPED");
  TESSEL_PROCESS_LIFETIME(on, "environment switch, read once and cached for the process");
  return on;
}

// Little-endian load/store of w bytes at `off` of a region whose storage size
// is mask + 1; a run past the end wraps byte by byte within the mirror.
template <uint32_t w>
inline uint32_t load(const uint8_t* mem, uint32_t mask, uint32_t off) {
  if (off + w - 1 <= mask) {
    uint32_t v = 0;
    std::memcpy(&v, mem + off, w);
    return v;
  }
  // Example: a word at IWRAM offset 0x7FFE would end at 0x8001, so its bytes come from 0x7FFE,
  // 0x7FFF, 0x0000 and 0x0001.
  uint32_t v = 0;
  for (uint32_t i = 0; i < w; ++i) v |= static_cast<uint32_t>(mem[(off + i) & mask]) << (8 * i);
  return v;
}

template <uint32_t w>
inline void store(uint8_t* mem, uint32_t mask, uint32_t off, uint32_t value) {
  if (off + w - 1 <= mask) {
    std::memcpy(mem + off, &value, w);
    return;
  }
  for (uint32_t i = 0; i < w; ++i) mem[(off + i) & mask] = static_cast<uint8_t>(value >> (8 * i));
}

// Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined.
inline uint32_t width_mask(uint32_t w) { return w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1; }

// Latched value seen by a narrower read at `address`.
inline uint32_t lane_shift(uint32_t value, uint32_t address, uint32_t w) {
  // Example: with value 0x11223344 and an address ending in 2, a byte read gives 0x22 and a
  // halfword read 0x1122. An odd halfword address uses the lane of the even address below it.
  if (w == 1) return (value >> ((address & 3) * 8)) & 0xFF;
  if (w == 2) return (value >> ((address & 2) * 8)) & 0xFFFF;
  return value;
}

template <uint32_t w>
uint32_t bus_read(GbaBus& b, uint32_t address);
template <uint32_t w>
void bus_write(GbaBus& b, uint32_t address, uint32_t value);

}  // namespace

BusRegion bus_region_of(uint32_t address) {
  switch (address >> 24) {
    case 0x0: return address < 0x4000 ? BusRegion::bios : BusRegion::unmapped;
    case 0x2: return BusRegion::ewram;
    case 0x3: return BusRegion::iwram;
    case 0x4: return BusRegion::io;
    case 0x5: return BusRegion::palette;
    case 0x6: return BusRegion::vram;
    case 0x7: return BusRegion::oam;
    case 0x8: case 0x9: case 0xA: case 0xB: case 0xC: case 0xD: return BusRegion::cart_rom;
    case 0xE: case 0xF: return BusRegion::cart_sram;
    default: return BusRegion::unmapped;
  }
}

uint32_t bus_region_offset(uint32_t address) {
  switch (bus_region_of(address)) {
    case BusRegion::bios: return address;
    case BusRegion::ewram: return address & 0x3FFFF;
    case BusRegion::iwram: return address & 0x7FFF;
    case BusRegion::io: return address - 0x04000000;
    case BusRegion::palette: return address & 0x3FF;
    // The result can lie in 0x18000-0x1FFFF, past the end of vram, so check it against kVramSize
    // before indexing.
    case BusRegion::vram: return address & 0x1FFFF;
    case BusRegion::oam: return address & 0x3FF;
    // Folds the three 32 MiB views together: 0x08000010, 0x0A000010 and 0x0C000010 all give 0x10.
    case BusRegion::cart_rom: return address & 0x1FFFFFF;
    case BusRegion::cart_sram: return address - 0x0E000000;
    default: return 0;
  }
}

GbaBus* current_bus() { return g_current_bus; }

GbaBus::GbaBus() {
  // The memory arrays have no initialisers in the class, so without these calls a new bus would
  // start with indeterminate contents.
  std::memset(ewram, 0, sizeof ewram);
  std::memset(iwram, 0, sizeof iwram);
  std::memset(palette, 0, sizeof palette);
  std::memset(vram, 0, sizeof vram);
  std::memset(oam, 0, sizeof oam);
  io.apu = &apu;
  gba::reset_waits(own_waits);
}

GbaBus::~GbaBus() {
  if (g_current_bus == this) g_current_bus = nullptr;
}

void GbaBus::on_unmapped(uint32_t address, uint32_t value, bool is_write, uint8_t width) {
  ++unmapped_count;
  if (log_unmapped())
    std::fprintf(stderr, "[gba:bus] UNMAPPED %s%u @ 0x%08x = 0x%x\n", is_write ? "W" : "R", unsigned{width}, address,
                 value);
}

uint32_t GbaBus::open_bus_value(uint32_t pc, bool thumb) const {
  // The prefetch address is two instructions past pc. Only the BIOS and cartridge ROM are looked
  // up there; for any other address, or a failed translation, the value stays 0.
  const uint32_t x = pc + (thumb ? 4u : 8u);
  uint32_t v = 0;
  if (x < 0x4000) {
    if (bios != nullptr) v = thumb ? bios->read_u16(x) : bios->read_u32(x);
  } else if (x >= 0x08000000 && x <= 0x0DFFFFFF && rom != nullptr) {
    const uint32_t w = thumb ? 2 : 4;
    uint64_t at = 0;
    if (mapper.translate(x & 0x1FFFFFF, w, at)) {
      v = 0;
      for (uint32_t i = 0; i < w; ++i) v |= static_cast<uint32_t>(rom[at + i]) << (8 * i);
    }
  }
  // A Thumb opcode fills both halves, so 0x4770 becomes 0x47704770 and lane_shift finds the same
  // halfword in either lane.
  if (thumb) v = (v & 0xFFFF) | (v & 0xFFFF) << 16;
  return v;
}

template <uint32_t w>
uint32_t GbaBus::read_cart(uint32_t address) {
  const uint32_t offset = address & 0x1FFFFFF;
  // The highest start, counted from 0xC4, that keeps the whole access within 0xC4-0xC9: a word may
  // start no later than 0xC6. Offsets below 0xC4 wrap to huge unsigned values in the test below,
  // so one comparison checks both ends.
  const uint32_t span = w == 1 ? 5 : w == 2 ? 4 : 2;
  if (offset - 0xC4 <= span && gpio.readable && gpio.any_enabled()) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < w; ++i) v |= static_cast<uint32_t>(gpio.read_u8(offset + i)) << (8 * i);
    return v;
  }
  // With an EEPROM present the whole 0x0D bank belongs to it, ahead of any ROM there, and a read
  // of any width makes one eeprom_read_bit call.
  if (save.eeprom_present && (address & 0xFF000000) == 0x0D000000) return save.eeprom_read_bit();
  uint64_t at = 0;
  if (rom != nullptr && mapper.translate(offset, w, at)) {
    uint32_t v = 0;
    std::memcpy(&v, rom + at, w);
    return v;
  }
  // With no ROM behind the address, each halfword reads as the low 16 bits of its own halfword
  // index. Offset 0x100 gives 0x0080, and a word there gives 0x00810080, the upper half being the
  // next index. For index 0xFFFF the sum overflows, leaving 0x0000FFFF.
  const uint32_t h = (offset >> 1) & 0xFFFF;
  if (w == 1) return (offset & 1) ? h >> 8 : h & 0xFF;
  if (w == 2) return h;
  return h * 0x10001u + 0x10000u;
}

uint32_t GbaBus::read_sram_space(uint32_t address, uint32_t w) {
  const uint32_t offset = address - 0x0E000000;
  uint32_t b;
  if (save.sram_present) b = save.sram_read(offset);
  else if (save.flash_present) b = save.flash_read(offset);
  else {
    on_unmapped(address, 0, false, static_cast<uint8_t>(w));
    return 0;
  }
  // One byte is read from the media and repeated across the access width: 0x5A becomes 0x5A5A or
  // 0x5A5A5A5A.
  return b * (w == 1 ? 1u : w == 2 ? 0x0101u : 0x01010101u);
}

namespace {

// kData: a guest load, whose words from the BIOS last_bios_word records; false for an
// opcode fetch, to which the BIOS is readable (the code fetched there runs in it).
template <uint32_t w, bool kData>
uint32_t bus_read(GbaBus& b, uint32_t address) {
  switch (address >> 24) {
    case 0x0:
      if (address < 0x4000) {
        if (b.bios != nullptr && (!kData || b.bios_readable)) {
          if (w == 1) return b.bios->read_u8(address);
          if (w == 2) return b.bios->read_u16(address);
          // Only word loads update last_bios_word; byte and halfword loads and opcode fetches
          // leave it alone.
          if constexpr (kData) return b.last_bios_word = b.bios->read_u32(address);
          return b.bios->read_u32(address);
        }
        // Reached when no image is attached, or by a data read while bios_readable is 0.
        return lane_shift(b.bios_latch, address, w);
      }
      break;
    case 0x2: return load<w>(b.ewram, 0x3FFFF, address & 0x3FFFF);
    case 0x3: return load<w>(b.iwram, 0x7FFF, address & 0x7FFF);
    case 0x4: {
      const uint32_t offset = address - 0x04000000;
      // The memory-control word repeats every 64 KiB of the I/O bank, and the unsigned subtraction
      // rejects offsets below 0x800. With the default 0x0D000020, a byte read at 0x04000803 gives
      // 0x0D.
      if ((offset & 0xFFFF) - 0x800 <= 3) return (b.memory_control >> ((offset & 3) * 8)) & width_mask(w);
      if (w == 1) return b.io.read_u8(offset);
      if (w == 2) return b.io.read_u16(offset);
      return b.io.read_u32(offset);
    }
    case 0x5: return load<w>(b.palette, 0x3FF, address & 0x3FF);
    case 0x6: {
      const uint32_t offset = address & 0x1FFFF;
      // The last byte must also be inside VRAM: a halfword at 0x17FFF would reach 0x18000 and so
      // reads 0.
      return offset + w - 1 < GbaBus::kVramSize ? load<w>(b.vram, 0x1FFFF, offset) : 0;
    }
    case 0x7: return load<w>(b.oam, 0x3FF, address & 0x3FF);
    default:
      break;
  }
  // Bank 0 past the BIOS, bank 1 and everything from 0x10000000 up end here. on_unmapped receives
  // the full 32-bit word, while the reader gets only the lanes for its address and width.
  const uint32_t v = b.open_bus_value(b.access_pc, b.access_thumb);
  b.on_unmapped(address, v, false, static_cast<uint8_t>(w));
  return lane_shift(v, address, w);
}

}  // namespace

template <uint32_t W, bool kData>
uint32_t GbaBus::read_width(uint32_t address) {
  // bus_read has no case for cartridge or save space and would treat both as unmapped, so they
  // must be taken out first.
  const uint32_t r = address >> 24;
  if (r >= 0x8 && r <= 0xD) return read_cart<W>(address);
  if (r == 0xE || r == 0xF) return read_sram_space(address, W);
  return bus_read<W, kData>(*this, address);
}

uint8_t GbaBus::read_u8(uint32_t address) { return static_cast<uint8_t>(read_width<1>(address)); }
uint16_t GbaBus::read_u16(uint32_t address) { return static_cast<uint16_t>(read_width<2>(address)); }
uint32_t GbaBus::read_u32(uint32_t address) { return read_width<4>(address); }
uint16_t GbaBus::fetch_u16(uint32_t pc) { return static_cast<uint16_t>(read_width<2, false>(pc)); }
uint32_t GbaBus::fetch_u32(uint32_t pc) { return read_width<4, false>(pc); }

void GbaBus::write_memory_control(uint32_t offset, uint32_t value, uint32_t w) {
  const uint32_t s = (offset & 3) * 8;
  const uint32_t mask = static_cast<uint32_t>(static_cast<uint64_t>(width_mask(w)) << s);
  // Merges only the written lanes. Byte 0x0E at offset 0x803 has shift 24 and mask 0xFF000000,
  // turning 0x0D000020 into 0x0E000020.
  memory_control = ((value << s) & mask) | (memory_control & ~mask);
  // The wait setting sits in the top byte, so the tables are updated only when the write reaches
  // it.
  if (mask > 0xFFFFFF) apply_memory_control(*waits, memory_control);
}

void GbaBus::check_waitcnt(uint32_t offset, uint32_t w) {
  // Continues only if the write overlaps 0x204-0x205. A word at 0x202 covers 0x202-0x205 and
  // counts.
  if (offset > 0x205 || offset + w <= 0x204) return;
  const uint16_t value = io.stored_u16(0x204);
  // Clears bits 13 and 15, so 0xFFFF becomes 0x5FFF. The masked value goes back through io
  // directly, not through write_width, so this check does not run again.
  const uint16_t masked = value & 0x5FFF;
  if (masked != value) io.write_u16(0x204, masked);
  decode_waitcnt(*waits, masked);
}

void GbaBus::write_cart(uint32_t address, uint32_t value, uint32_t w) {
  const uint32_t offset = address & 0x1FFFFFF;
  // An active mapper claims the 256 bytes from 0x08800100, and their mirrors in the other two ROM
  // views, before any other device. Byte writes there are counted as unmapped.
  if (mapper.active && (address & 0x1FFFF00) == 0x800100) {
    if (w == 2) mapper.write_u16(address, static_cast<uint16_t>(value));
    else if (w == 4) mapper.write_u32(address, value);
    else on_unmapped(address, value, true, 1);
    return;
  }
  const uint32_t span = w == 1 ? 5 : w == 2 ? 4 : 2;
  // Unlike read_cart, this does not require gpio.readable, so the port can be written while reads
  // at the same offsets still show ROM.
  if (offset - 0xC4 <= span && gpio.any_enabled()) {
    gpio.write(offset, value);
    return;
  }
  if (save.eeprom_present && (address & 0xFF000000) == 0x0D000000) {
    // Only bit 0 of the value goes to the EEPROM, one bit per access whatever the width.
    save.eeprom_write_bit(value & 1);
    return;
  }
  on_unmapped(address, value, true, static_cast<uint8_t>(w));
}

void GbaBus::write_sram_space(uint32_t address, uint32_t value, uint32_t w) {
  const uint32_t offset = address - 0x0E000000;
  if (save.sram_present) save.sram_write(offset, static_cast<uint8_t>(value));
  else if (save.flash_present) save.flash_write(offset, static_cast<uint8_t>(value));
  else on_unmapped(address, value, true, static_cast<uint8_t>(w));
}

namespace {

template <uint32_t w>
void bus_write(GbaBus& b, uint32_t address, uint32_t value) {
  switch (address >> 24) {
    case 0x0:
      if (address < 0x4000) return;  // BIOS is read-only
      break;
    case 0x2: store<w>(b.ewram, 0x3FFFF, address & 0x3FFFF, value); return;
    case 0x3: store<w>(b.iwram, 0x7FFF, address & 0x7FFF, value); return;
    case 0x5: store<w>(b.palette, 0x3FF, address & 0x3FF, value); return;
    case 0x6: {
      const uint32_t offset = address & 0x1FFFF;
      if (offset + w - 1 < GbaBus::kVramSize) store<w>(b.vram, 0x1FFFF, offset, value);
      return;
    }
    case 0x7: store<w>(b.oam, 0x3FF, address & 0x3FF, value); return;
    default:
      break;
  }
  b.on_unmapped(address, value, true, static_cast<uint8_t>(w));
}

}  // namespace

template <uint32_t W>
void GbaBus::write_width(uint32_t address, uint32_t value) {
  const uint32_t r = address >> 24;
  if (r == 0x4) {
    const uint32_t offset = address - 0x04000000;
    // Taken out before the I/O file, using the same 64 KiB repeat as bus_read.
    if ((offset & 0xFFFF) - 0x800 <= 3) return write_memory_control(offset, value, W);
    if constexpr (W == 1) io.write_u8(offset, static_cast<uint8_t>(value));
    else if constexpr (W == 2) io.write_u16(offset, static_cast<uint16_t>(value));
    else io.write_u32(offset, value);
    // Must follow the store, because it reads the WAITCNT value back from io.
    check_waitcnt(offset, W);
    return;
  }
  if (r >= 0x8 && r <= 0xD) return write_cart(address, value, W);
  if (r == 0xE || r == 0xF) return write_sram_space(address, value, W);
  bus_write<W>(*this, address, value);
}

void GbaBus::write_u8(uint32_t address, uint8_t value) { write_width<1>(address, value); }
void GbaBus::write_u16(uint32_t address, uint16_t value) { write_width<2>(address, value); }
void GbaBus::write_u32(uint32_t address, uint32_t value) { write_width<4>(address, value); }

uint32_t GbaBus::mem_cycles(uint32_t address, uint8_t width, bool sequential) {
  // The wait tables are indexed by the top address byte, so higher addresses are answered before
  // any lookup.
  if (address > 0x0FFFFFFF) return 1;
  const uint32_t r = address >> 24;
  const RuntimeWaits& w = *waits;
  // Save space moves a single byte per access, so width and sequential do not change its cost.
  if (r >= 0xE) return w.n16[r] + 1u;
  if (width == 4) return (sequential ? w.s32[r] : w.n32[r]) + 1u;
  return (sequential ? w.s16[r] : w.n16[r]) + 1u;
}

uint32_t GbaBus::fetch_waits(uint32_t pc, bool thumb, bool sequential) {
  // Unlike mem_cycles, this returns wait states without the access cycle itself, hence 0 here
  // where mem_cycles gives 1.
  if (pc > 0x0FFFFFFF) return 0;
  const uint32_t r = pc >> 24;
  const RuntimeWaits& w = *waits;
  if (thumb) return sequential ? w.s16[r] : w.n16[r];
  return sequential ? w.s32[r] : w.n32[r];
}

uint32_t GbaBus::prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) {
  return RuntimeWaits::prefetch_cycles(*waits, cycles, pc, thumb);
}

void GbaBus::bind_waits(RuntimeWaits* shared) {
  if (shared != nullptr) {
    // The previous bus must copy its tables back to its own_waits before shared is overwritten
    // below; otherwise it would lose them and go on pointing at a record that now describes this
    // bus.
    if (g_current_bus != nullptr && g_current_bus != this) g_current_bus->bind_waits(nullptr);
    // Binding again to the same record copies nothing and only makes this bus current.
    if (waits != shared) {
      *shared = *waits;
      waits = shared;
    }
    g_current_bus = this;
    return;
  }
  // The values are copied out before the pointer moves, so unbinding keeps the current timing.
  if (waits != &own_waits) {
    own_waits = *waits;
    waits = &own_waits;
  }
  if (g_current_bus == this) g_current_bus = nullptr;
}

void GbaBus::refresh_waits() {
  decode_waitcnt(*waits, io.stored_u16(0x204));
  // Turns the EWRAM wait already in the table back into control-word form: a wait of 2 gives 13 in
  // the top byte, 0x0D000000. The memory_control field itself is neither read nor changed.
  apply_memory_control(*waits, (15u - (waits->n16[2] & 0xFu)) << 24);
}

const uint8_t* GbaBus::host_span(uint32_t address, uint32_t count) const {
  if (count == 0) return nullptr;
  // Computed in 64 bits so that the end of the 0xFF bank is 0x100000000 and does not wrap to 0.
  // Ranges crossing a 16 MiB bank are refused.
  const uint64_t page_end = (static_cast<uint64_t>(address >> 24) + 1) << 24;
  if (static_cast<uint64_t>(address) + count > page_end) return nullptr;
  const uint32_t r = address >> 24;
  if (r == 0x2 || r == 0x3) {
    const uint8_t* mem = r == 0x2 ? ewram : iwram;
    const uint32_t mask = r == 0x2 ? 0x3FFFF : 0x7FFF;
    const uint32_t o = address & mask;
    // At IWRAM offset 0x7FF0 sixteen bytes still fit and yield a direct pointer; seventeen wrap
    // and go through the scratch buffer.
    if (count <= mask - o + 1) return mem + o;
    if (count > sizeof g_span_scratch) return nullptr;
    for (uint32_t i = 0; i < count; ++i) g_span_scratch[i] = mem[(o + i) & mask];
    return g_span_scratch;
  }
  // Cartridge space is served only with an active mapper. Null therefore does not mean unmapped:
  // plain ROM, palette, VRAM, OAM and I/O return it too.
  if (r >= 0x8 && r <= 0xD && mapper.active && rom != nullptr) {
    const uint32_t o = address & 0x1FFFFFF;
    if (o >= GbaRomMapper::kWindow) return nullptr;
    uint64_t first = 0;
    uint64_t last = 0;
    if (!mapper.translate(o, 1, first) || !mapper.translate(o + count - 1, 1, last)) return nullptr;
    // A range no longer than a page touches at most two pages, so comparing the translated first
    // and last bytes is enough to show that it is contiguous in rom.
    if (count <= GbaRomMapper::kPage - (o & 0x1FF) || (count <= GbaRomMapper::kPage && last == first + count - 1))
      return rom + first;
    if (count > sizeof g_span_scratch) return nullptr;
    // The pages may sit anywhere in rom, so each byte is translated on its own. A failure midway
    // returns null with the scratch already partly overwritten.
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t at = 0;
      if (!mapper.translate(o + i, 1, at)) return nullptr;
      g_span_scratch[i] = rom[at];
    }
    return g_span_scratch;
  }
  return nullptr;
}

void GbaBus::save_snapshot(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + kSnapshotSize);
  fields::SectionWriter w(out);
  // The order of these writes is the format; load_snapshot has to read the parts in the same
  // sequence.
  describe_bus_memory(w, *this);
  w.u64(unmapped_count);
  rtc.save_snapshot(out);
  mapper.save_snapshot(out);
  const BusWaitState waited{memory_control, waits->n16[2], waits->prefetch_head};
  describe_bus_waits(w, waited);
}

void GbaBus::load_snapshot(SnapshotReader& in) {
  fields::SectionReader r(in);
  describe_bus_memory(r, *this);
  r.u64(unmapped_count);
  // A stream may end before the clock, the mapper or the wait state. A missing clock or mapper
  // part leaves that device as it was.
  if (in.remaining() != 0) rtc.load_snapshot(in);
  if (in.remaining() != 0) mapper.load_snapshot(in);
  // Defaults go in first, so a stream without wait state does not inherit the timing in use before
  // the load.
  gba::reset_waits(*waits);
  memory_control = kDefaultMemoryControl;
  if (in.remaining() != 0) {
    BusWaitState saved;
    describe_bus_waits(r, saved);
    memory_control = saved.memory_control;
    // A wait outside 1-15 is ignored and the reset value stays. The tables take the wait from
    // ewram_wait, not from the restored memory_control.
    if (saved.ewram_wait >= 1 && saved.ewram_wait <= 15) apply_memory_control(*waits, (15u - saved.ewram_wait) << 24);
    waits->prefetch_head = saved.prefetch_head;
  }
  // Runs last because it builds on the EWRAM wait set above. The I/O registers are not part of
  // this stream, so WAITCNT is whatever io holds at this point.
  refresh_waits();
}

}  // namespace gba
