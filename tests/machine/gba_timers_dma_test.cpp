#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine/machine.h"

namespace {

struct MachineFixture : testing::Test {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaIo& io = bus->io;
  std::vector<uint8_t> rom = std::vector<uint8_t>(0x1000);
  void SetUp() override {
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i);
    machine->insert_cartridge(rom.data(), rom.size());
  }
  void start_timer(uint32_t n, uint16_t reload, uint16_t control) {
    bus->write_u16(0x04000100 + 4 * n, reload);
    bus->write_u16(0x04000102 + 4 * n, control);
  }
  void setup_dma(uint32_t n, uint32_t src, uint32_t dst, uint16_t count, uint16_t control) {
    const uint32_t base = 0x040000B0 + 12 * n;
    bus->write_u32(base, src);
    bus->write_u32(base + 4, dst);
    bus->write_u16(base + 8, count);
    bus->write_u16(base + 10, control);
  }
};

TEST_F(MachineFixture, TimerOverflowsRaiseIrqAndClockFifoA) {
  for (int i = 0; i < 8; ++i) bus->write_u32(0x040000A0, 0x01020304u * (i + 1));
  ASSERT_EQ(bus->apu.fifo_a.count, 8);
  start_timer(0, 0xFFFF, 0x00C0);
  EXPECT_EQ(io.cycles_to_timer_event(), 1u);
  io.advance_timers(5);
  EXPECT_EQ(io.timer_counter[0], 0xFFFF);
  EXPECT_EQ(bus->read_u16(0x04000100), 0xFFFF);
  EXPECT_NE(io.read_u16(0x202) & 0x08, 0);
  // Five samples taken: one word plus one byte of the next.
  EXPECT_EQ(bus->apu.fifo_a.count, 6);
}

TEST_F(MachineFixture, TimerCascadeAndPrescaler) {
  start_timer(0, 0xFFFE, 0x0080);    // overflows every 2 cycles
  start_timer(1, 0x0000, 0x0084);    // counts timer 0 overflows
  start_timer(2, 0xFFFF, 0x00C4);    // cascades on timer 1
  io.advance_timers(6);
  EXPECT_EQ(io.timer_counter[1], 3);
  EXPECT_EQ(io.timer_counter[2], 0xFFFF);
  EXPECT_EQ(io.read_u16(0x202) & 0x20, 0);
  EXPECT_EQ(io.cycles_to_timer_event(), 2u);  // cascaded timers never schedule

  start_timer(3, 0x1234, 0x0083);  // prescaler 1024
  io.advance_timers(1000);
  EXPECT_EQ(io.timer_counter[3], 0x1234);
  EXPECT_EQ(io.timer_prescale[3], 1000u);
  // Stop timer 0 so that timer 3 alone schedules; a stop-start reloads and
  // clears the prescaler.
  bus->write_u16(0x04000102, 0);
  bus->write_u16(0x0400010E, 0x0000);
  bus->write_u16(0x0400010E, 0x0083);
  io.advance_timers(1000);
  EXPECT_EQ(io.cycles_to_timer_event(), (0x10000u - 0x1234u) * 1024u - 1000u);
}

// The scheduler's event lands exactly on the overflow: one cycle short
// leaves the timer counting, the next cycle overflows it.
TEST_F(MachineFixture, TimerEventTimingMatchesOverflow) {
  struct Case {
    uint16_t reload;
    uint16_t prescaler_select;
    uint32_t warmup;  // cycles run before asking for the event
  };
  const Case cases[] = {{0xFFFF, 0, 0}, {0xFF00, 1, 0}, {0xFF00, 1, 63}, {0xFFF0, 2, 300},
                        {0x0000, 0, 5}, {0xFFFE, 3, 1023}, {0x8000, 3, 2047}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.reload << " sel " << c.prescaler_select << " +" << c.warmup);
    bus->write_u16(0x04000102, 0);
    bus->write_u16(0x04000202, 0xFFFF);
    start_timer(0, c.reload, static_cast<uint16_t>(0x00C0 | c.prescaler_select));
    io.advance_timers(c.warmup);
    const uint32_t wait = io.cycles_to_timer_event();
    ASSERT_NE(wait, gba::GbaIo::kNoEvent);
    if (wait > 1) {
      io.advance_timers(wait - 1);
      EXPECT_EQ(io.read_u16(0x202) & 0x08, 0);
      EXPECT_EQ(io.cycles_to_timer_event(), 1u);
      io.advance_timers(1);
    } else {
      io.advance_timers(wait);
    }
    EXPECT_NE(io.read_u16(0x202) & 0x08, 0);
    EXPECT_EQ(io.timer_counter[0], c.reload);
  }
}

