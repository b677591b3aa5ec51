// DMA channels of the I/O register file.
#include <cstdio>

#include "base/state_entry.h"
#include "machine/env_switch.h"
#include "machine/gba_bus.h"
#include "machine/gba_io.h"

namespace gba {

namespace {

// One watched destination address, used by the trace output of the transfer loops; set stays false
// when env_number reports no value, and the loops then skip the address comparison.
struct DmaWatch {
  bool set = false;
  uint32_t address = 0;
};

DmaWatch read_watch() {
  DmaWatch w;
  uint64_t v = 0;
  if (env_number("TESSEL_DMA_WATCH_ADDR", v)) {
    w.set = true;
    w.address = static_cast<uint32_t>(v);
  }
  return w;
}

const DmaWatch& immediate_watch() {
  // The environment is read on the first call only, so a later change to the variable has no
  // effect. timed_watch keeps a separate cached copy for dma_trigger_enabled.
  static const DmaWatch w = read_watch();
  TESSEL_PROCESS_LIFETIME(w, "environment switch, read once and cached for the process");
  return w;
}

const DmaWatch& timed_watch() {
  static const DmaWatch w = read_watch();
  TESSEL_PROCESS_LIFETIME(w, "environment switch, read once and cached for the process");
  return w;
}

// A count register of 0 means the longest transfer, not an empty one: 0x4000 units on channels 0
// to 2 and 0x10000 on channel 3.
uint32_t channel_count(uint32_t n, uint16_t count) {
  if (count != 0) return count;
  return n == 3 ? 0x10000u : 0x4000u;
}

// Moves one unit through the bus and returns the value moved.
uint32_t move_unit(armv4t::Bus& bus, uint32_t src, uint32_t dst, bool word) {
  if (word) {
    const uint32_t v = bus.read_u32(src);
    bus.write_u32(dst, v);
    return v;
  }
  const uint16_t v = bus.read_u16(src);
  bus.write_u16(dst, v);
  return v;
}

}  // namespace

// Prices a whole transfer from its starting addresses: one non-sequential read and write, 2 extra
// cycles, then a sequential pair for each further unit. With pair costs of 6 and 4, four units
// take 6 + 2 + 3 * 4 = 20 cycles.
uint32_t GbaIo::dma_cost(uint32_t source, uint32_t destination, bool word, uint32_t count) const {
  if (bus == nullptr || count == 0) return 0;
  const uint8_t w = word ? 4 : 2;
  const uint32_t n = bus->mem_cycles(source, w, false) + bus->mem_cycles(destination, w, false);
  const uint32_t s = bus->mem_cycles(source, w, true) + bus->mem_cycles(destination, w, true);
  return n + 2 + (count - 1) * s;
}

// Only channel 3 transfers into 0x0Dxxxxxx reach the save media, which may settle the EEPROM size
// from the unit count. Both transfer paths call this before moving data.
void GbaIo::eeprom_width_hint(uint32_t n, uint32_t destination, uint32_t count) {
  if (n != 3 || (destination & 0xFF000000) != 0x0D000000) return;
  auto* gba_bus = dynamic_cast<GbaBus*>(bus);
  if (gba_bus == nullptr) return;
  GbaSaveMedia& save = gba_bus->save;
  if (save.eeprom_adopt_request(count))
    std::fprintf(stderr, "[tessel:save] EEPROM part taken from the game's requests: %s (%u-bit request, %zu bytes)\n",
                 save.eeprom_size == 512 ? "4 Kbit" : "64 Kbit", count, static_cast<size_t>(save.eeprom_size));
}

void GbaIo::dma_write_control(uint32_t n, uint16_t value) {
  const uint32_t base = 0xB0 + 12 * n;
  // The old enable bit has to be sampled before the store below overwrites it, since only a change
  // from 0 to 1 starts a channel.
  const bool was_enabled = regs[base + 0xB] & 0x80;
  store_u16(base + 0xA, value);
  if (was_enabled || !(value & 0x8000)) return;
  // The working addresses are latched at enable time, so later writes to the address registers do
  // not disturb a channel that waits for its trigger.
  dma_src[n] = stored_u32(base) & 0x0FFFFFFF;
  dma_dst[n] = stored_u32(base + 4);
  // Timing 0 runs at once, inside the register write; other timings wait for dma_trigger_enabled
  // or dma_sound_fifo.
  if (((value >> 12) & 3) == 0) dma_run_immediate(n);
}

// Runs the whole transfer before returning. It works from the address registers and leaves the
// latched dma_src and dma_dst as they were.
void GbaIo::dma_run_immediate(uint32_t n) {
  if (bus == nullptr || n > 3) return;
  const uint32_t base = 0xB0 + 12 * n;
  const uint16_t control = stored_u16(base + 0xA);
  const bool word = control & 0x400;
  const uint32_t u = word ? 4 : 2;
  const uint32_t c = channel_count(n, stored_u16(base + 8));
  // Clearing the low bits aligns the address to the unit: 0x02000003 becomes 0x02000000 for words
  // and 0x02000002 for halfwords.
  const uint32_t src0 = stored_u32(base) & ~(u - 1) & 0x0FFFFFFF;
  const uint32_t dst0 = stored_u32(base + 4) & ~(u - 1) & 0x0FFFFFFF;
  ++dma_runs[n];
  dma_units[n] += c;
  eeprom_width_hint(n, dst0, c);
  const uint32_t src_ctl = (control >> 7) & 3;
  const uint32_t dst_ctl = (control >> 5) & 3;
  const DmaWatch& watch = immediate_watch();
  uint32_t src = src0;
  uint32_t dst = dst0;
  for (uint32_t i = 0; i < c; ++i) {
    move_unit(*bus, src, dst, word);
    if (watch.set && watch.address == dst) {
      // The trace reads the destination back through the bus, so it shows what is there after the
      // write, not the value that was sent.
      const uint32_t seen = word ? bus->read_u32(dst) : bus->read_u16(dst);
      std::fprintf(stderr,
                   "[dma-watch] ch=%d dad=0x%08X (hit 0x%08X) src=0x%08X val=0x%08X size=%u word=%u/%u cnt_h=0x%04X\n",
                   static_cast<int>(n), dst0, dst, src, seen, u, i, c, unsigned{control});
    }
    // Control 1 steps down and 2 holds the address; 0 and 3 both step up.
    if (src_ctl == 1) src -= u;
    else if (src_ctl != 2) src += u;
    if (dst_ctl == 1) dst -= u;
    else if (dst_ctl != 2) dst += u;
  }
  dma_pending_cycles += dma_cost(src0, dst0, word, c);
  // Without the repeat bit the channel switches itself off. The control register is read afresh so
  // that a change made to it during the transfer is kept.
  if (!(control & 0x200)) store_u16(base + 0xA, stored_u16(base + 0xA) & 0x7FFF);
  // Channels 0 to 3 raise interrupt bits 8 to 11.
  if (control & 0x4000) request_irq(static_cast<uint16_t>(1u << (8 + n)));
}

// Runs, in channel order, each enabled channel whose timing field matches. Addresses come from the
// latched copies, so a repeating channel carries on where it stopped, while the unit count is
// taken from its register on every trigger.
void GbaIo::dma_trigger_enabled(uint32_t timing) {
  if (bus == nullptr) return;
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t base = 0xB0 + 12 * n;
    const uint16_t control = stored_u16(base + 0xA);
    if (!(control & 0x8000) || ((control >> 12) & 3) != timing) continue;
    const bool word = control & 0x400;
    const uint32_t u = word ? 4 : 2;
    const uint32_t c = channel_count(n, stored_u16(base + 8));
    uint32_t dst = dma_dst[n] & ~(u - 1);
    eeprom_width_hint(n, dst, c);
    uint32_t src = dma_src[n] & ~(u - 1);
    dma_pending_cycles += dma_cost(src, dst, word, c);
    const uint32_t src_ctl = (control >> 7) & 3;
    const uint32_t dst_ctl = (control >> 5) & 3;
    const DmaWatch& watch = timed_watch();
    for (uint32_t i = 0; i < c; ++i) {
      const uint32_t v = move_unit(*bus, src, dst, word);
      if (watch.set && watch.address == dst)
        std::fprintf(stderr,
                     "[dma-watch:timed] mode=%d ch=%d dad=0x%08X src=0x%08X val=0x%08X size=%u word=%u/%u "
                     "cnt_h=0x%04X\n",
                     static_cast<int>(timing), static_cast<int>(n), dst, src, v, u, i, c, unsigned{control});
      if (src_ctl == 0) src += u;
      else if (src_ctl == 1) src -= u;
      if (dst_ctl == 1) dst -= u;
      else if (dst_ctl != 2) dst += u;
    }
    dma_units[n] += c;
    ++dma_runs[n];
    dma_src[n] = src;
    if (control & 0x200) {
      // Destination control 3 counts up during the transfer and then returns to the register's
      // address for the next trigger; the source is never reloaded here.
      dma_dst[n] = dst_ctl == 3 ? (stored_u32(base + 4) & 0x0FFFFFFF) : dst;
    } else {
      dma_dst[n] = dst;
      // Clearing the enable bit also lets the next write that sets it count as a new start and
      // latch the addresses again.
      store_u16(base + 0xA, stored_u16(base + 0xA) & 0x7FFF);
    }
    if (control & 0x4000) request_irq(static_cast<uint16_t>(1u << (8 + n)));
  }
}

