/*
 * These tests drive a GbaBus through its reads, writes and cycle queries, and check both the
 * returned values and the state it exposes, such as counters, wait tables and raw memory arrays.
 * The fixture gives the bus patterned BIOS and ROM images, so an expected value can be computed
 * from an address. Address decoding is checked first. Later groups cover mirroring and open bus,
 * then timing, host pointers, shared wait tables and snapshots. Several tests build on state left
 * by their earlier lines, so the order of statements within a test matters.
 */
#include "machine/gba_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct BusFixture : testing::Test {
  std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
  std::unique_ptr<gba::GbaBios> bios = std::make_unique<gba::GbaBios>();
  std::vector<uint8_t> rom;

  void SetUp() override {
    for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios->data[i] = static_cast<uint8_t>(i * 7 + 1);
    bios->loaded = 1;
    bus->bios = bios.get();
    // The buffer has to reach its final size before set_rom, because a later resize could move the
    // bytes the bus points at.
    rom.resize(0x2000);
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i ^ 0x5A);
    set_rom(rom);
  }
  // The bus keeps a raw pointer into the image, so the vector must stay alive and unresized while
  // ROM is being read.
  void set_rom(const std::vector<uint8_t>& image) {
    bus->rom = image.data();
    bus->rom_size = image.size();
    bus->mapper.configure(image.data(), image.size());
  }
};

