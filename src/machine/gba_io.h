// I/O register file 0x04000000-0x040003FF: register bytes, key input, IF/IE,
// halt, serial, timers, DMA, the sound-register forward and the write capture
// ring, plus the "IO_0" savestate payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/bus.h"
#include "base/byte_codec.h"
#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

class GbaApu;
class GbaIo;
class GbaPpu;

// A link-cable style serial device (none ships; tests implement it).
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual uint16_t read16(uint32_t offset) = 0;
  virtual void write16(uint32_t offset, uint16_t value, uint16_t mask) = 0;
  virtual void advance(uint32_t cycles, GbaIo& io) = 0;
  virtual uint32_t cycles_to_event() = 0;
  virtual void owner_changed() = 0;

  GbaIo* owner = nullptr;
};

// One captured guest I/O write.
struct MmioCaptureEntry {
  uint64_t cycle;
  uint32_t address;
  uint32_t value;
  uint32_t size;
  uint32_t pc;
};

// Process-wide capture ring (TESSEL_MMIO_CAP / TESSEL_MMIO_DUMP).
bool mmio_capture_enabled();
uint64_t mmio_capture_total();
uint64_t mmio_capture_oldest();
uint64_t mmio_capture_read(uint64_t start, uint64_t max, MmioCaptureEntry* out, uint64_t* first);

// Guest time and PC stamped on captures and warnings. The runtime points these
// at its cycle counter and R15; both read as 0 until then.
void set_guest_context(const uint64_t* cycles, const uint32_t* pc);

const char* dma_ram_backend_name();

class GbaIo {
 public:
  static constexpr uint32_t kSize = 0x400;
  static constexpr size_t kSnapshotSize = 1169;
  static constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
  // The most cycles DMA can owe the CPU between two accountings: all four
  // channels running 0x10000 units, each unit a source and a destination
  // access of at most 32 cycles (EWRAM at its slowest wait), plus the set-up.
  static constexpr uint32_t kMaxDmaAccessCycles = 32;
  static constexpr uint32_t kMaxDmaPendingCycles = 4 * (2 * kMaxDmaAccessCycles * 0x10000u + 2);

  GbaIo();
  ~GbaIo();
  GbaIo(const GbaIo&) = delete;
  GbaIo& operator=(const GbaIo&) = delete;

  uint8_t read_u8(uint32_t offset);
  uint16_t read_u16(uint32_t offset);
  uint32_t read_u32(uint32_t offset);
  void write_u8(uint32_t offset, uint8_t value);
  void write_u16(uint32_t offset, uint16_t value);
  void write_u32(uint32_t offset, uint32_t value);

  void set_keys(uint16_t mask);
  void set_synth_keys(uint16_t mask);
  void request_irq(uint16_t bits);
  bool irq_pending() const;
  uint16_t dispstat() const { return stored_u16(0x004); }

  // No link device and no transfer running: serial has no event and nothing to advance.
  bool serial_idle() const { return serial == nullptr && serial_active == 0; }
  uint32_t serial_cycles_to_event() const { return serial_idle() ? kNoEvent : serial_event_cycles(); }
  void advance_serial(uint32_t cycles) {
    if (!serial_idle()) advance_serial_running(cycles);
  }
  void attach_serial(SerialDevice* device);

  // Timers; with none enabled there is no event and nothing to advance.
  bool timers_running() const {
    return ((timer_control[0] | timer_control[1] | timer_control[2] | timer_control[3]) & 0x80) != 0;
  }
  uint32_t cycles_to_timer_event() const { return timers_running() ? timer_event_cycles() : kNoEvent; }
  void advance_timers(uint32_t cycles) {
    if (timers_running()) advance_running_timers(cycles);
  }

  // DMA.
  void dma_run_immediate(uint32_t n);
  // Runs the enabled channels whose start timing is `timing` (1 vblank, 2 hblank).
  void dma_trigger(uint32_t timing) {
    // The enable bits of DMA0CNT_H .. DMA3CNT_H.
    if (((regs[0xBB] | regs[0xC7] | regs[0xD3] | regs[0xDF]) & 0x80u) != 0) dma_trigger_enabled(timing);
  }
  void dma_trigger_enabled(uint32_t timing);
  void dma_sound_fifo(uint32_t n);
  uint32_t dma_cost(uint32_t source, uint32_t destination, bool word, uint32_t count) const;

