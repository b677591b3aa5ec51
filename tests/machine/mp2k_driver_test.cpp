// Sound-driver location (literal-pool and code-window passes) and the SoundInfo report.
#include "machine/mp2k_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/mp2k_images.h"

namespace {

using gba::Mp2kDriverRef;
using mp2k_test::put32;
using mp2k_test::put_code_window;
using mp2k_test::put_pool;

// Checks the search for sound drivers in a cartridge image and the JSON report on a driver's state
// in guest memory. The search tests fill an image, plant literal pools or forged code windows in
// it and compare the references that come back, in order. A separate test confirms that the forged
// windows carry the checksum the search looks for. The report tests write a SoundInfo block and
// its channels straight into a bus's memory and compare the text.
std::vector<uint8_t> blank(size_t n) { return std::vector<uint8_t>(n, 0xA5); }

// A linear congruential generator with a fixed start value, so the image is the same on every run.
// Bits 16 to 23 are used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> noise(size_t n) {
  std::vector<uint8_t> image(n);
  uint32_t x = 12345;
  for (uint8_t& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return image;
}

TEST(Mp2kFindDrivers, SearchTable) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> build;
    // Each entry pairs the offset of the pool or window with the RAM word found there, low bits
    // included: a pool holding 0x03002001 is expected back as 0x03002001.
    std::vector<Mp2kDriverRef> want;
  };
  const Case cases[] = {
      {"empty image", [] { return std::vector<uint8_t>{}; }, {}},
      {"19 bytes", [] { return blank(19); }, {}},
      {"one pool", [] { auto i = blank(0x100); put_pool(i, 0x40, 0x03001000u); return i; }, {{0x40, 0x03001000u}}},
      {"pool ending at the last byte",
       [] { auto i = blank(0x40); put_pool(i, 0x2C, 0x03001000u); return i; }, {{0x2C, 0x03001000u}}},
      {"pool at an unaligned offset is not seen",
       [] { auto i = blank(0x100); put_pool(i, 0x42, 0x03001000u); return i; }, {}},
      {"same pool twice gives one entry",
       [] { auto i = blank(0x100); put_pool(i, 0x10, 0x03002001u); put_pool(i, 0x80, 0x03002001u); return i; },
       {{0x10, 0x03002001u}}},
      {"five pools give four",
       [] {
         auto i = blank(0x200);
         // Pools land at 0x20, 0x60, 0xA0, 0xE0 and 0x120. The fifth, with 0x03000500, is absent
         // from the expected list because the result stops at four entries.
         for (uint32_t k = 0; k < 5; ++k) put_pool(i, 0x20 + 0x40 * k, 0x03000100u + 0x100u * k);
         return i;
       },
       {{0x20, 0x03000100u}, {0x60, 0x03000200u}, {0xA0, 0x03000300u}, {0xE0, 0x03000400u}}},
      {"Thumb and ARM entries, EWRAM and IWRAM",
       [] { auto i = blank(0x100); put_pool(i, 0x00, 0x02000101u); put_pool(i, 0x40, 0x03000104u); return i; },
       {{0x00, 0x02000101u}, {0x40, 0x03000104u}}},
      {"bits 0-1 = 2 rejected", [] { auto i = blank(0x100); put_pool(i, 0x40, 0x03001002u); return i; }, {}},
      {"bits 0-1 = 3 accepted", [] { auto i = blank(0x100); put_pool(i, 0x40, 0x03001003u); return i; },
       {{0x40, 0x03001003u}}},
      {"address outside work RAM", [] { auto i = blank(0x100); put_pool(i, 0x40, 0x08001000u); return i; }, {}},
      {"wrong I/O word",
       [] { auto i = blank(0x100); put_pool(i, 0x40, 0x03001000u); put32(i, 0x4C, 0x04000004u); return i; }, {}},
      {"wrong last word",
       [] { auto i = blank(0x100); put_pool(i, 0x40, 0x03001000u); put32(i, 0x50, 0x351u); return i; }, {}},
      {"code window with its RAM word",
       [] { auto i = blank(0x400); put_code_window(i, 0x102, 1); put32(i, 0x102 + 116, 0x03003001u); return i; },
       {{0x102, 0x03003001u}}},
      {"code window deep in a noisy image",
       [] { auto i = noise(0x20000); put_code_window(i, 0x1F002, 7); put32(i, 0x1F002 + 116, 0x02000001u); return i; },
       {{0x1F002, 0x02000001u}}},
      {"code window at an odd offset is not seen",
       [] { auto i = blank(0x400); put_code_window(i, 0x101, 2); put32(i, 0x101 + 116, 0x03003001u); return i; },
       {}},
      {"first code window decides, even when its address is refused",
       [] {
         auto i = blank(0x400);
         put_code_window(i, 0x40, 3);
         // The RAM word sits 116 bytes after the window's start, here at 0xB4. It holds a
         // cartridge address, so it is refused, and the good window at 0x200 must not be tried in
         // its place.
         put32(i, 0x40 + 116, 0x08000000u);
         put_code_window(i, 0x200, 4);
         put32(i, 0x200 + 116, 0x03003001u);
         return i;
       },
       {}},
      {"code window whose RAM word lies past the end",
       [] { auto i = blank(0x80); put_code_window(i, 0x40, 5); i.resize(0x40 + 116 + 3); return i; }, {}},
      {"code-window pass is skipped when a pool was found",
       [] {
         auto i = blank(0x400);
         put_code_window(i, 0x40, 6);
         put32(i, 0x40 + 116, 0x03003001u);
         // The window at 0x40 comes earlier in the image and has a usable RAM word, yet the pool
         // alone is reported: position does not decide between the two kinds.
         put_pool(i, 0x300, 0x03001000u);
         return i;
       },
       {{0x300, 0x03001000u}}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> image = c.build();
    const std::vector<Mp2kDriverRef> got = gba::mp2k_find_drivers(image.data(), image.size());
    // Must stop the test on a mismatch, since the loop below indexes the expected list by the size
    // of the result.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].sound_main_off, c.want[k].sound_main_off) << c.name << " entry " << k;
      EXPECT_EQ(got[k].sound_main_ram, c.want[k].sound_main_ram) << c.name << " entry " << k;
    }
  }
  // A null image gives an empty result even with a non-zero size.
  EXPECT_TRUE(gba::mp2k_find_drivers(nullptr, 0x1000).empty());
}

