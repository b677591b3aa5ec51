// Mutated BUS0, IO_0 and SAV0 payloads: every load either refuses or leaves a
// machine that keeps running in bounds (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/machine.h"

namespace {

struct Payloads {
  std::vector<uint8_t> bus0, io0, sav0;
};

Payloads valid_payloads() {
  auto bus = std::make_unique<gba::GbaBus>();
  bus->save.configure_eeprom(8192);
  bus->save.configure_flash(0x20000);
  bus->save.configure_sram(0x8000);
  bus->save.eeprom_write_bit(1);
  bus->rtc.set_epoch(1000, 0);
  bus->rtc.enabled_flag = 1;
  bus->io.write_u16(0x102, 0x80);
  Payloads p;
  bus->save_snapshot(p.bus0);
  bus->io.save_snapshot(p.io0);
  bus->save.save_snapshot(p.sav0);
  return p;
}

// Runs every device once in a way that would touch state read from the file.
void exercise(gba::GbaBus& bus) {
  for (uint32_t a : {0x0203FFFDu, 0x03007FFEu, 0x050003FDu, 0x06017FFEu, 0x070003FFu, 0x0E00FFFFu, 0x0D000000u})
    bus.write_u32(a, bus.read_u32(a) + 1);
  for (uint8_t p = 0; p < 16; ++p) bus.rtc.write_pins(p);
  for (int i = 0; i < 90; ++i) bus.save.eeprom_write_bit(static_cast<uint32_t>(i & 1));
  for (int i = 0; i < 70; ++i) bus.save.eeprom_read_bit();
  bus.save.flash_write(0x5555, 0xAA);
  bus.save.flash_write(0x2AAA, 0x55);
  bus.save.flash_write(0x5555, 0xA0);
  bus.save.flash_write(0xFFFF, 0x12);
  bus.save.flash_read(0xFFFF);
  bus.save.sram_read(0x1FFFFFF);
  bus.io.cycles_to_timer_event();
  bus.io.advance_timers(4096);
  bus.mem_cycles(0x02000000, 4, false);
  bus.prefetch_adjust(10, 0x08000000, true);
  bus.host_span(0x0203FFF0, 32);
}

TEST(PayloadFuzz, MutatedPayloadsStayInBounds) {
  const Payloads good = valid_payloads();
  std::mt19937 rng(20261218);
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaBus* target = &machine->bus;
  for (int round = 0; round < 300; ++round) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint8_t> bytes = kind == 0 ? good.bus0 : kind == 1 ? good.io0 : good.sav0;
      // Mutations aimed at the small fields near each payload's tail, where
      // the sizes, indices and clock state sit.
      const size_t tail = kind == 0 ? 0x60800 : kind == 1 ? 0 : 8192;
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        const size_t span = bytes.size() - tail;
        size_t at = tail + rng() % span;
        if (kind == 2 && rng() % 2) at = rng() % std::min<size_t>(bytes.size(), 8300);
        bytes[at] = static_cast<uint8_t>(rng());
      }
      if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
      gba::SnapshotReader r(bytes);
      if (kind == 0) target->load_snapshot(r);
      else if (kind == 1) target->io.load_snapshot(r);
      else target->save.load_snapshot(r);
      EXPECT_LE(r.cur, r.end);
      exercise(*target);
    }
  }
}

}  // namespace
