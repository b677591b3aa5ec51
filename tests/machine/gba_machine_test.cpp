// A machine built from the test BIOS and the fixture cartridges, read through the bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"

namespace {

const std::string kFixtures = TESSEL_FIXTURE_DIR;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string temp_path(const char* name) {
  return std::string(testing::TempDir()) + "/" + name;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(LoadBios, Failures) {
  gba::GbaBios bios;
  std::string error;
  EXPECT_FALSE(gba::load_bios(bios, "/nonexistent/bios.bin", "", &error));
  EXPECT_EQ(error, "open failed: /nonexistent/bios.bin");

  const std::string short_path = temp_path("short_bios.bin");
  write_file(short_path, std::vector<uint8_t>(16383, 1));
  EXPECT_FALSE(gba::load_bios(bios, short_path, "", &error));
  EXPECT_EQ(error, "BIOS size mismatch: expected 16384 bytes, got 16383");
  EXPECT_EQ(bios.loaded, 0);

  const std::string path = temp_path("zero_bios.bin");
  write_file(path, std::vector<uint8_t>(16384, 0));
  ASSERT_TRUE(gba::load_bios(bios, path, "", &error));
  EXPECT_EQ(bios.digest_text.size(), 40u);
  const std::string digest = bios.digest_text;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, digest);
  EXPECT_FALSE(gba::load_bios(bios, path, upper, &error));
  EXPECT_EQ(error, "BIOS SHA-1 mismatch: got " + digest + " expected " + upper);
  EXPECT_EQ(bios.loaded, 0);
  EXPECT_EQ(bios.digest_text, digest);  // set even when the check fails
  EXPECT_TRUE(gba::load_bios(bios, path, digest, nullptr));
  EXPECT_EQ(bios.loaded, 1);
  std::remove(short_path.c_str());
  std::remove(path.c_str());
}

TEST(GbaBios, ReadsStayInsideTheImage) {
  gba::GbaBios bios;
  for (uint32_t i = 0; i < gba::GbaBios::kSize; ++i) bios.data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(bios.read_u32(0), 0u);  // not loaded
  bios.loaded = 1;
  EXPECT_EQ(bios.read_u32(0x3FFC), 0xFFFEFDFCu);
  EXPECT_EQ(bios.read_u32(0x3FFD), 0u);
  EXPECT_EQ(bios.read_u16(0x3FFF), 0u);
  EXPECT_EQ(bios.read_u16(0x3FFE), 0xFFFE);
  EXPECT_EQ(bios.read_u8(0x4000), 0u);
}

// Two machines alive at once: each one's I/O file moves data on its own bus,
// reads VCOUNT from its own picture unit, tells its own picture unit of affine
// reference writes and its own save media of the EEPROM width a DMA implies.
TEST(Machine, EachMachineReachesOnlyItsOwnUnits) {
  auto a = std::make_unique<gba::Machine>();
  auto b = std::make_unique<gba::Machine>();
  struct Case {
    gba::Machine* m;
    uint32_t marker;
    uint32_t lines;
    bool eeprom_dma;
    bool affine_write;
  };
  const Case cases[] = {{a.get(), 0x11223344u, 12, true, false}, {b.get(), 0x55667788u, 99, false, true}};
  auto dma3 = [](gba::GbaBus& bus, uint32_t src, uint32_t dst, uint16_t count, uint16_t control) {
    bus.write_u32(0x040000D4, src);
    bus.write_u32(0x040000D8, dst);
    bus.write_u16(0x040000DC, count);
    bus.write_u16(0x040000DE, control);
  };
  for (const Case& c : cases) {
    gba::GbaBus& bus = c.m->bus;
    bus.save.configure_eeprom(8192);
    bus.write_u32(0x03000000, c.marker);
    dma3(bus, 0x03000000, 0x02000000, 1, 0x8400);  // one word, immediate
    gba::PpuEvents ev;
    c.m->ppu.advance(ev, c.lines * gba::GbaPpu::kCyclesPerLine, 0);
    if (c.eeprom_dma) dma3(bus, 0x02000000, 0x0D000000, 9, 0x8000);
    if (c.affine_write) bus.write_u32(0x04000028, 0x100);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    gba::GbaBus& bus = c.m->bus;
    EXPECT_EQ(bus.read_u32(0x02000000), c.marker);
    EXPECT_EQ(bus.read_u16(0x04000006), c.lines);
    EXPECT_EQ(bus.save.eeprom_size, c.eeprom_dma ? 512u : 8192u);
    EXPECT_EQ(c.m->ppu.affine_latch(0).x_written, c.affine_write ? 1 : 0);
  }
}

struct FixtureMachine : testing::Test {
  std::unique_ptr<gba::GbaBios> bios = std::make_unique<gba::GbaBios>();
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  std::vector<uint8_t> rom;