// The forged window really carries the code-window CRC.
TEST(Mp2kFindDrivers, ForgedWindowHasTheCodeWindowCrc) {
  // Starts empty; the first call grows it to the window's length and later seeds overwrite the
  // same bytes.
  std::vector<uint8_t> image;
  for (uint32_t seed = 0; seed < 8; ++seed) {
    put_code_window(image, 0, seed);
    EXPECT_EQ(gba::crc32(image.data(), 48), gba::mp2k::kCodeWindowCrc) << seed;
  }
}

struct Mp2kReport : testing::Test {
  std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
  std::vector<uint8_t> rom = std::vector<uint8_t>(0x1000, 0);

  // The bus is wired by hand, without a Machine. It points into the fixture's rom vector, so tests
  // may change its bytes but must not resize it.
  void SetUp() override {
    bus->rom = rom.data();
    bus->rom_size = rom.size();
    bus->mapper.configure(rom.data(), rom.size());
  }
  // The mask folds an address into the 32 KB of IWRAM: 0x03007FF0 becomes offset 0x7FF0.
  uint8_t* iwram(uint32_t address) { return bus->iwram + (address & 0x7FFFu); }
  // EWRAM is 256 KB, so 0x02001000 becomes offset 0x1000.
  uint8_t* ewram(uint32_t address) { return bus->ewram + (address & 0x3FFFFu); }
  std::string report() {
    std::string out;
    gba::mp2k_sound_info_json(*bus, out);
    return out;
  }
};

// The expected text for a channel whose bytes are all zero. Every channel but 0 brings its own
// leading comma, so results can be appended in order.
std::string idle_channel(int i) {
  return std::string(i ? "," : "") + "{\"ch\":" + std::to_string(i) +
         ",\"active\":false,\"status\":0,\"type\":0,\"vol_r\":0,\"vol_l\":0,\"env\":0,\"count\":0,\"freq\":0,"
         "\"wav\":0,\"wav_region_ok\":false,\"wav_hdr_ok\":false,\"wav_size\":0,\"wav_loop\":0,\"loop\":false,"
         "\"corrupt\":false}";
}

TEST_F(Mp2kReport, PointerOutsideWorkRam) {
  EXPECT_EQ(report(), "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x00000000 out of RAM\",\"sound_info\":0}");
  // The word at 0x03007FF0 is the pointer the report follows. A refused one appears twice in the
  // text, in hexadecimal in the reason and in decimal as sound_info.
  put32(iwram(0x03007FF0u), 0x08001234u);
  EXPECT_EQ(report(),
            "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x08001234 out of RAM\",\"sound_info\":134222388}");
}

