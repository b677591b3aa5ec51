/*
 * Checks GbaSaveMedia, which models GBA cartridge save memory as SRAM, Flash and EEPROM, through
 * its public fields and calls. The helpers drive the two serial protocols: Flash takes a
 * three-write command sequence, while EEPROM takes requests one bit at a time and answers the same
 * way. Tests configure a medium first, since access and battery loading depend on it, then compare
 * contents, protocol state, the dirty flag and write_count. The last tests cover battery images,
 * which hold one medium, and snapshots, which hold all three along with requests still in
 * progress.
 */
#include "machine/gba_save_media.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using gba::GbaSaveMedia;

// Two unlock writes must come before the command byte, and all three addresses matter. The
// sequence only selects an operation, so programming, bank switching and sector erase still need a
// further write from the caller.
void flash_cmd(GbaSaveMedia& m, uint8_t cmd) {
  m.flash_write(0x5555, 0xAA);
  m.flash_write(0x2AAA, 0x55);
  m.flash_write(0x5555, cmd);
}

// Sends one EEPROM request: kind bits, address (most significant first),
// optional 64 data bits, and the stop bit.
void eeprom_request(GbaSaveMedia& m, bool read, uint32_t address, const uint8_t* data = nullptr) {
  // The total length identifies the request: 2 kind bits, the address and 1 stop bit make 9 or 17
  // bits for a read, and 64 data bits raise that to 73 or 81 for a write. A write needs data to
  // point at 8 bytes, because the null default is only usable for reads.
  m.eeprom_write_bit(1);
  m.eeprom_write_bit(read ? 1 : 0);
  for (int i = static_cast<int>(m.eeprom_address_bits) - 1; i >= 0; --i) m.eeprom_write_bit((address >> i) & 1);
  if (!read)
    for (int byte = 0; byte < 8; ++byte)
      for (int b = 7; b >= 0; --b) m.eeprom_write_bit((data[byte] >> b) & 1);
  m.eeprom_write_bit(0);
}

