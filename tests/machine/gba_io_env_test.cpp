// Capture ring, verbose unhandled-I/O warnings and the DMA watch, switched on
// before their first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/machine.h"

namespace {

// Checks three diagnostics that environment variables switch on: a log of I/O writes, warnings
// about unhandled I/O and a message when DMA writes a watched address. A static initialiser sets
// the variables before main runs. The first two tests need only a bus, the DMA test a whole
// machine; the printed messages are checked by capturing stderr.
const bool g_env_set = [] {
  setenv("TESSEL_MMIO_CAP", "1", 1);
  setenv("TESSEL_VERBOSE_IO_WARNINGS", "1", 1);
  setenv("TESSEL_DMA_WATCH_ADDR", "0x02000010", 1);
  return true;
}();

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(IoEnv, CaptureRingRecordsWrites) {
  ASSERT_TRUE(g_env_set);
  ASSERT_TRUE(gba::mmio_capture_enabled());
  uint64_t cycles = 1234;
  uint32_t pc = 0x08000ABC;
  gba::set_guest_context(&cycles, &pc);
  auto bus = std::make_unique<gba::GbaBus>();
  // The total keeps running, so positions are taken relative to this value.
  const uint64_t before = gba::mmio_capture_total();
  bus->write_u32(0x04000000, 0x00000403);  // once, as a word
  bus->write_u16(0x04000208, 1);
  bus->write_u8(0x04000410, 7);  // captured though out of range
  EXPECT_EQ(gba::mmio_capture_total(), before + 3);
  gba::MmioCaptureEntry e[4] = {};
  uint64_t first = 0;
  // Four entries are asked for, but only the three just written exist.
  ASSERT_EQ(gba::mmio_capture_read(before, 4, e, &first), 3u);
  EXPECT_EQ(first, before);
  EXPECT_EQ(e[0].address, 0x04000000u);
  EXPECT_EQ(e[0].value, 0x403u);
  EXPECT_EQ(e[0].size, 4u);
  EXPECT_EQ(e[0].cycle, 1234u);
  EXPECT_EQ(e[0].pc, 0x08000ABCu);
  EXPECT_EQ(e[1].size, 2u);
  EXPECT_EQ(e[2].address, 0x04000410u);
  EXPECT_EQ(bus->io.io_unhandled, 0u);
  EXPECT_EQ(gba::mmio_capture_read(before, 0, e, &first), 0u);
  EXPECT_EQ(gba::mmio_capture_read(before, 4, nullptr, &first), 0u);
  // The context points at this test's local variables, so it has to be detached before they go out
  // of scope.
  gba::set_guest_context(nullptr, nullptr);
}

TEST(IoEnv, UnhandledWarningsStopAfter64Keys) {
  auto bus = std::make_unique<gba::GbaBus>();
  testing::internal::CaptureStderr();
  bus->read_u8(0x04000400);
  bus->read_u8(0x04000400);  // same key: printed once
  // With 0x04000400 this makes 64 different addresses; the next two only bring the single notice
  // that warnings stop.
  for (uint32_t i = 1; i < 64; ++i) bus->read_u8(0x04000400 + i);
  bus->read_u8(0x04000500);
  bus->read_u8(0x04000501);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(out, "[gba:io] unhandled R1 @ 0x04000400 = 0x0 pc=0x00000000 cycles=0\n"), 1u);
  EXPECT_EQ(count_of(out, "[gba:io] unhandled "), 64u);
  EXPECT_EQ(count_of(out, "further unhandled-I/O warnings suppressed"), 1u);
  // Counting goes on for repeated and suppressed accesses: 2 + 63 + 2 = 67.
  EXPECT_EQ(bus->io.io_unhandled, 67u);
}

TEST(IoEnv, DmaWatchLine) {
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  bus->iwram[0] = 0x34;
  bus->iwram[1] = 0x12;
  testing::internal::CaptureStderr();
  bus->write_u32(0x040000D4, 0x03000000);
  bus->write_u32(0x040000D8, 0x02000010);
  bus->write_u16(0x040000DC, 1);
  // Setting bit 15 starts the transfer at once, so source, destination and count must already be
  // written.
  bus->write_u16(0x040000DE, 0x8100);  // fixed source
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[dma-watch] ch=3 dad=0x02000010 (hit 0x02000010) src=0x03000000 val=0x00001234 size=2 "
                     "word=0/1 cnt_h=0x8100\n"),
            std::string::npos)
      << out;
}

}  // namespace