TEST_F(MachineFixture, TimerReloadAndRestartRules) {
  start_timer(0, 0x1000, 0x0080);
  io.advance_timers(0x10);
  EXPECT_EQ(io.timer_counter[0], 0x1010);
  bus->write_u16(0x04000100, 0x8000);  // new reload: counter unchanged
  EXPECT_EQ(io.timer_counter[0], 0x1010);
  EXPECT_EQ(bus->read_u8(0x04000100), 0x00);  // the bytes show the reload until the next copy
  bus->write_u16(0x04000102, 0x0080);  // already running: no reload
  EXPECT_EQ(io.timer_counter[0], 0x1010);
  io.advance_timers(0x10000 - 0x1010);  // exactly one overflow
  EXPECT_EQ(io.timer_counter[0], 0x8000);
  io.advance_timers(0x8000 * 3 + 5);  // three more overflows in one call
  EXPECT_EQ(io.timer_counter[0], 0x8005);
  bus->write_u16(0x04000102, 0x0000);
  io.advance_timers(100);
  EXPECT_EQ(io.timer_counter[0], 0x8005);
  EXPECT_EQ(io.cycles_to_timer_event(), gba::GbaIo::kNoEvent);
}

TEST_F(MachineFixture, DmaCost) {
  EXPECT_EQ(io.dma_cost(0x08000000, 0x040000A0, true, 4), 32u);
  EXPECT_EQ(io.dma_cost(0x08000000, 0x040000A0, true, 0), 0u);
  EXPECT_EQ(io.dma_cost(0x02000000, 0x03000000, false, 2), 3u + 1u + 2u + 4u);
  io.bus = nullptr;
  EXPECT_EQ(io.dma_cost(0x08000000, 0x040000A0, true, 4), 0u);
}