TEST(BusDecode, RegionsAndOffsets) {
  struct Case {
    uint32_t address;
    gba::BusRegion region;
    uint32_t offset;
  };
  using R = gba::BusRegion;
  // Offsets are reduced to the region's window, not always to its storage: 0x02040001 wraps at 256
  // KiB to 1, while VRAM keeps offsets up to 0x1FFFF although its memory ends at 0x17FFF. I/O
  // offsets keep their upper bits too, so 0x04010800 yields 0x10800 and any repetition is resolved
  // after decoding.
  const Case cases[] = {
      {0x00000000, R::bios, 0},           {0x00003FFF, R::bios, 0x3FFF},
      {0x00004000, R::unmapped, 0},       {0x01FFFFFF, R::unmapped, 0},
      {0x02000000, R::ewram, 0},          {0x02FFFFFF, R::ewram, 0x3FFFF},
      {0x02040001, R::ewram, 1},          {0x03008000, R::iwram, 0},
      {0x03007FFF, R::iwram, 0x7FFF},     {0x04000130, R::io, 0x130},
      {0x04010800, R::io, 0x10800},       {0x05000400, R::palette, 0},
      {0x06018000, R::vram, 0x18000},     {0x0601FFFF, R::vram, 0x1FFFF},
      {0x07000401, R::oam, 1},            {0x08000000, R::cart_rom, 0},
      {0x0A000010, R::cart_rom, 0x10},    {0x0DFFFFFF, R::cart_rom, 0x1FFFFFF},
      {0x0E000000, R::cart_sram, 0},      {0x0FFFFFFF, R::cart_sram, 0x1FFFFFF},
      {0x10000000, R::unmapped, 0},       {0xFFFFFFFF, R::unmapped, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    EXPECT_EQ(gba::bus_region_of(c.address), c.region);
    EXPECT_EQ(gba::bus_region_offset(c.address), c.offset);
  }
}

TEST_F(BusFixture, RamMirrorsAndUnalignedAccess) {
  bus->ewram[0xFF] = 0x11;
  bus->ewram[0x100] = 0x22;
  // The odd address is not rounded down: bytes 0xFF and 0x100 combine little-endian, 0x11 low and
  // 0x22 high.
  EXPECT_EQ(bus->read_u16(0x020000FF), 0x2211);
  bus->ewram[0] = 0x7E;
  EXPECT_EQ(bus->read_u8(0x02040000), 0x7E);
  EXPECT_EQ(bus->read_u8(0x02FC0000), 0x7E);
  // 0x8010 masked to 32 KiB is 0x10, so the word written through the mirror must appear at the
  // base address, lowest byte first.
  bus->write_u32(0x03008010, 0xA1B2C3D4);
  EXPECT_EQ(bus->read_u32(0x03000010), 0xA1B2C3D4u);
  EXPECT_EQ(bus->iwram[0x10], 0xD4);
  bus->write_u8(0x05000401, 0x99);  // byte stores to palette land as one byte
  EXPECT_EQ(bus->palette[1], 0x99);
  EXPECT_EQ(bus->read_u16(0x05000400), 0x9900);
  bus->write_u8(0x07000003, 0x44);
  EXPECT_EQ(bus->read_u32(0x07000000), 0x44000000u);
}

// Multi-byte accesses that reach past the last byte of a region wrap to the
// start of its mirror (checked by AddressSanitizer in the sanitizer build).
TEST_F(BusFixture, AccessesPastRegionEndWrap) {
  struct Case {
    uint32_t last;  // address of the region's last byte
    uint8_t* mem;
    uint32_t size;
  };
  const Case cases[] = {
      {0x0203FFFF, bus->ewram, gba::GbaBus::kEwramSize},
      {0x03007FFF, bus->iwram, gba::GbaBus::kIwramSize},
      {0x050003FF, bus->palette, gba::GbaBus::kPaletteSize},
      {0x070003FF, bus->oam, gba::GbaBus::kOamSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.last);
    // Starting 0, 1 or 2 bytes before the last byte makes a four-byte access cross the end;
    // starting 3 before would fit exactly. The halfword crosses only when back is 0.
    for (uint32_t back = 0; back < 3; ++back) {
      const uint32_t a = c.last - back;
      bus->write_u32(a, 0x04030201);
      // For IWRAM with back = 1, the bytes 1, 2, 3, 4 land at 0x7FFE, 0x7FFF, 0 and 1.
      for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(c.mem[(c.size - 1 - back + i) % c.size], i + 1);
      EXPECT_EQ(bus->read_u32(a), 0x04030201u);
      bus->write_u16(a, 0xBBAA);
      EXPECT_EQ(bus->read_u16(a), 0xBBAA);
    }
  }
}

TEST_F(BusFixture, VramHole) {
  bus->write_u16(0x06010000, 0x1234);
  EXPECT_EQ(bus->read_u16(0x06010000), 0x1234);
  // The VRAM window is larger than its storage: offsets from 0x18000 read as zero and ignore
  // writes.
  bus->write_u32(0x06018000, 0xFFFFFFFF);
  EXPECT_EQ(bus->read_u32(0x06018000), 0u);
  bus->write_u32(0x06017FFE, 0xFFFFFFFF);  // reaches the hole: dropped
  EXPECT_EQ(bus->vram[0x17FFE], 0);
  EXPECT_EQ(bus->read_u32(0x06017FFE), 0u);
  // This halfword ends at 0x17FFF, the last stored byte, so it lands where the word at the same
  // address was dropped whole.
  bus->write_u16(0x06017FFE, 0xCAFE);
  EXPECT_EQ(bus->read_u16(0x06017FFE), 0xCAFE);
  EXPECT_EQ(bus->read_u8(0x0601FFFF), 0);
  // Accesses to the hole are not tallied as unmapped.
  EXPECT_EQ(bus->unmapped_count, 0u);
}

TEST_F(BusFixture, BiosReadProtection) {
  EXPECT_EQ(bus->read_u32(0x00000004), bios->read_u32(4));
  EXPECT_EQ(bus->last_bios_word, bios->read_u32(4));
  // An opcode fetch reads the same word and leaves the last guest load's.
  EXPECT_EQ(bus->fetch_u32(0x00000008), bios->read_u32(8));
  EXPECT_EQ(bus->last_bios_word, bios->read_u32(4));
  // With protection on, guest loads are served from bios_latch instead of the image, and the low
  // address bits pick the lane: 0xE3A02004 gives 0xA0 for the byte at 2 and 0xE3A0 for the
  // halfword at 2.
  bus->bios_readable = 0;
  bus->bios_latch = 0xE3A02004;
  // BIOS code is readable to its own fetch.
  EXPECT_EQ(bus->fetch_u32(0x00000008), bios->read_u32(8));
  EXPECT_EQ(bus->fetch_u16(0x0000000A), bios->read_u16(0xA));
  EXPECT_EQ(bus->bios_readable, 0);
  EXPECT_EQ(bus->read_u32(0x00000004), 0xE3A02004u);
  EXPECT_EQ(bus->read_u8(0x00000002), 0xA0);
  EXPECT_EQ(bus->read_u8(0x00000003), 0xE3);
  EXPECT_EQ(bus->read_u16(0x00000002), 0xE3A0);
  EXPECT_EQ(bus->read_u16(0x00000000), 0x2004);
  bus->write_u32(0x00000000, 0);  // BIOS is read-only
  bus->bios_readable = 1;
  EXPECT_EQ(bus->read_u8(0x00000000), bios->data[0]);
  EXPECT_EQ(bus->read_u32(0x00003FFD), 0u);  // runs past the image
}

TEST_F(BusFixture, OpenBus) {
  // Unmapped reads return the opcode after the next one, shifted to the lane.
  bus->access_pc = 0x08000100;
  bus->access_thumb = 0;
  // The top byte is widened to unsigned before the shift, since a promoted int could be shifted
  // into its sign bit.
  const uint32_t word = rom[0x108] | rom[0x109] << 8 | rom[0x10A] << 16 | static_cast<uint32_t>(rom[0x10B]) << 24;
  EXPECT_EQ(bus->read_u32(0x10000000), word);
  EXPECT_EQ(bus->read_u8(0x00004001), (word >> 8) & 0xFF);
  EXPECT_EQ(bus->unmapped_count, 2u);
  // Thumb looks 4 bytes ahead and repeats the halfword in both lanes: offset 0x104 holds 0x5F5E,
  // giving 0x5F5E5F5E.
  bus->access_thumb = 1;
  const uint32_t half = rom[0x104] | rom[0x105] << 8;
  EXPECT_EQ(bus->read_u32(0x01000000), half | half << 16);
  bus->access_pc = 0x00000010;
  EXPECT_EQ(bus->open_bus_value(0x10, true), bios->read_u16(0x14) * 0x10001u);
  EXPECT_EQ(bus->open_bus_value(0x10, false), bios->read_u32(0x18));
  EXPECT_EQ(bus->open_bus_value(0x03000000, false), 0u);
  bus->bios = nullptr;
  EXPECT_EQ(bus->open_bus_value(0x10, false), 0u);
}

TEST_F(BusFixture, CartridgeReadsAndOpenBusPattern) {
  EXPECT_EQ(bus->read_u8(0x08000003), rom[3]);
  EXPECT_EQ(bus->read_u32(0x0A000000), rom[0] | rom[1] << 8 | rom[2] << 16 | static_cast<uint32_t>(rom[3]) << 24);
  const uint32_t past = 0x100000;  // beyond the 8 KiB image
  // Past the image, each halfword reads as its own address divided by two, truncated to 16 bits.
  // Here h is 0, so the word holds 0 in the low half and 1 in the high half, 0x00010000.
  const uint32_t h = (past >> 1) & 0xFFFF;
  EXPECT_EQ(bus->read_u32(0x08000000 + past), h * 0x10001u + 0x10000u);
  EXPECT_EQ(bus->read_u16(0x08000000 + past), h);
  // An all-zero image makes the pattern stand out: offset 0x1001 halves to 0x0800, whose high byte
  // 0x08 cannot have come from ROM.
  std::vector<uint8_t> tiny(0x1000, 0);
  set_rom(tiny);
  EXPECT_EQ(bus->read_u8(0x08001001), 0x08);
  EXPECT_EQ(bus->read_u8(0x08001000), 0x00);
  EXPECT_EQ(bus->read_u16(0x08000FFF), 0x07FF);  // straddles the end: open bus
  bus->write_u16(0x08000000, 1);                 // ROM writes go nowhere
  // Five reads beyond an image came before this, yet the count is 1, which matches the single ROM
  // write.
  EXPECT_EQ(bus->unmapped_count, 1u);
}

TEST_F(BusFixture, IoRegionAndMemoryControl) {
  EXPECT_EQ(bus->read_u32(0x04000800), 0x0D000020u);
  EXPECT_EQ(bus->read_u8(0x04010803), 0x0D);  // repeats every 64 KiB
  // Bits 24 to 27 set the EWRAM waits as 15 minus their value, so 0xE gives 1 per halfword, and a
  // word takes two halfword accesses, 2 * 1 + 1 = 3.
  bus->write_u8(0x04000803, 0x0E);
  EXPECT_EQ(bus->memory_control, 0x0E000020u);
  EXPECT_EQ(bus->waits->n16[2], 1);
  EXPECT_EQ(bus->waits->n32[2], 3);
  // The register takes 0xF, but the wait tables keep their previous values instead of dropping to
  // zero.
  bus->write_u8(0x04000803, 0x0F);
  EXPECT_EQ(bus->waits->n16[2], 1);
  bus->write_u16(0x04000800, 0xFFFF);  // low half only: waits untouched
  EXPECT_EQ(bus->memory_control, 0x0F00FFFFu);

  bus->write_u16(0x04000204, 0xFFFF);
  // Bits 13 and 15 do not stick, which turns 0xFFFF into 0x5FFF.
  EXPECT_EQ(bus->read_u16(0x04000204), 0x5FFF);
  EXPECT_EQ(bus->waits->prefetch_enabled, 1u);
  EXPECT_EQ(bus->waits->n16[0xE], 8);
  // The two byte stores build 0x4317 in one register, and the tables must follow partial writes.
  // In 0x17, bits 2 and 3 hold 1, selecting 3 first-access waits, and bit 4 selects 1 sequential
  // wait.
  bus->write_u8(0x04000205, 0x43);
  bus->write_u8(0x04000204, 0x17);
  EXPECT_EQ(bus->waits->n16[8], 3);
  EXPECT_EQ(bus->waits->s16[8], 1);

  // An I/O address without a handler reads zero and is tallied in io_unhandled.
  EXPECT_EQ(bus->read_u8(0x04000400), 0);
  EXPECT_EQ(bus->io.io_unhandled, 1u);
}

TEST_F(BusFixture, SramSpace) {
  EXPECT_EQ(bus->read_u8(0x0E000000), 0);  // no medium: unmapped
  EXPECT_EQ(bus->unmapped_count, 1u);
  bus->save.configure_sram(0x8000);
  bus->write_u32(0x0E000010, 0x123456AB);  // the low byte lands
  EXPECT_EQ(bus->read_u8(0x0E000010), 0xAB);
  // Save memory is one byte wide, so wider reads repeat the addressed byte across the lanes.
  EXPECT_EQ(bus->read_u16(0x0E000010), 0xABAB);
  EXPECT_EQ(bus->read_u32(0x0E008010), 0xABABABABu);  // 32 KiB mirror
  EXPECT_EQ(bus->read_u8(0x0FFF8010), 0xAB);
}

TEST_F(BusFixture, MemCyclesAndFetchWaits) {
  struct Case {
    uint32_t address;
    uint8_t width;
    bool seq;
    uint32_t cycles;
  };
  // Cycles are one plus the waits. A ROM word is two halfword accesses, the second sequential: 5 +
  // 3 = 8 when non-sequential, 3 + 3 = 6 when sequential. SRAM costs 5 for the widths listed.
  const Case cases[] = {
      {0x02000000, 4, false, 6},  {0x02000000, 2, true, 3},   {0x03000000, 4, false, 1},
      {0x06000000, 4, false, 2},  {0x06000000, 2, false, 1},  {0x08000000, 4, false, 8},
      {0x08000000, 4, true, 6},   {0x08000000, 2, false, 5},  {0x0C000000, 2, true, 9},
      {0x0E001234, 4, true, 5},   {0x0F000000, 1, false, 5},  {0x10000000, 4, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " w" << int(c.width) << " s" << c.seq);
    EXPECT_EQ(bus->mem_cycles(c.address, c.width, c.seq), c.cycles);
  }
  // fetch_waits leaves out the base cycle that mem_cycles includes: 1 - 1 = 0, 3 - 1 = 2 and 8 - 1
  // = 7.
  EXPECT_EQ(bus->fetch_waits(0x10000000, false, false), 0u);
  EXPECT_EQ(bus->fetch_waits(0x08000000, true, true), 2u);
  EXPECT_EQ(bus->fetch_waits(0x08000000, false, false), 7u);
}

TEST_F(BusFixture, HostSpan) {
  for (uint32_t i = 0; i < 16; ++i) {
    bus->ewram[0x3FFF0 + i] = static_cast<uint8_t>(0xA0 + i);
    bus->ewram[i] = static_cast<uint8_t>(0x10 + i);
  }
  // The span covers the last 16 bytes of EWRAM and the first 16 of its mirror, which are not
  // adjacent in host memory, so the bus has to join them elsewhere.
  const uint8_t* p = bus->host_span(0x0203FFF0, 32);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, bus->ewram + 0x3FFF0);  // copied, not the live memory
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(p[i], 0xA0 + i);
    EXPECT_EQ(p[16 + i], 0x10 + i);
  }
  // A wrapping span this long is refused, so callers must handle null even for plain RAM.
  EXPECT_EQ(bus->host_span(0x0203FFF0, 65), nullptr);
  EXPECT_EQ(bus->host_span(0x03000100, 16), bus->iwram + 0x100);
  EXPECT_EQ(bus->host_span(0x03FFFFF0, 17), nullptr);  // crosses the 16 MiB page
  EXPECT_EQ(bus->host_span(0x03000000, 0), nullptr);
  EXPECT_EQ(bus->host_span(0x08000000, 4), nullptr);  // no mapper
  EXPECT_EQ(bus->host_span(0x06000000, 4), nullptr);
}