  // The session's set-up order: BIOS, image, mapper, devices, save medium.
  bool build(const char* cart) {
    std::string error;
    if (!gba::load_bios(*bios, kFixtures + "/test_bios.bin", "", &error)) return false;
    rom = read_file(kFixtures + "/" + cart);
    if (rom.empty()) return false;
    bus->bios = bios.get();
    machine->insert_cartridge(rom.data(), rom.size());
    bus->rtc.configure(rom.data(), rom.size());
    bus->gyro.configure(rom.data(), rom.size());
    bus->solar.configure(false);
    machine->attach_gpio_devices();
    const gba::RomHeaderInfo header = gba::parse_rom_header(rom.data(), rom.size());
    if (header.save_type == gba::SaveType::sram) bus->save.configure_sram(0x8000);
    return true;
  }
};

TEST_F(FixtureMachine, MemoryMapOfTheTestBiosAndCartridge) {
  if (!build("mem.gba")) GTEST_SKIP() << "fixtures not built in " << kFixtures;
  // Vectors of the test BIOS: B 0x068, B 0x140, B 0x128.
  EXPECT_EQ(bus->read_u32(0x00000000), 0xEA000018u);
  EXPECT_EQ(bus->read_u32(0x00000008), 0xEA00004Cu);
  EXPECT_EQ(bus->read_u32(0x00000018), 0xEA000042u);
  EXPECT_EQ(bus->last_bios_word, 0xEA000042u);

  // Outside the BIOS the reads return the latch the runtime stored.
  bus->bios_readable = 0;
  bus->bios_latch = bus->open_bus_value(0x00000130, false);
  EXPECT_EQ(bus->bios_latch, bios->read_u32(0x138));
  EXPECT_EQ(bus->read_u32(0x00000000), bus->bios_latch);
  bus->bios_readable = 1;

  // Cartridge: the image as stored, its header, and open bus past its end.
  const uint32_t entry = rom[0] | rom[1] << 8 | rom[2] << 16 | static_cast<uint32_t>(rom[3]) << 24;
  EXPECT_EQ(bus->read_u32(0x08000000), entry);
  EXPECT_EQ(bus->read_u32(0x0A000000), entry);
  EXPECT_EQ(bus->read_u8(0x080000B2), 0x96);
  EXPECT_EQ(bus->read_u32(0x080000AC), rom[0xAC] | rom[0xAD] << 8 | rom[0xAE] << 16 |
                                           static_cast<uint32_t>(rom[0xAF]) << 24);
  const uint32_t past = static_cast<uint32_t>((rom.size() + 0xFF) & ~0xFFu) + 0x100;
  EXPECT_EQ(bus->read_u32(0x08000000 + past), ((past >> 1) & 0xFFFF) * 0x10001u + 0x10000u);

  // Open bus of an ARM instruction in ROM is the word two instructions on.
  bus->access_pc = 0x08000000;
  bus->access_thumb = 0;
  EXPECT_EQ(bus->read_u32(0x00004000), bus->read_u32(0x08000008));

  // RAM, I/O defaults and the wait tables after construction.
  EXPECT_EQ(bus->read_u32(0x02000000), 0u);
  EXPECT_EQ(bus->read_u16(0x04000130), 0x3FF);
  EXPECT_EQ(bus->read_u16(0x04000088), 0x200);
  EXPECT_EQ(bus->read_u32(0x04000800), 0x0D000020u);
  EXPECT_EQ(bus->mem_cycles(0x08000000, 4, false), 8u);
  EXPECT_FALSE(bus->rtc.enabled());
  EXPECT_FALSE(bus->gyro.enabled());
  EXPECT_EQ(bus->mapper.active, 0);
  EXPECT_EQ(bus->read_u8(0x0E000000), 0);  // no save medium
  EXPECT_EQ(bus->unmapped_count, 2u);
}

TEST_F(FixtureMachine, SramCartridgeGetsItsMedium) {
  if (!build("sram.gba")) GTEST_SKIP() << "fixtures not built in " << kFixtures;
  ASSERT_EQ(bus->save.sram_present, 1);
  bus->write_u8(0x0E000123, 0x5C);
  EXPECT_EQ(bus->read_u8(0x0E000123), 0x5C);
  EXPECT_EQ(bus->read_u8(0x0E008123), 0x5C);
  EXPECT_EQ(bus->save.dirty, 1);
  const auto image = bus->save.sram_bytes();
  ASSERT_EQ(image.size(), 0x8000u);
  EXPECT_EQ(image[0x123], 0x5C);
}

}  // namespace
