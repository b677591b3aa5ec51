/*
 * Checks the GBA I/O register block: keys, interrupt flags, display status, halt, serial, affine
 * writes and its snapshot. Tests drive it either by bus address from 0x04000000 or directly by
 * offset, so 0x04000130 and 0x130 name the same register. Registers owned by another unit are
 * followed to that unit: VCOUNT comes from the picture unit, and serial accesses go to an attached
 * device. Time passes only when a test calls an advance function.
 */
#include "machine/gba_io.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"

namespace {

// Members initialise in declaration order, so machine must stay first: bus points into it and io
// refers into bus.
struct IoFixture : testing::Test {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaIo& io = bus->io;
};

TEST_F(IoFixture, InitialState) {
  EXPECT_EQ(io.read_u16(0x130), 0x3FF);
  EXPECT_EQ(io.read_u16(0x088), 0x200);
  EXPECT_EQ(io.apu, &bus->apu);
  EXPECT_EQ(io.cycles_to_timer_event(), gba::GbaIo::kNoEvent);
  EXPECT_EQ(io.serial_cycles_to_event(), gba::GbaIo::kNoEvent);
}

TEST_F(IoFixture, KeyMasks) {
  io.set_keys(0x3FE);
  io.set_synth_keys(0x3FD);
  // The two key masks are ANDed, a 0 bit meaning pressed: 0x3FE & 0x3FD = 0x3FC.
  EXPECT_EQ(bus->read_u16(0x04000130), 0x3FC);
  io.set_synth_keys(0x3FF);
  EXPECT_EQ(bus->read_u16(0x04000130), 0x3FE);
  io.set_keys(0xFFFF);  // only ten bits
  EXPECT_EQ(bus->read_u16(0x04000130), 0x3FF);
  bus->write_u16(0x04000130, 0);  // read-only
  bus->write_u8(0x04000131, 0);
  EXPECT_EQ(bus->read_u16(0x04000130), 0x3FF);
}

TEST_F(IoFixture, InterruptFlags) {
  io.request_irq(0x3FFF);
  // Writing ones acknowledges, and a byte write touches only its own half: 0x01 clears bit 0, then
  // 0x30 in the high byte clears bits 12 and 13, giving 0x0FFE.
  bus->write_u8(0x04000202, 0x01);
  EXPECT_EQ(bus->read_u16(0x04000202), 0x3FFE);
  bus->write_u8(0x04000203, 0x30);
  EXPECT_EQ(bus->read_u16(0x04000202), 0x0FFE);
  EXPECT_FALSE(io.irq_pending());
  bus->write_u16(0x04000200, 0x0002);
  EXPECT_FALSE(io.irq_pending());  // IME off
  bus->write_u16(0x04000208, 1);
  EXPECT_TRUE(io.irq_pending());
  bus->write_u16(0x04000202, 0xFFFF);
  EXPECT_EQ(bus->read_u16(0x04000202), 0);
  EXPECT_FALSE(io.irq_pending());
  bus->write_u32(0x04000200, 0xFFFF0001);  // IE = 1, IF cleared by ones
  EXPECT_EQ(bus->read_u16(0x04000200), 1);
}

TEST_F(IoFixture, DispstatAndVcount) {
  // Without a picture unit the stored bytes read back (VCOUNT halfword 0).
  io.ppu = nullptr;
  io.regs[0x004] = 0x07;
  io.regs[0x006] = 0x55;
  // The low three bits are status and survive the write: 0x3004 over a stored 0x07 reads 0x3007.
  bus->write_u16(0x04000004, 0x3004);
  EXPECT_EQ(io.read_u16(0x004), 0x3007);
  EXPECT_EQ(io.read_u8(0x006), 0x55);
  EXPECT_EQ(io.read_u16(0x006), 0);

  gba::GbaPpu* ppu = &machine->ppu;
  io.ppu = ppu;
  gba::PpuEvents ev;
  // Advance to line 0x30, dot 260: hblank flag and VCOUNT match.
  ppu->advance(ev, 0x30 * 1232 + 260 * 4, 0x30);
  EXPECT_EQ(io.read_u16(0x006), 0x30);
  EXPECT_EQ(io.read_u16(0x004), 0x3000 | 2 | 4);
  EXPECT_EQ(io.read_u8(0x004), 6);
  ppu->advance(ev, (160 - 0x30) * 1232, 0x30);
  EXPECT_EQ(io.read_u16(0x004) & 7, 1 | 2);
  EXPECT_EQ(io.read_u32(0x004), (io.read_u16(0x004)) | 160u << 16);
}

TEST_F(IoFixture, HaltPostflgAndStoredRegisters) {
  // A halfword write stores 0x80 at 0x301 without halting; only the byte write below halts.
  bus->write_u16(0x04000300, 0x8000);
  EXPECT_EQ(io.halted, 0);
  EXPECT_EQ(io.regs[0x301], 0x80);
  bus->write_u8(0x04000301, 0x80);
  EXPECT_EQ(io.halted, 1);
  bus->write_u8(0x04000300, 0xFF);
  EXPECT_EQ(bus->read_u8(0x04000300), 1);
  // Bits 11 and 15 do not read back, leaving 0x77FF; the word write below applies the same mask to
  // its upper half.
  bus->write_u16(0x04000082, 0xFFFF);
  EXPECT_EQ(io.read_u16(0x082), 0x77FF);
  bus->write_u32(0x04000080, 0xFFFFFFFF);
  EXPECT_EQ(io.read_u16(0x082), 0x77FF);
  EXPECT_EQ(io.read_u16(0x080), 0xFFFF);
}

TEST_F(IoFixture, UnhandledOffsets) {
  struct Case {
    uint32_t offset;
    int width;
    bool write;
  };
  // An access is unhandled when its last byte passes 0x3FF, even if it starts inside: 0x3FD + 4 =
  // 0x401. Each counts once, whatever its width.
  const Case cases[] = {{0x400, 1, false}, {0x3FF, 2, false}, {0x3FD, 4, false}, {0x3FF, 2, true},
                        {0x3FE, 4, true},  {0xFFFFFF, 4, true}, {0x1000, 1, true}};
  uint64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset << " w" << c.width);
    if (c.write) {
      if (c.width == 1) io.write_u8(c.offset, 1);
      if (c.width == 2) io.write_u16(c.offset, 1);
      if (c.width == 4) io.write_u32(c.offset, 1);
    } else {
      uint32_t v = c.width == 1 ? io.read_u8(c.offset) : c.width == 2 ? io.read_u16(c.offset) : io.read_u32(c.offset);
      EXPECT_EQ(v, 0u);
    }
    EXPECT_EQ(io.io_unhandled, ++expected);
  }
  io.write_u8(0x410, 1);  // captured only, not counted
  EXPECT_EQ(io.io_unhandled, expected);
  EXPECT_EQ(io.read_u16(0x3FE), 0);
  EXPECT_EQ(io.io_unhandled, expected);
}