TEST_F(BusFixture, BindWaitsMovesTablesAndCurrentBus) {
  RuntimeWaits shared;
  gba::reset_waits(shared);
  // Written before binding, so the 3-wait setting sits in the bus's own tables and has to be
  // carried into the shared ones.
  bus->write_u16(0x04000204, 0x4317);
  bus->bind_waits(&shared);
  EXPECT_EQ(gba::current_bus(), bus.get());
  EXPECT_EQ(bus->waits, &shared);
  EXPECT_EQ(shared.n16[8], 3);

  auto other = std::make_unique<gba::GbaBus>();
  // The first bus must go back to its own tables here, because it outlives the local shared object
  // and would otherwise be left with a dangling pointer.
  other->bind_waits(&shared);  // unbinds the first bus
  EXPECT_EQ(gba::current_bus(), other.get());
  EXPECT_EQ(bus->waits, &bus->own_waits);
  EXPECT_EQ(bus->own_waits.n16[8], 3);
  EXPECT_EQ(shared.n16[8], 4);  // now holds the second bus's tables
  // Destroying the bound bus must also clear the current-bus pointer.
  other.reset();
  EXPECT_EQ(gba::current_bus(), nullptr);
}

TEST_F(BusFixture, SnapshotRoundTripAndShortPayloads) {
  bus->ewram[5] = 1;
  bus->vram[0x17FFF] = 2;
  bus->oam[0x3FF] = 3;
  bus->unmapped_count = 0x1122334455ull;
  bus->write_u8(0x04000803, 0x0E);
  bus->waits->prefetch_head = 0x08000040;
  std::vector<uint8_t> out;
  bus->save_snapshot(out);
  ASSERT_EQ(out.size(), gba::GbaBus::kSnapshotSize);

  auto copy = std::make_unique<gba::GbaBus>();
  gba::SnapshotReader r(out);
  copy->load_snapshot(r);
  EXPECT_EQ(r.ok, 1);
  // The loader has to consume the payload exactly; leftover bytes would mean that save and load
  // disagree on the layout.
  EXPECT_EQ(r.cur, r.end);
  EXPECT_EQ(copy->ewram[5], 1);
  EXPECT_EQ(copy->vram[0x17FFF], 2);
  EXPECT_EQ(copy->oam[0x3FF], 3);
  EXPECT_EQ(copy->unmapped_count, 0x1122334455ull);
  EXPECT_EQ(copy->memory_control, 0x0E000020u);
  EXPECT_EQ(copy->waits->n16[2], 1);
  EXPECT_EQ(copy->waits->prefetch_head, 0x08000040u);

  // Ends after unmapped_count: defaults for everything after it.
  const size_t counters_end = 0x6080D;
  gba::SnapshotReader older(out.data(), counters_end);
  // The copy still holds 0x0E000020 from the full load, so this shows that absent fields are
  // reset, not left as they were.
  copy->load_snapshot(older);
  EXPECT_EQ(older.ok, 1);
  EXPECT_EQ(copy->memory_control, 0x0D000020u);
  EXPECT_EQ(copy->waits->n16[2], 2);

  // Every truncation loads without a sanitizer finding.
  for (size_t len : {size_t{0}, size_t{1}, size_t{0x60800}, counters_end + 5, size_t{0x60840}, out.size() - 1}) {
    gba::SnapshotReader shortr(out.data(), len);
    copy->load_snapshot(shortr);
  }
}