// Drains one full answer of 68 bits: four zero bits, then 64 data bits with the most significant
// bit of each byte first. A read request must have been sent just before, and stopping early would
// leave the medium in reading mode.
std::vector<uint8_t> eeprom_read_block(GbaSaveMedia& m) {
  std::vector<uint8_t> out(8, 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(m.eeprom_read_bit(), 0) << "leading bit " << k;
  for (int byte = 0; byte < 8; ++byte)
    for (int b = 7; b >= 0; --b) out[byte] = static_cast<uint8_t>(out[byte] | m.eeprom_read_bit() << b);
  return out;
}

TEST(SaveMedia, ConfigureSizes) {
  struct Case {
    int kind;  // 0 SRAM, 1 Flash, 2 EEPROM
    uint64_t asked, size;
    uint32_t detail;  // flash device or EEPROM address bits
  };
  // Odd sizes are brought to a supported one: 0x9000 drops to 0x8000, 0x30000 to 0x20000, and
  // EEPROM is capped at 8192, which also stands in for 0. Addresses are 6 bits wide up to 512
  // bytes and 14 above, so 513 already gets 14 while its block mask is (513 >> 3) - 1 = 63.
  const Case cases[] = {
      {0, 0x9000, 0x8000, 0},   {0, 0x10000, 0x10000, 0}, {1, 0x30000, 0x20000, 0x09}, {1, 0x10000, 0x10000, 0x1C},
      {2, 0, 8192, 14},         {2, 512, 512, 6},         {2, 513, 513, 14},           {2, 9000, 8192, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.asked);
    auto m = std::make_unique<GbaSaveMedia>();
    if (c.kind == 0) {
      m->configure_sram(c.asked);
      EXPECT_EQ(m->sram_size, c.size);
      EXPECT_EQ(m->sram.size(), c.size);
    } else if (c.kind == 1) {
      m->configure_flash(c.asked);
      EXPECT_EQ(m->flash_size, c.size);
      EXPECT_EQ(m->flash_device, c.detail);
      EXPECT_EQ(m->flash_banks, c.size >> 16);
    } else {
      m->configure_eeprom(c.asked);
      EXPECT_EQ(m->eeprom_size, c.size);
      EXPECT_EQ(m->eeprom_address_bits, c.detail);
      EXPECT_EQ(m->eeprom_address_mask, (c.size >> 3) - 1);
    }
  }
  GbaSaveMedia tiny;
  // Here 4 >> 3 is 0, so subtracting one without a guard would wrap to a mask of all ones and let
  // block numbers run past the storage.
  tiny.configure_eeprom(4);  // smaller than one block: block 0 only
  EXPECT_EQ(tiny.eeprom_address_mask, 0u);
}

TEST(SaveMedia, SramMirrorsAndDirty) {
  GbaSaveMedia m;
  EXPECT_EQ(m.sram_read(0), 0xFF);
  m.sram_write(0, 1);  // absent: ignored
  m.configure_sram(0x8000);
  // With 0x8000 bytes the address wraps at 15 bits: 0x8005 and 0x1FF8005 both land on offset 5.
  m.sram_write(0x8005, 0x42);
  EXPECT_EQ(m.sram_read(5), 0x42);
  EXPECT_EQ(m.sram_read(0x1FF8005), 0x42);
  EXPECT_EQ(m.write_count, 1u);
  EXPECT_EQ(m.dirty, 1);
  // Rewriting the value already stored must not raise dirty again, so dirty means the contents
  // really changed.
  m.dirty = 0;
  m.sram_write(5, 0x42);
  EXPECT_EQ(m.dirty, 0);
}

TEST(SaveMedia, FlashCommandsAndId) {
  auto m = std::make_unique<GbaSaveMedia>();
  m->configure_flash(0x20000);
  // In ID mode reads return identification bytes instead of stored data: offset 0 gives 0xC2 and
  // offset 1 the device code chosen by size. A plain 0xF0 leaves the mode without the unlock
  // writes and at any address, as 0x1234 shows.
  flash_cmd(*m, 0x90);
  EXPECT_EQ(m->flash_read(0), 0xC2);
  EXPECT_EQ(m->flash_read(1), 0x09);
  EXPECT_EQ(m->flash_read(2), 0xFF);
  m->flash_write(0x1234, 0xF0);
  EXPECT_EQ(m->flash_id_mode, 0);

  // Each program command covers a single data byte, which is why the sequence is sent again before
  // the next write.
  flash_cmd(*m, 0xA0);
  m->flash_write(0x0010, 0x5A);
  EXPECT_EQ(m->flash_read(0x10), 0x5A);
  EXPECT_EQ(m->write_count, 1u);
  m->dirty = 0;
  flash_cmd(*m, 0xA0);
  m->flash_write(0x0010, 0x5A);  // same value: no change
  EXPECT_EQ(m->dirty, 0);
  flash_cmd(*m, 0xA0);
  // The new byte replaces the old one outright. If bits could only be cleared, 0xF0 over 0x5A
  // would read back as 0x50.
  m->flash_write(0x0010, 0xF0);  // F0 is data while programming
  EXPECT_EQ(m->flash_read(0x10), 0xF0);

  // The bank number goes to address 0 after the command. From then on offset 0x10 means 1 *
  // 0x10000 + 0x10 in the backing array, and bank 0 keeps its own byte.
  flash_cmd(*m, 0xB0);
  m->flash_write(0, 1);
  EXPECT_EQ(m->flash_bank, 1);
  flash_cmd(*m, 0xA0);
  m->flash_write(0x0010, 0x77);
  EXPECT_EQ(m->flash[0x10010], 0x77);
  EXPECT_EQ(m->flash[0x10], 0xF0);

  // Erasing takes two full unlock sequences: one ending in 0x80, then one ending in the kind of
  // erase. For a sector the last write goes to the sector's own address, so flash_cmd can't send
  // it.
  flash_cmd(*m, 0x80);
  m->flash_write(0x5555, 0xAA);
  m->flash_write(0x2AAA, 0x55);
  m->flash_write(0x0000, 0x30);  // sector erase of 0x0000-0x0FFF in bank 1
  EXPECT_EQ(m->flash[0x10010], 0xFF);
  EXPECT_EQ(m->flash[0x10], 0xF0);
  flash_cmd(*m, 0x80);
  // Chip erase ends at 0x5555, so flash_cmd fits. It clears both banks: offset 0x10 of bank 0
  // becomes 0xFF although bank 1 is still selected.
  flash_cmd(*m, 0x10);
  EXPECT_EQ(m->flash[0x10], 0xFF);

  m->flash_write(0x5555, 0xAA);
  m->flash_write(0x1111, 0x55);  // broken sequence
  EXPECT_EQ(m->flash_state, 0);

  auto small = std::make_unique<GbaSaveMedia>();
  small->configure_flash(0x10000);
  // A 64 KB part has one bank, so a request for bank 1 leaves bank 0 selected.
  flash_cmd(*small, 0xB0);
  small->flash_write(0, 1);
  EXPECT_EQ(small->flash_bank, 0);
  flash_cmd(*small, 0x90);
  EXPECT_EQ(small->flash_read(1), 0x1C);
}

TEST(SaveMedia, EepromReadWrite14And6Bit) {
  for (uint64_t size : {uint64_t{8192}, uint64_t{512}}) {
    SCOPED_TRACE(size);
    auto m = std::make_unique<GbaSaveMedia>();
    m->configure_eeprom(size);
    // Blocks are 8 bytes, so block 3 starts at byte 24, and block 5, written below, at byte 40.
    for (int i = 0; i < 8; ++i) m->eeprom[24 + i] = static_cast<uint8_t>(0x10 * i + 3);
    eeprom_request(*m, true, 3);
    EXPECT_EQ(m->eeprom_reading, 1);
    const auto block = eeprom_read_block(*m);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0x10 * i + 3);
    EXPECT_EQ(m->eeprom_reading, 0);
    EXPECT_EQ(m->eeprom_read_bit(), 1);  // idle

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    eeprom_request(*m, false, 5, data);
    // The stop bit completes the request, which is carried out and emptied from the queue. The
    // write count then rises by one per byte, giving 8.
    EXPECT_TRUE(m->eeprom_bits.empty());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m->eeprom[40 + i], i + 1);
    EXPECT_EQ(m->write_count, 8u);
    EXPECT_EQ(m->dirty, 1);
  }
}

