/*
 * Appends integers of each width to a byte vector, low byte first, and reads them back in the same
 * order, then checks what a reader gives once its bytes run out.
 */
#include "machine/snapshot_io.h"

#include <gtest/gtest.h>

namespace {

TEST(SnapshotIo, AppendersAreLittleEndian) {
  std::vector<uint8_t> v;
  // Only the low eight bits are kept, so 0x1FF goes in as 0xFF.
  gba::snapshot_put_u8(v, 0x1FF);
  gba::snapshot_put_u16(v, 0xBEEF);
  gba::snapshot_put_u32(v, 0x11223344);
  gba::snapshot_put_u64(v, 0x0102030405060708ull);
  const std::vector<uint8_t> want = {0xFF, 0xEF, 0xBE, 0x44, 0x33, 0x22, 0x11,
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(v, want);
  gba::SnapshotReader r(v);
  EXPECT_EQ(r.read_u8(), 0xFF);
  EXPECT_EQ(r.read_u16(), 0xBEEF);
  EXPECT_EQ(r.read_u32(), 0x11223344u);
  EXPECT_EQ(r.read_u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.cur, r.end);
}

TEST(SnapshotIo, ShortReadsYieldZeroAndClearOk) {
  // Each case reads from a fresh copy of these three bytes.
  const std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC};
  {
    gba::SnapshotReader r(bytes);
    EXPECT_EQ(r.read_u32(), 0x00CCBBAAu);  // missing high byte is 0
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.cur, r.end);
    EXPECT_EQ(r.read_u8(), 0);
    EXPECT_EQ(r.cur, r.end);
  }
  {
    gba::SnapshotReader r(bytes);
    uint8_t block[4] = {1, 2, 3, 4};
    // A block that does not fit consumes nothing, unlike the short read_u32 above: the destination
    // is zeroed and all three bytes stay, so the next read_u8 still gives 0xAA.
    r.read_bytes(block, 4);
    for (uint8_t b : block) EXPECT_EQ(b, 0);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.remaining(), 3u);
    // ok stays cleared even after a read that fits.
    EXPECT_EQ(r.read_u8(), 0xAA);
    EXPECT_EQ(r.ok, 0);
  }
  {
    gba::SnapshotReader r(nullptr, 0);
    EXPECT_EQ(r.read_u64(), 0u);
    EXPECT_EQ(r.ok, 0);
    r.skip(10);
    EXPECT_EQ(r.cur, r.end);
  }
}

}  // namespace