TEST_F(MachineFixture, ImmediateDmaCountsAndAddressControl) {
  struct Case {
    uint32_t channel;
    uint16_t count;
    uint16_t control;  // enable and timing added below
    uint32_t units;
    uint32_t src_step;  // bytes the source moves per unit (0 fixed, -2/-4 decrement)
  };
  const Case cases[] = {
      {0, 0, 0x0000, 0x4000, 2},      {3, 0, 0x0000, 0x10000, 2},   {1, 4, 0x0400, 4, 4},
      {2, 3, 0x0180, 3, 2},           {3, 3, 0x0100, 3, 0},         {3, 3, 0x0080, 3, static_cast<uint32_t>(-2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ch" << c.channel << " ctl " << std::hex << c.control);
    std::memset(bus->ewram, 0, sizeof bus->ewram);
    for (uint32_t i = 0; i < 0x8000; ++i) bus->iwram[i] = static_cast<uint8_t>(i * 3);
    const uint32_t src = 0x03004000;
    const uint64_t runs = io.dma_runs[c.channel];
    setup_dma(c.channel, src + 1, 0x02000001, c.count, static_cast<uint16_t>(0x8000 | c.control));
    EXPECT_EQ(io.dma_runs[c.channel], runs + 1);
    EXPECT_EQ(io.read_u16(0xBA + 12 * c.channel) & 0x8000, 0);  // no repeat: disabled
    const uint32_t u = (c.control & 0x400) ? 4 : 2;
    for (uint32_t i : {0u, c.units - 1}) {
      const uint32_t from = (src + i * c.src_step) & 0x7FFF;
      for (uint32_t b = 0; b < u; ++b) EXPECT_EQ(bus->ewram[i * u + b], bus->iwram[(from + b) & 0x7FFF]) << i;
    }
    EXPECT_EQ(bus->ewram[c.units * u], 0);
    io.dma_pending_cycles = 0;
  }
}

TEST_F(MachineFixture, DmaInterruptAndRepeatingHblank) {
  for (uint32_t i = 0; i < 64; ++i) bus->iwram[i] = static_cast<uint8_t>(i + 1);
  // Destination control 3 (reload): each line restarts at the register.
  setup_dma(0, 0x03000000, 0x02000000, 2, 0xC000 | 0x2000 | 0x0200 | 0x0060);
  EXPECT_EQ(io.dma_runs[0], 0u);
  io.dma_trigger(2);
  io.dma_trigger(2);
  EXPECT_EQ(io.dma_runs[0], 2u);
  EXPECT_EQ(io.dma_dst[0], 0x02000000u);
  EXPECT_EQ(bus->ewram[0], 5);  // second line: source continued, destination reloaded
  EXPECT_NE(io.read_u16(0x202) & 0x100, 0);
  EXPECT_GT(io.dma_pending_cycles, 0u);
  io.dma_trigger(1);  // wrong timing
  EXPECT_EQ(io.dma_runs[0], 2u);

  setup_dma(1, 0x03000000, 0x02001000, 2, 0x8000 | 0x2000 | 0x0200);  // destination increments on
  io.dma_trigger(2);
  io.dma_trigger(2);
  EXPECT_EQ(io.dma_dst[1], 0x02001008u);
  EXPECT_EQ(bus->ewram[0x1004], 5);

  // Vblank DMA with source control 3 keeps the source fixed.
  setup_dma(2, 0x03000010, 0x02002000, 2, 0x8000 | 0x1000 | 0x0180);
  io.dma_trigger(1);
  EXPECT_EQ(bus->ewram[0x2000], 17);
  EXPECT_EQ(bus->ewram[0x2002], 17);
  EXPECT_EQ(io.read_u16(0xD2) & 0x8000, 0);
}

TEST_F(MachineFixture, SoundFifoDma) {
  for (uint32_t i = 0; i < 64; ++i) bus->ewram[i] = static_cast<uint8_t>(i);
  setup_dma(1, 0x02000000, 0x040000A0, 0, 0x8000 | 0x3000 | 0x0400 | 0x0200 | 0x0040);
  io.dma_sound_fifo(1);
  EXPECT_EQ(bus->apu.fifo_a.count, 4);
  EXPECT_EQ(io.dma_src[1], 0x02000010u);
  EXPECT_EQ(io.dma_dst[1], 0x040000A0u);
  EXPECT_EQ(io.dma_units[1], 4u);
  // Timer 0 overflows pop FIFO A and, below 4 words, refill it.
  start_timer(0, 0xFFFF, 0x0080);
  io.advance_timers(4);  // one word played
  EXPECT_EQ(bus->apu.fifo_a.count, 7);
  EXPECT_EQ(io.dma_runs[1], 2u);

  setup_dma(2, 0x02000000, 0x040000A4, 0, 0x8000 | 0x3000);  // halfword: not served
  io.dma_sound_fifo(2);
  EXPECT_EQ(io.dma_runs[2], 0u);
  io.dma_sound_fifo(0);
  io.dma_sound_fifo(3);
  EXPECT_EQ(io.dma_runs[0] + io.dma_runs[3], 0u);
}

TEST_F(MachineFixture, EepromWidthFromDmaLength) {
  struct Case {
    uint32_t channel;
    uint16_t count;
    uint32_t dst;
    uint64_t start, size;
  };
  const Case cases[] = {
      {3, 9, 0x0D000000, 8192, 512},  {3, 73, 0x0DFFFF00, 8192, 512}, {3, 17, 0x0D000000, 512, 8192},
      {3, 81, 0x0D000000, 512, 8192}, {2, 9, 0x0D000000, 8192, 8192}, {3, 9, 0x0C000000, 8192, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " ch" << c.channel);
    bus->save.eeprom_present = 0;
    bus->save.configure_eeprom(c.start);
    setup_dma(c.channel, 0x02000000, c.dst, c.count, 0x8000);
    EXPECT_EQ(bus->save.eeprom_size, c.size);
  }
}

// The hint needs the DMA's bus to be a GbaBus: through a bus that forwards to
// one (as the forced interpreter's does) the transfer runs and the part stays.
TEST_F(MachineFixture, EepromWidthHintOnlyThroughAGbaBus) {
  struct Forwarding final : armv4t::Bus {
    explicit Forwarding(gba::GbaBus& b) : inner(b) {}
    uint8_t read_u8(uint32_t a) override { return inner.read_u8(a); }
    uint16_t read_u16(uint32_t a) override { return inner.read_u16(a); }
    uint32_t read_u32(uint32_t a) override { return inner.read_u32(a); }
    void write_u8(uint32_t a, uint8_t v) override { inner.write_u8(a, v); }
    void write_u16(uint32_t a, uint16_t v) override { inner.write_u16(a, v); }
    void write_u32(uint32_t a, uint32_t v) override { inner.write_u32(a, v); }
    uint32_t mem_cycles(uint32_t a, uint8_t w, bool s) override { return inner.mem_cycles(a, w, s); }
    uint32_t fetch_waits(uint32_t a, bool t, bool s) override { return inner.fetch_waits(a, t, s); }
    uint32_t prefetch_adjust(uint32_t c, uint32_t pc, bool t) override { return inner.prefetch_adjust(c, pc, t); }
    gba::GbaBus& inner;
  } forwarding(*bus);
  bus->save.configure_eeprom(8192);
  io.bus = &forwarding;
  setup_dma(3, 0x02000000, 0x0D000000, 9, 0x8000);
  io.bus = bus;
  EXPECT_EQ(io.dma_runs[3], 1u);
  EXPECT_EQ(bus->save.eeprom_size, 8192u);
}

}  // namespace