TEST(SaveMedia, EepromAdoptsRequestWidths) {
  struct Case {
    uint64_t start;
    uint32_t bits;
    bool changed;
    uint64_t size;
    uint32_t address_bits;
  };
  // The bit count alone decides: 9 and 73 mean a 6-bit address, 17 and 81 a 14-bit one. A length
  // that fits neither, such as 10, or one that already matches the current size changes nothing.
  const Case cases[] = {
      {8192, 9, true, 512, 6},   {8192, 73, true, 512, 6}, {8192, 17, false, 8192, 14}, {512, 17, true, 8192, 14},
      {512, 81, true, 8192, 14}, {512, 73, false, 512, 6}, {8192, 10, false, 8192, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.bits);
    auto m = std::make_unique<GbaSaveMedia>();
    m->configure_eeprom(c.start);
    m->eeprom[0] = 0x12;
    // Byte 600 can be set even on a 512-byte part because the backing store is larger than the
    // configured size. It shows whether a size change, in either direction, wiped the area past
    // 512.
    m->eeprom[600] = 0x34;
    EXPECT_EQ(m->eeprom_adopt_request(c.bits), c.changed);
    EXPECT_EQ(m->eeprom_size, c.size);
    EXPECT_EQ(m->eeprom_address_bits, c.address_bits);
    EXPECT_EQ(m->eeprom_address_mask, c.size == 512 ? 63u : 1023u);
    EXPECT_EQ(m->eeprom[0], 0x12);
    EXPECT_EQ(m->eeprom[600], c.changed ? 0xFF : 0x34);  // erased past the smaller size
  }
  GbaSaveMedia absent;
  EXPECT_FALSE(absent.eeprom_adopt_request(9));
}

TEST(SaveMedia, Eeprom73BitWriteAccumulatesOn14Bit) {
  auto m = std::make_unique<GbaSaveMedia>();
  m->configure_eeprom(8192);
  // A 6-bit write request (73 bits) is incomplete for a 14-bit part.
  for (int i = 0; i < 73; ++i) m->eeprom_write_bit(i == 0 ? 1 : 0);
  EXPECT_EQ(m->eeprom_bits.size(), 73u);
  // Eight more bits bring the total to 81, the length of a 14-bit write. The leading 1, 0 marks a
  // write, and the zeros that follow give address 0 and zero data.
  for (int i = 73; i < 81; ++i) m->eeprom_write_bit(0);
  EXPECT_TRUE(m->eeprom_bits.empty());  // taken as a 14-bit write at block 0
  EXPECT_EQ(m->eeprom[0], 0x00);
}