// Refills a sound FIFO with four words, ignoring the count register and holding the destination
// still. The channel must be 1 or 2, enabled, set to timing 3 and to word units; it stays enabled
// afterwards.
void GbaIo::dma_sound_fifo(uint32_t n) {
  if (bus == nullptr || (n != 1 && n != 2)) return;
  const uint32_t base = 0xB0 + 12 * n;
  const uint16_t control = stored_u16(base + 0xA);
  if (!(control & 0x8000) || ((control >> 12) & 3) != 3 || !(control & 0x400)) return;
  // A latched address of 0 counts as not latched and falls back to the register.
  uint32_t src = dma_src[n] != 0 ? dma_src[n] : (stored_u32(base) & 0x0FFFFFFF);
  uint32_t dst = dma_dst[n] != 0 ? dma_dst[n] : stored_u32(base + 4);
  src &= ~3u;
  dst &= ~3u;
  ++dma_runs[n];
  dma_units[n] += 4;
  dma_pending_cycles += dma_cost(src, dst, true, 4);
  const uint32_t src_ctl = (control >> 7) & 3;
  for (uint32_t i = 0; i < 4; ++i) {
    move_unit(*bus, src, dst, true);
    if (src_ctl == 1) src -= 4;
    else if (src_ctl != 2) src += 4;
  }
  dma_src[n] = src;
  dma_dst[n] = dst;
  if (control & 0x4000) request_irq(static_cast<uint16_t>(1u << (8 + n)));
}

}  // namespace gba