TEST_F(BusFixture, SnapshotClockFieldsAreClamped) {
  std::vector<uint8_t> out;
  bus->save_snapshot(out);
  // The clock fields begin where the shorter payload above ended. The offsets below mirror the
  // saved layout, so they must change whenever that layout does.
  const size_t clock = 0x6080D;
  out[clock + 4] = 200;  // phase
  out[clock + 6] = 250;  // bit_index
  for (int i = 0; i < 8; ++i) out[clock + 7 + i] = 0xFF;   // byte_index
  for (int i = 0; i < 8; ++i) out[clock + 15 + i] = 0xFF;  // byte_count
  out[clock + 30] = 0xFF;                                   // reg
  gba::SnapshotReader r(out);
  bus->load_snapshot(r);
  // Out-of-range values are pulled to the top of their range, 200 to 3 and 250 to 7, instead of
  // failing the load; these fields steer the clocking exercised below.
  EXPECT_EQ(bus->rtc.phase, 3);
  EXPECT_EQ(bus->rtc.bit_index, 7);
  EXPECT_EQ(bus->rtc.byte_index, 7u);
  EXPECT_EQ(bus->rtc.byte_count, 7u);
  EXPECT_EQ(bus->rtc.reg, 7);
  // Clocking the device in any phase stays in bounds.
  bus->rtc.enabled_flag = 1;
  for (uint8_t phase = 0; phase < 4; ++phase) {
    bus->rtc.phase = phase;
    bus->rtc.cs = 1;
    bus->rtc.sck = 0;
    // Bit 0 toggles the clock while bits 1 and 2 hold data and chip select high. Twenty calls give
    // ten rising edges, enough to run past an eight-bit byte.
    for (int i = 0; i < 20; ++i) bus->rtc.write_pins(static_cast<uint8_t>(4 | (i & 1) | 2));
  }
}

}  // namespace