TEST(SaveMedia, BatteryImagesRoundTripAndOversizedRefused) {
  // Member pointers let one test body run over three media that have separate configure, load and
  // bytes functions.
  struct Medium {
    const char* name;
    void (GbaSaveMedia::*configure)(uint64_t);
    bool (GbaSaveMedia::*load)(const uint8_t*, size_t);
    std::vector<uint8_t> (GbaSaveMedia::*bytes)() const;
    uint64_t size;
  };
  const Medium media[] = {
      {"sram32", &GbaSaveMedia::configure_sram, &GbaSaveMedia::load_sram, &GbaSaveMedia::sram_bytes, 0x8000},
      {"sram64", &GbaSaveMedia::configure_sram, &GbaSaveMedia::load_sram, &GbaSaveMedia::sram_bytes, 0x10000},
      {"flash64", &GbaSaveMedia::configure_flash, &GbaSaveMedia::load_flash, &GbaSaveMedia::flash_bytes, 0x10000},
      {"flash128", &GbaSaveMedia::configure_flash, &GbaSaveMedia::load_flash, &GbaSaveMedia::flash_bytes, 0x20000},
      {"eeprom4k", &GbaSaveMedia::configure_eeprom, &GbaSaveMedia::load_eeprom, &GbaSaveMedia::eeprom_bytes, 512},
      {"eeprom64k", &GbaSaveMedia::configure_eeprom, &GbaSaveMedia::load_eeprom, &GbaSaveMedia::eeprom_bytes, 8192},
  };
  for (const auto& md : media) {
    SCOPED_TRACE(md.name);
    auto m = std::make_unique<GbaSaveMedia>();
    std::vector<uint8_t> image(md.size);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_FALSE(((*m).*md.load)(image.data(), image.size()));  // not configured yet
    ((*m).*md.configure)(md.size);
    // Dirty is set by hand to show that loading clears it: contents fresh from a battery image
    // need no saving.
    m->dirty = 1;
    ASSERT_TRUE(((*m).*md.load)(image.data(), image.size()));
    EXPECT_EQ(m->dirty, 0);
    EXPECT_EQ(((*m).*md.bytes)(), image);

    std::vector<uint8_t> big(md.size + 1, 0);
    EXPECT_FALSE(((*m).*md.load)(big.data(), big.size()));
    EXPECT_EQ(((*m).*md.bytes)(), image);  // refused without a change
    EXPECT_FALSE(((*m).*md.load)(nullptr, 4));

    // A short image is accepted and the rest is filled with 0xFF, not left as it was. Byte 16 held
    // 16 * 31 + 7 = 503, stored as 0xF7, before this load.
    const std::vector<uint8_t> shorter(16, 0x11);
    ASSERT_TRUE(((*m).*md.load)(shorter.data(), shorter.size()));
    const auto now = ((*m).*md.bytes)();
    ASSERT_EQ(now.size(), md.size);
    EXPECT_EQ(now[15], 0x11);
    EXPECT_EQ(now[16], 0xFF);
    EXPECT_EQ(now.back(), 0xFF);
  }
}

std::vector<uint8_t> snapshot_of(const GbaSaveMedia& m) {
  std::vector<uint8_t> out;
  m.save_snapshot(out);
  return out;
}

TEST(SaveMedia, Sav0RoundTripAndOlderPayloads) {
  auto m = std::make_unique<GbaSaveMedia>();
  m->configure_eeprom(512);
  m->configure_flash(0x20000);
  m->configure_sram(0x8000);
  m->eeprom[7] = 1;
  m->flash[0x1FFFF] = 2;
  m->sram[0x7FFF] = 3;
  // Leaves a request half sent, so the snapshot has to carry queued bits as well as memory.
  m->eeprom_write_bit(1);
  m->flash_bank = 1;
  const auto bytes = snapshot_of(*m);
  // All 8192 bytes are stored even for a 512-byte part. After them come the queue length, the
  // queued bit, the reading flag, and the read address and position.
  const size_t eeprom_part = 1 + 1 + 8 + 4 + 4 + 8192 + 4 + 1 + 1 + 4 + 4;  // one queued bit
  const size_t flash_part = 1 + 8 + 4 + 5 + 4 + 0x20000;
  EXPECT_EQ(bytes.size(), eeprom_part + flash_part + 1 + 8 + 4 + 0x8000);
  auto copy = std::make_unique<GbaSaveMedia>();
  gba::SnapshotReader r(bytes);
  ASSERT_TRUE(copy->load_snapshot(r));
  EXPECT_EQ(r.cur, r.end);
  // Saving the copy again and comparing bytes covers the saved fields that have no check of their
  // own.
  EXPECT_EQ(snapshot_of(*copy), bytes);
  EXPECT_EQ(copy->eeprom_bits.size(), 1u);

  // A payload ending after the EEPROM part leaves Flash and SRAM alone.
  auto other = std::make_unique<GbaSaveMedia>();
  other->configure_sram(0x10000);
  gba::SnapshotReader er(bytes.data(), eeprom_part);
  ASSERT_TRUE(other->load_snapshot(er));
  EXPECT_EQ(other->eeprom_present, 1);
  EXPECT_EQ(other->sram_size, 0x10000u);
  EXPECT_EQ(other->flash_present, 0);
}