TEST_F(IoFixture, SerialWithoutDevice) {
  struct Case {
    uint16_t control;
    uint32_t cycles;
    bool irq;
  };
  // Cycles are bits times cycles per bit. Bit 12 picks 32 bits over 8, bit 1 picks 8 cycles over
  // 64, and bit 14 asks for the interrupt: 0x1081 gives 32 * 64 = 2048.
  const Case cases[] = {{0x0081, 512, false}, {0x4083, 64, true}, {0x1081, 2048, false}, {0x1083, 256, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.control);
    // Acknowledges flags left by the previous case, which would otherwise spoil the interrupt
    // check.
    io.write_u16(0x202, 0xFFFF);
    io.write_u16(0x128, c.control);
    EXPECT_EQ(io.serial_cycles_to_event(), c.cycles);
    io.advance_serial(c.cycles - 1);
    EXPECT_EQ(io.serial_cycles_to_event(), 1u);
    EXPECT_EQ(io.read_u32(0x120), 0u);
    io.advance_serial(1);
    // With nothing attached the transfer still completes, and the data reads as all ones.
    EXPECT_EQ(io.read_u32(0x120), 0xFFFFFFFFu);
    EXPECT_EQ(io.read_u16(0x128) & 0x80, 0);
    EXPECT_EQ((io.read_u16(0x202) & 0x80) != 0, c.irq);
    EXPECT_EQ(io.serial_cycles_to_event(), gba::GbaIo::kNoEvent);
    // Zeroes the data again so the next case can see that nothing arrives before the last cycle.
    io.write_u32(0x120, 0);
  }
  io.write_u16(0x128, 0x0080);  // external clock: no transfer
  EXPECT_EQ(io.serial_active, 0);
}

struct FakeSerial : gba::SerialDevice {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  int owner_changes = 0;
  uint32_t advanced = 0;
  uint16_t read16(uint32_t offset) override { return static_cast<uint16_t>(0xAB00 | offset); }
  void write16(uint32_t offset, uint16_t value, uint16_t mask) override {
    // Packs value above mask so one comparison covers both.
    writes.push_back({offset, uint32_t{value} << 16 | mask});
  }
  void advance(uint32_t cycles, gba::GbaIo&) override { advanced += cycles; }
  uint32_t cycles_to_event() override { return 77; }
  void owner_changed() override { ++owner_changes; }
};

