// The GBA memory map and the owner of every device on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/gba_apu.h"
#include "machine/gba_bios.h"
#include "machine/gba_gpio.h"
#include "machine/gba_gyro.h"
#include "machine/gba_io.h"
#include "machine/gba_rom_mapper.h"
#include "machine/gba_rtc.h"
#include "machine/gba_save_media.h"
#include "machine/gba_solar_sensor.h"
#include "machine/memory_bus.h"
#include "machine/runtime_waits.h"
#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

enum class BusRegion : uint8_t {
  bios,
  ewram,
  iwram,
  io,
  palette,
  vram,
  oam,
  cart_rom,
  cart_sram,
  unmapped,
};

BusRegion bus_region_of(uint32_t address);
uint32_t bus_region_offset(uint32_t address);

// Not copyable: the I/O file and the wait record point back into the bus.
// Multi-byte accesses that run past the end of a RAM region wrap byte by byte
// within the region's mirror; VRAM accesses reaching the hole at
// 0x18000-0x1FFFF read 0 and are dropped.
class GbaBus : public MemoryBus {
 public:
  static constexpr uint32_t kEwramSize = 0x40000;
  static constexpr uint32_t kIwramSize = 0x8000;
  static constexpr uint32_t kPaletteSize = 0x400;
  static constexpr uint32_t kVramSize = 0x18000;
  static constexpr uint32_t kOamSize = 0x400;
  static constexpr uint32_t kDefaultMemoryControl = 0x0D000020;
  static constexpr size_t kSnapshotSize = 395428;

  GbaBus();
  ~GbaBus() override;
  GbaBus(const GbaBus&) = delete;
  GbaBus& operator=(const GbaBus&) = delete;

  uint8_t read_u8(uint32_t address) final;
  uint16_t read_u16(uint32_t address) final;
  uint32_t read_u32(uint32_t address) final;
  void write_u8(uint32_t address, uint8_t value) final;
  void write_u16(uint32_t address, uint16_t value) final;
  void write_u32(uint32_t address, uint32_t value) final;
  uint32_t mem_cycles(uint32_t address, uint8_t width, bool sequential) final;
  uint32_t fetch_waits(uint32_t pc, bool thumb, bool sequential) final;
  uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) final;
  // Opcode fetches of the interpreter: what read_u16 and read_u32 return, except
  // that BIOS code is readable to its own fetch whatever bios_readable says. They
  // leave the bus as they found it (last_bios_word included), since generated code
  // fetches nothing.
  uint16_t fetch_u16(uint32_t pc);
  uint32_t fetch_u32(uint32_t pc);
  // Counts the access and, with TESSEL_LOG_UNMAPPED on, reports it.
  virtual void on_unmapped(uint32_t address, uint32_t value, bool is_write, uint8_t width);

  // The opcode the CPU prefetched after the instruction at pc.
  uint32_t open_bus_value(uint32_t pc, bool thumb) const;

  // Binds this bus's wait tables to `shared` (making it the current bus), or
  // moves them back to own_waits with null.
  void bind_waits(RuntimeWaits* shared);
  void refresh_waits();

  // Host pointer through which `count` guest bytes at `address` can be read,
  // or null. Ranges that wrap a RAM mirror or span mapper pages are copied into
  // a per-thread 64-byte scratch that stays valid until that thread's next call.
  const uint8_t* host_span(uint32_t address, uint32_t count) const;

  void save_snapshot(std::vector<uint8_t>& out) const;
  void load_snapshot(SnapshotReader& in);

  GbaBios* bios = nullptr;
  const uint8_t* rom = nullptr;
  uint64_t rom_size = 0;
  // The context of a read, which the read itself cannot see: whoever issues a
  // guest read sets it first.
  //   bios_readable: 1 while the reading code runs inside the BIOS (PC below
  //     0x4000); a BIOS read returns the image then, else lanes of bios_latch.
  //   access_pc, access_thumb: the reading instruction's PC and Thumb state; an
  //     unmapped read returns open_bus_value of them.
  // The runtime's bus_read_* and generated code's inline reads set all three
  // from R15 and CPSR.T before every read; so do the self-heal interpreter
  // paths, whose data reads go through bus_read_* (forced interpretation) or
  // set them from the reading instruction (the bridge), and whose opcode
  // fetches (fetch_u16, fetch_u32) need none of them. Any other reader (DMA,
  // the debug service, the session, tests) gets what the last data read left:
  // initially 1, 0 and 0. Writes use none of them. The bus's snapshot keeps
  // bios_readable, the machine-state stream all three.
  uint8_t bios_readable = 1;
  uint32_t bios_latch = 0;
  uint32_t access_pc = 0;
  uint8_t access_thumb = 0;
  RuntimeWaits own_waits;
  RuntimeWaits* waits = &own_waits;
  uint32_t memory_control = kDefaultMemoryControl;
  alignas(16) uint8_t ewram[kEwramSize];
  alignas(16) uint8_t iwram[kIwramSize];
  alignas(16) uint8_t palette[kPaletteSize];
  alignas(16) uint8_t vram[kVramSize];
  alignas(16) uint8_t oam[kOamSize];
  GbaIo io;
  GbaApu apu;
  GbaSaveMedia save;
  GbaRomMapper mapper;
  GbaRtc rtc;
  GbaGyro gyro;
  GbaGpio gpio;
  GbaSolarSensor solar;
  // The last word a guest load (read_u32) took from a readable BIOS.
  uint32_t last_bios_word = 0;
  uint64_t unmapped_count = 0;

 private:
  // One access path per width, inlined into the public accessors.
  template <uint32_t W, bool kData = true>
  [[gnu::always_inline]] inline uint32_t read_width(uint32_t address);
  template <uint32_t W>
  [[gnu::always_inline]] inline void write_width(uint32_t address, uint32_t value);
  template <uint32_t W>
  uint32_t read_cart(uint32_t address);
  void write_cart(uint32_t address, uint32_t value, uint32_t width);
  uint32_t read_sram_space(uint32_t address, uint32_t width);
  void write_sram_space(uint32_t address, uint32_t value, uint32_t width);
  void write_memory_control(uint32_t offset, uint32_t value, uint32_t width);
  void check_waitcnt(uint32_t offset, uint32_t width);
};

// The bus whose wait tables are bound to the runtime's shared record.
GbaBus* current_bus();

// Field lists of the bus (machine/state_fields.h); T is GbaBus or a staging
// struct with the same names whose memory blocks are views.

// Guest memory and the BIOS read state, first in both formats.
template <class V, class T>
void describe_bus_memory(V& v, T& b) {
  v.bytes(b.ewram, GbaBus::kEwramSize);
  v.bytes(b.iwram, GbaBus::kIwramSize);
  v.bytes(b.palette, GbaBus::kPaletteSize);
  v.bytes(b.vram, GbaBus::kVramSize);
  v.bytes(b.oam, GbaBus::kOamSize);
  v.u32(b.last_bios_word);
  v.flag(b.bios_readable);
}

// WAITCNT's memory-control word, the EWRAM wait (a u8 in the stream, a u32 in
// a section) and the prefetch buffer's head.
struct BusWaitState {
  uint32_t memory_control = 0;
  uint32_t ewram_wait = 0;
  uint32_t prefetch_head = 0;
};

template <class V, class T>
void describe_bus_waits(V& v, T& w) {
  v.u32(w.memory_control);
  fields::sized<1, 4>(v, w.ewram_wait);
  v.u32(w.prefetch_head);
}

}  // namespace gba