// Corrupts one field of a valid SAV0 payload; every case must be refused
// with the media unchanged.
TEST(SaveMedia, MalformedSav0Refused) {
  auto m = std::make_unique<GbaSaveMedia>();
  m->configure_eeprom(8192);
  m->configure_flash(0x20000);
  m->configure_sram(0x8000);
  const auto good = snapshot_of(*m);
  // These offsets follow the saved layout with an empty bit queue, so adding a field to the
  // snapshot means updating them along with the size sums in the round-trip test.
  const size_t e = 0;                         // EEPROM part
  const size_t bits_len = e + 18 + 8192;      // u32 length of eeprom_bits (empty)
  const size_t f = bits_len + 4 + 9;          // Flash part
  const size_t flash_len = f + 1 + 8 + 4 + 5; // u32 length of flash
  const size_t s = flash_len + 4 + 0x20000;   // SRAM part

  // Snapshot integers are little-endian: 0x10001 is written as 01 00 01 00.
  auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  auto put64 = [](std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Each case edits a fresh copy of the valid payload, so a refusal can be traced to that one
  // change.
  auto add = [&](const char* name, auto edit) {
    std::vector<uint8_t> v = good;
    edit(v);
    cases.push_back({name, std::move(v)});
  };
  add("eeprom size 0", [&](auto& v) { put64(v, e + 2, 0); });
  add("eeprom size 9000", [&](auto& v) { put64(v, e + 2, 9000); });
  add("eeprom bits 7", [&](auto& v) { put32(v, e + 10, 7); });
  add("eeprom mask wrong", [&](auto& v) { put32(v, e + 14, 0xFFFF); });
  // The longest request is 81 bits, so a queue of 82 can't occur. Likewise, an answer has 68 bits,
  // which rules out position 69 below.
  add("bit stream 82 long", [&](auto& v) { put32(v, bits_len, 82); });
  add("bit stream past end", [&](auto& v) { put32(v, bits_len, 0xFFFFFFFF); });
  add("read address", [&](auto& v) { put32(v, bits_len + 5, 8193); });
  add("read position", [&](auto& v) { put32(v, bits_len + 9, 69); });
  add("flash size 0x30000", [&](auto& v) { put64(v, f + 1, 0x30000); });
  add("flash banks 4", [&](auto& v) { put32(v, f + 9, 4); });
  add("flash state 8", [&](auto& v) { v[f + 15] = 8; });
  add("flash bank 2", [&](auto& v) { v[f + 17] = 2; });
  add("flash vector short", [&](auto& v) { put32(v, flash_len, 0x10000); });
  add("flash vector huge", [&](auto& v) { put32(v, flash_len, 0x7FFFFFFF); });
  add("sram size 0x9000", [&](auto& v) { put64(v, s + 1, 0x9000); });
  add("sram vector over max", [&](auto& v) { put32(v, s + 9, 0x10001); });
  add("truncated in flash", [&](auto& v) { v.resize(f + 20); });
  // Only the final byte is missing, after complete EEPROM and Flash parts. Refusing this without
  // changes means no part may be applied until the whole payload has been checked.
  add("truncated in sram", [&](auto& v) { v.resize(v.size() - 1); });
  add("truncated in eeprom", [&](auto& v) { v.resize(100); });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_unique<GbaSaveMedia>();
    // The target starts with a different SRAM size and a marked byte, so even a partial load would
    // show up when the snapshots are compared.
    target->configure_sram(0x10000);
    target->sram[1] = 0x5A;
    const auto before = snapshot_of(*target);
    gba::SnapshotReader r(c.bytes);
    std::string error;
    EXPECT_FALSE(target->load_snapshot(r, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(snapshot_of(*target), before);
  }
}

}  // namespace