TEST_F(IoFixture, SerialDeviceRouting) {
  FakeSerial dev;
  io.attach_serial(&dev);
  EXPECT_EQ(dev.owner, &io);
  EXPECT_EQ(io.read_u16(0x12A), 0xAB2A);
  EXPECT_EQ(io.read_u8(0x135), 0xAB);
  EXPECT_EQ(io.read_u8(0x134), 0x34);
  // Devices see aligned halfwords: this odd byte arrives at 0x120 as 0x5A00 with mask 0xFF00, and
  // the word below splits low half first.
  io.write_u8(0x121, 0x5A);
  io.write_u32(0x128, 0x11112222);
  ASSERT_EQ(dev.writes.size(), 3u);
  EXPECT_EQ(dev.writes[0], (std::pair<uint32_t, uint32_t>{0x120, 0x5A00FF00u}));
  EXPECT_EQ(dev.writes[1], (std::pair<uint32_t, uint32_t>{0x128, 0x2222FFFFu}));
  EXPECT_EQ(dev.writes[2], (std::pair<uint32_t, uint32_t>{0x12A, 0x1111FFFFu}));
  EXPECT_EQ(io.serial_cycles_to_event(), 77u);
  io.advance_serial(5);
  EXPECT_EQ(dev.advanced, 5u);

  auto other = std::make_unique<gba::GbaBus>();
  EXPECT_THROW(other->io.attach_serial(&dev), std::logic_error);
  io.attach_serial(nullptr);
  EXPECT_EQ(dev.owner, nullptr);
  // One attach and one detach; the refused attach notified nobody.
  EXPECT_EQ(dev.owner_changes, 2);
  other->io.attach_serial(&dev);
  EXPECT_EQ(dev.owner, &other->io);
  other.reset();  // the destructor detaches
  EXPECT_EQ(dev.owner, nullptr);
}

TEST_F(IoFixture, AffineReferenceWritesReachThePictureUnit) {
  const gba::GbaPpu* ppu = &machine->ppu;
  bus->write_u32(0x04000028, 0x100);
  bus->write_u16(0x0400003C, 0x200);
  // A single byte of a reference register is enough to mark it: 0x2F is the top byte of BG2Y,
  // which is latch 0.
  bus->write_u8(0x0400002F, 0x01);
  EXPECT_EQ(ppu->affine_latch(0).x_written, 1);
  EXPECT_EQ(ppu->affine_latch(0).y_written, 1);
  EXPECT_EQ(ppu->affine_latch(1).y_written, 1);
  EXPECT_EQ(ppu->affine_latch(1).x_written, 0);
}

TEST_F(IoFixture, Io0RoundTripShortAndMalformed) {
  io.write_u16(0x100, 0xFF00);
  io.write_u16(0x102, 0x0083);
  // Stays below the 1024-cycle prescaler period, so the snapshot is taken between timer ticks.
  io.advance_timers(1000);
  io.dma_runs[2] = 9;
  io.io_unhandled = 3;
  io.halted = 1;
  std::vector<uint8_t> out;
  io.save_snapshot(out);
  ASSERT_EQ(out.size(), gba::GbaIo::kSnapshotSize);

  auto copy = std::make_unique<gba::GbaBus>();
  gba::SnapshotReader r(out);
  ASSERT_TRUE(copy->io.load_snapshot(r));
  EXPECT_EQ(r.cur, r.end);
  std::vector<uint8_t> again;
  copy->io.save_snapshot(again);
  // Saving the loaded copy must reproduce every byte, so a field saved but not restored shows up
  // here.
  EXPECT_EQ(again, out);
  EXPECT_EQ(copy->io.timer_prescale[0], io.timer_prescale[0]);

  // Short payloads zero-fill and clear ok.
  for (size_t len : {size_t{0}, size_t{10}, size_t{1024}, size_t{0x463}, out.size() - 1}) {
    SCOPED_TRACE(len);
    gba::SnapshotReader s(out.data(), len);
    EXPECT_FALSE(copy->io.load_snapshot(s));
    EXPECT_EQ(s.ok, 0);
    // Holds even for length 0x463, which ends two bytes into the first prescale count at 0x461.
    for (uint32_t p : copy->io.timer_prescale) EXPECT_LT(p, 1024u);
  }

  // A prescale count no prescaler can reach is refused with nothing changed.
  std::vector<uint8_t> bad = out;
  // Top byte of timer 1's four-byte count, pushing it far beyond 1023.
  bad[0x461 + 4 * 1 + 3] = 0xFF;
  auto target = std::make_unique<gba::GbaBus>();
  // A marker in the target: unlike a short payload, this refusal must come before any register is
  // overwritten.
  target->io.regs[0x10] = 0x77;
  gba::SnapshotReader b(bad);
  std::string error;
  EXPECT_FALSE(target->io.load_snapshot(b, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(target->io.regs[0x10], 0x77);
}

}  // namespace