  void save_snapshot(std::vector<uint8_t>& out) const;
  // A short payload zero-fills what is missing and clears reader.ok; a payload
  // with a timer prescale count no prescaler can leave (>= 1024) is refused
  // with nothing changed. True when the whole payload was taken.
  bool load_snapshot(SnapshotReader& reader, std::string* error = nullptr);

  uint16_t stored_u16(uint32_t offset) const { return base::load_le16(regs + offset); }
  uint32_t stored_u32(uint32_t offset) const { return base::load_le32(regs + offset); }

  SerialDevice* serial = nullptr;
  // Set by gba::Machine; either may be null: without a picture unit DISPSTAT
  // and VCOUNT read as stored, without a bus DMA does nothing. EEPROM width
  // hints reach the save media when `bus` is a GbaBus.
  GbaPpu* ppu = nullptr;
  armv4t::Bus* bus = nullptr;
  GbaApu* apu = nullptr;  // set by the GbaBus this file belongs to
  uint8_t regs[kSize] = {};
  uint8_t halted = 0;
  uint16_t keys_primary = 0x3FF;
  uint16_t keys_synth = 0x3FF;
  uint64_t io_unhandled = 0;
  uint64_t dma_runs[4] = {};
  uint64_t dma_units[4] = {};
  uint16_t timer_reload[4] = {};
  uint16_t timer_counter[4] = {};
  uint16_t timer_control[4] = {};
  uint32_t timer_prescale[4] = {};
  uint32_t dma_src[4] = {};
  uint32_t dma_dst[4] = {};
  uint8_t serial_active = 0;
  uint32_t serial_remaining = 0;
  uint32_t dma_pending_cycles = 0;

 private:
  void store_u16(uint32_t offset, uint16_t value) { base::store_le16(regs + offset, value); }
  bool serial_routed(uint32_t offset) const;
  void unhandled(uint32_t offset, uint32_t width, bool is_write, uint32_t value);
  void capture(uint32_t offset, uint32_t value, uint32_t size);
  void write_u16_dispatch(uint32_t offset, uint16_t value);
  void note_affine(uint32_t offset);
  uint16_t live_dispstat() const;
  void timer_write_control(uint32_t n, uint16_t value);
  void dma_write_control(uint32_t n, uint16_t value);
  void eeprom_width_hint(uint32_t n, uint32_t destination, uint32_t count);
  void clock_sound(uint32_t n);
  uint32_t serial_event_cycles() const;
  void advance_serial_running(uint32_t cycles);
  uint32_t timer_event_cycles() const;
  void advance_running_timers(uint32_t cycles);
};

// Field lists of the register file (machine/state_fields.h); T is GbaIo or a
// staging struct with the same names whose `regs` is a view.

// The registers and the halt, first in both formats.
template <class V, class T>
void describe_io_regs(V& v, T& io) {
  v.bytes(io.regs, GbaIo::kSize);
  v.flag(io.halted);
}

// Timers and DMA addresses, in both formats.
template <class V, class T>
void describe_io_timers(V& v, T& io) {
  fields::u16s(v, io.timer_reload);
  fields::u16s(v, io.timer_counter);
  fields::u16s(v, io.timer_control);
  fields::u32s(v, io.timer_prescale);
  fields::u32s(v, io.dma_src);
  fields::u32s(v, io.dma_dst);
}

// The stream's block.
template <class V, class T>
void describe_io_stream(V& v, T& io) {
  describe_io_regs(v, io);
  v.u16(io.keys_primary);
  v.u16(io.keys_synth);
  describe_io_timers(v, io);
  v.flag(io.serial_active);
  v.u32(io.serial_remaining);
  v.u32(io.dma_pending_cycles);
}

// The section: the registers, the debug counters, the timers.
template <class V, class T>
void describe_io_section(V& v, T& io) {
  describe_io_regs(v, io);
  v.u64(io.io_unhandled);
  fields::u64s(v, io.dma_runs);
  fields::u64s(v, io.dma_units);
  describe_io_timers(v, io);
}

}  // namespace gba