TEST_F(Mp2kReport, SoundInfoWithChannelsAndAWave) {
  const uint32_t si = 0x02001000u;
  put32(iwram(0x03007FF0u), si);
  uint8_t* s = ewram(si);
  put32(s, gba::mp2k::kIdentRunning);
  s[5] = 0x85;  // reverb 5 (bit 7 is not part of it)
  s[6] = 20;    // channels clamp to 12
  // Only the low four bits count: 0x3C gives 0xC, or 12.
  s[7] = 0x3C;  // master volume 12
  put32(s + 16, 224);
  put32(s + 20, 13379);
  // Channel 0: a looping sample voice on a ROM wave.
  uint8_t* c0 = s + 0x50;
  // Channel blocks follow the 0x50-byte header and are 0x40 bytes apart, which puts channels 1 and
  // 2 at 0x90 and 0xD0.
  c0[0] = 0x81;
  c0[1] = 0x00;
  c0[2] = 200;
  c0[3] = 100;
  c0[9] = 255;
  put32(c0 + 0x18, 16);
  put32(c0 + 0x20, 0x00040000u);
  put32(c0 + 0x24, 0x08000100u);
  // Stored low byte first, so the halfword at offset 2 of the wave header reads 0x4000. The loop
  // start follows at offset 8 and the size at offset 12.
  put32(rom.data() + 0x100, 0x40000000u);  // flags 0x4000: loop
  put32(rom.data() + 0x108, 8);
  put32(rom.data() + 0x10C, 64);
  // Channel 1: active sample voice whose wave pointer is nowhere: corrupt.
  uint8_t* c1 = s + 0x90;
  c1[0] = 0x02;
  put32(c1 + 0x24, 0x05000000u);
  // Channel 2: a programmable-generator channel with the same pointer is never corrupt.
  uint8_t* c2 = s + 0xD0;
  c2[0] = 0x01;
  c2[1] = 0x03;
  put32(c2 + 0x24, 0x05000000u);

  std::string want =
      "{\"ok\":true,\"sound_info\":33558528,\"ident\":1752395092,\"live\":true,\"master_vol\":12,\"reverb\":5,"
      "\"max_chans\":12,\"pcm_freq\":13379,\"spv\":224,\"channels\":["
      "{\"ch\":0,\"active\":true,\"status\":129,\"type\":0,\"vol_r\":200,\"vol_l\":100,\"env\":255,\"count\":16,"
      "\"freq\":262144,\"wav\":134217984,\"wav_region_ok\":true,\"wav_hdr_ok\":true,\"wav_size\":64,\"wav_loop\":8,"
      "\"loop\":true,\"corrupt\":false}"
      ",{\"ch\":1,\"active\":true,\"status\":2,\"type\":0,\"vol_r\":0,\"vol_l\":0,\"env\":0,\"count\":0,\"freq\":0,"
      "\"wav\":83886080,\"wav_region_ok\":false,\"wav_hdr_ok\":false,\"wav_size\":0,\"wav_loop\":0,\"loop\":false,"
      "\"corrupt\":true}"
      ",{\"ch\":2,\"active\":true,\"status\":1,\"type\":3,\"vol_r\":0,\"vol_l\":0,\"env\":0,\"count\":0,\"freq\":0,"
      "\"wav\":83886080,\"wav_region_ok\":false,\"wav_hdr_ok\":false,\"wav_size\":0,\"wav_loop\":0,\"loop\":false,"
      "\"corrupt\":false}";
  // The channel count of 20 was cut to 12, so channels 3 to 11 are listed too, untouched and idle.
  for (int i = 3; i < 12; ++i) want += idle_channel(i);
  want += "],\"any_corrupt\":true}";
  EXPECT_EQ(report(), want);

  // Not running: ident at rest, and a header whose loop start passes its size.
  put32(s, gba::mp2k::kIdentIdle);
  // With one channel left in the report, any_corrupt can come from channel 0 alone.
  s[6] = 0;  // clamps to 1
  // One past the wave's 64 samples. The region is still readable, but the header no longer passes,
  // which makes the active channel 0 corrupt.
  put32(rom.data() + 0x108, 65);
  c1[0] = 0;
  const std::string text = report();
  EXPECT_NE(text.find("\"live\":false,\"master_vol\":12,\"reverb\":5,\"max_chans\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"wav_region_ok\":true,\"wav_hdr_ok\":false,\"wav_size\":64,\"wav_loop\":65,\"loop\":true,"
                      "\"corrupt\":true}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"any_corrupt\":true}"), std::string::npos);
}

}  // namespace
