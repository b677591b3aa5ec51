/*
 * Checks SHA-1, CRC-32 and the parsing of GBA cartridge headers, then uses that parser to check
 * prebuilt fixtures and the cart_header tool. Digests are compared with known values and CRCs also
 * with zlib. Header tests start from the valid image of make_header, change a few bytes, repair
 * the check byte with fix_check when the change falls in its range, and compare the fields that
 * parse_rom_header returns. The fixture tests read files from a directory set by the build, and
 * the tool tests run a separate program and are skipped if it has not been built.
 */
#include "machine/rom_identification.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hex_of(const Bytes& b) { return gba::sha1_hex(gba::sha1(b.data(), b.size())); }

// A file that cannot be opened gives an empty result rather than an error, so the fixture tests
// assert the size before they index into the bytes.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RomIdentification, Sha1MatchesStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The lengths matter to SHA-1's padding. The 56-byte message has no room for the marker and the
  // 8-byte length in its 64-byte block (56 + 1 + 8 = 65), so it needs a second one. The million
  // bytes fill exactly 15,625 blocks, so the padding takes a block of its own.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_of(bytes_of(c.input)), c.digest) << "input length " << c.input.size();
  // A null pointer with no bytes is the empty message.
  EXPECT_EQ(gba::sha1_hex(gba::sha1(nullptr, 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(RomIdentification, Sha1HexIsLowercaseInByteOrder) {
  std::array<std::uint8_t, 20> d{};
  // The sum passes 0xFF and wraps, for example 0x106 to 0x06 at index 2, so the bytes include some
  // with a zero high digit. The 0x0C set below must print as "0c", without losing its zero.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xF0 + i * 0x0B);
  d[0] = 0xAB;
  d[1] = 0x0C;
  const std::string s = gba::sha1_hex(d);
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(s.substr(0, 4), "ab0c");
  for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
}

TEST(RomIdentification, Crc32MatchesZlibValues) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) {
    const Bytes b = bytes_of(c.input);
    EXPECT_EQ(gba::crc32(b.data(), b.size()), c.crc) << c.input;
  }
  // With no bytes the pointer is not needed, and the CRC of nothing is 0.
  EXPECT_EQ(gba::crc32(nullptr, 0), 0u);
}

// Random buffers of the lengths and start offsets where a vectorised CRC
// changes path (short tails, block edges, unaligned starts, a snapshot-sized
// buffer) give zlib's value.
TEST(RomIdentification, Crc32EqualsZlibOnRandomBuffers) {
  std::mt19937 rng(0x5eed);
  // The 64 spare bytes keep the longest length, 700 KiB, inside the pool at the largest start
  // offset of 13.
  Bytes pool(700 * 1024 + 64);
  for (auto& b : pool) b = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[] = {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                                 255, 256, 257, 1023, 4096, 4099, 65536 + 5, 636 * 1024, 700 * 1024};
  for (std::size_t length : lengths) {
    for (std::size_t offset : {0u, 1u, 3u, 8u, 13u}) {
      const std::uint8_t* p = pool.data() + offset;
      // The leading :: selects zlib's function rather than gba::crc32. The inner call with Z_NULL
      // returns zlib's starting value.
      const uLong want = ::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(length));
      EXPECT_EQ(gba::crc32(p, length), static_cast<std::uint32_t>(want)) << length << " at +" << offset;
      // The same bytes in two pieces, the second continuing the first's CRC.
      const std::size_t cut = length / 3;
      // A length of 1 cuts at 0, so the first piece is empty and its CRC of 0 must work as a
      // starting value for the second.
      EXPECT_EQ(gba::crc32_continue(gba::crc32(p, cut), p + cut, length - cut), static_cast<std::uint32_t>(want))
          << length << " cut at " << cut;
    }
  }
}

// A block repeated at once is joined on without being read again: the value
// is the CRC-32 of all the bytes, wherever the block sits and however long it is.
TEST(RomIdentification, Crc32WithARepeatedBlockEqualsTheWholeBuffersCrc) {
  // The block is the n bytes from at, and its copy follows directly, so at + 2 * n must not exceed
  // length. {4099, 2099, 1000} meets that limit exactly, leaving nothing after the copy, and {100,
  // 10, 0} has no block at all.
  struct Case {
    std::size_t length, at, n;
  };
  const Case cases[] = {
      {2, 0, 1},          {64, 0, 32},        {65, 0, 32},         {65, 1, 32},
      {100, 10, 0},       {4099, 7, 1000},    {4099, 2099, 1000},  {231 * 1024, 0, 115200},
      {635814, 405000, 115200},  // an online snapshot: both frame surfaces near the end
  };
  std::mt19937 rng(0xc0de);
  for (const Case& c : cases) {
    Bytes b(c.length);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    // Creates the repeat that the function relies on. Source and destination touch but do not
    // overlap, as memcpy requires.
    std::memcpy(b.data() + c.at + c.n, b.data() + c.at, c.n);
    const uLong want = ::crc32(::crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size()));
    EXPECT_EQ(gba::crc32_with_repeat(b.data(), b.size(), c.at, c.n), static_cast<std::uint32_t>(want))
        << c.length << " with " << c.n << " at " << c.at << " repeated";
  }
  const Bytes small(10, 1);
  // Two blocks of 5 from offset 2 would need 12 bytes and there are 10. In the next call the block
  // is empty, but its offset of 11 already lies past the end.
  EXPECT_THROW(gba::crc32_with_repeat(small.data(), small.size(), 2, 5), std::invalid_argument);
  EXPECT_THROW(gba::crc32_with_repeat(small.data(), small.size(), 11, 0), std::invalid_argument);
}

// A minimal valid header: entry B 0x080000C0, patterned logo, check byte computed.
Bytes make_header(std::size_t size = 0x200) {
  Bytes img(size, 0);
  // Little-endian 0xEA00002E, an ARM branch. Its target is the instruction's address plus 8 plus
  // four times the offset: 0x08000000 + 8 + 0x2E * 4 = 0x080000C0, the first byte after the
  // header.
  img[0] = 0x2E;
  img[1] = 0x00;
  img[2] = 0x00;
  img[3] = 0xEA;
  // Multiplying by 7 gives 156 different byte values, so 0x00 and 0xFF each occur at most once and
  // the area counts as a logo.
  for (std::size_t i = 0x04; i < 0xA0; ++i) img[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::memcpy(&img[0xA0], "TEST TITLE", 10);
  std::memcpy(&img[0xAC], "ABCD", 4);
  std::memcpy(&img[0xB0], "01", 2);
  img[0xB2] = 0x96;
  // The check byte makes 0x19 plus the bytes 0xA0 to 0xBD add up to 0 modulo 256. It has to be
  // computed last, after every field in that range is set.
  unsigned sum = 0x19;
  for (std::size_t i = 0xA0; i <= 0xBC; ++i) sum += img[i];
  img[0xBD] = static_cast<std::uint8_t>(0u - sum);
  return img;
}

// Call this after changing bytes from 0xA0 to 0xBC, or check_ok turns false. The entry word and
// the logo lie below that range and do not need it.
void fix_check(Bytes& img) {
  unsigned sum = 0x19;
  for (std::size_t i = 0xA0; i <= 0xBC; ++i) sum += img[i];
  img[0xBD] = static_cast<std::uint8_t>(0u - sum);
}

// Copies the text without its terminating NUL and does no bounds check, so the caller must leave
// room for it.
void put(Bytes& img, std::size_t at, const char* text) { std::memcpy(&img[at], text, std::strlen(text)); }

TEST(RomIdentification, ValidHeaderFields) {
  Bytes img = make_header();
  // The version byte is the last one the check covers, so the check must be computed again.
  img[0xBC] = 3;
  fix_check(img);
  const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
  EXPECT_EQ(info.entry_word, 0xEA00002Eu);
  EXPECT_TRUE(info.entry_is_branch);
  EXPECT_EQ(info.entry_target, 0x080000C0u);
  EXPECT_EQ(info.title, "TEST TITLE");
  EXPECT_EQ(info.game_code, "ABCD");
  EXPECT_EQ(info.maker_code, "01");
  EXPECT_EQ(info.fixed_byte, 0x96);
  EXPECT_EQ(info.unit_code, 0);
  EXPECT_EQ(info.version, 3);
  EXPECT_TRUE(info.check_ok);
  EXPECT_EQ(info.computed_check, info.header_check);
  EXPECT_TRUE(info.logo_present);
  EXPECT_TRUE(info.header_ok);
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.save_type, gba::SaveType::unknown);
  EXPECT_EQ(info.signature, "");

  // Spoils only the check byte, to show that it is reported in check_ok but does not make the
  // header invalid.
  img[0xBD] ^= 1;
  const gba::RomHeaderInfo bad = gba::parse_rom_header(img.data(), img.size());
  EXPECT_FALSE(bad.check_ok);
  EXPECT_TRUE(bad.header_ok) << "the complement check does not decide validity";
}

TEST(RomIdentification, ImageSmallerThanHeader) {
  Bytes img = make_header(0xBF + 1);
  // The buffer holds a complete header and only the length passed is one byte short, so the length
  // alone causes the rejection. The other fields then keep their zero or empty values.
  const gba::RomHeaderInfo short_info = gba::parse_rom_header(img.data(), 0xBF);
  EXPECT_EQ(short_info.error, "rom smaller than header (need at least 0xC0 bytes)");
  EXPECT_FALSE(short_info.header_ok);
  EXPECT_EQ(short_info.entry_word, 0u);
  EXPECT_EQ(short_info.title, "");
  EXPECT_EQ(gba::parse_rom_header(nullptr, 0).error, "rom smaller than header (need at least 0xC0 bytes)");

  // 0xC0 bytes parse and are searched for a signature.
  Bytes exact = make_header(0xC0);
  // The six characters cover 0x9C to 0xA1 and so overwrite the first two title bytes, which is why
  // the check is computed again.
  put(exact, 0x9C, "SRAM_V");  // inside the logo area, offset 0x9C < 0xB0
  fix_check(exact);
  const gba::RomHeaderInfo info = gba::parse_rom_header(exact.data(), exact.size());
  EXPECT_EQ(info.error, "");
  EXPECT_TRUE(info.header_ok);
  EXPECT_EQ(info.save_type, gba::SaveType::sram);
  EXPECT_EQ(info.signature_offset, 0x9Cu);
}

TEST(RomIdentification, EntryWordAndValidityPrecedence) {
  struct Case {
    std::uint32_t entry;
    std::uint8_t fixed;
    std::uint8_t unit;
    bool branch;
    std::uint32_t target;
    const char* error;
  };
  // The low 24 bits are a signed count of words. 0xEAFFFFFE holds -2, so 8 - 8 lands on the branch
  // itself, at 0x08000000. 0xEA800000 holds -0x800000, which is -0x2000000 bytes and gives
  // 0x06000008. Only one error is reported: the entry word is checked first, then the fixed byte,
  // then the unit code, as the rows with several faults show.
  const Case cases[] = {
      {0xEA00002Eu, 0x96, 0, true, 0x080000C0u, ""},
      {0xEAFFFFFEu, 0x96, 0, true, 0x08000000u, ""},
      {0xEB000000u, 0x96, 0, true, 0x08000008u, ""},    // BL counts
      {0xEA800000u, 0x96, 0, true, 0x06000008u, ""},    // most negative offset, no overflow
      {0x0A00002Eu, 0x96, 0, false, 0, "entry word is not an ARM B/BL"},  // conditional
      {0xE3A00000u, 0x00, 5, false, 0, "entry word is not an ARM B/BL"},  // wins over the rest
      {0xEA00002Eu, 0x96, 1, true, 0x080000C0u, "main unit code != 0"},
      {0xEA00002Eu, 0x95, 0, true, 0x080000C0u, "fixed byte 0xB2 != 0x96"},
      {0xEA00002Eu, 0x95, 1, true, 0x080000C0u, "fixed byte 0xB2 != 0x96"},
  };
  for (const Case& c : cases) {
    Bytes img = make_header();
    // Stores the word low byte first, the order in which the parser reads it.
    img[0] = c.entry & 0xFF;
    img[1] = (c.entry >> 8) & 0xFF;
    img[2] = (c.entry >> 16) & 0xFF;
    img[3] = c.entry >> 24;
    img[0xB2] = c.fixed;
    img[0xB3] = c.unit;
    // The fixed byte and the unit code are both covered by the check, so it is repaired here and
    // check_ok stays true even in rows with an invalid header.
    fix_check(img);
    const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
    SCOPED_TRACE(testing::Message() << std::hex << "entry 0x" << c.entry);
    EXPECT_EQ(info.entry_word, c.entry);
    EXPECT_EQ(static_cast<bool>(info.entry_is_branch), c.branch);
    EXPECT_EQ(info.entry_target, c.target);
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(static_cast<bool>(info.header_ok), std::string(c.error).empty());
    EXPECT_TRUE(info.check_ok);
  }
}

TEST(RomIdentification, TitleTrimsTrailingSpacesAndNuls) {
  struct Case {
    const char* raw;  // 12 bytes
    const char* title;
  };
  // Trimming works back from the end over spaces and NULs in any mix, so "AB", space, NUL, space
  // and more NULs gives "AB". Spaces between letters stay, and a title that fills all 12 bytes
  // needs no terminator.
  const Case cases[] = {
      {"            ", ""},
      {"A B C       ", "A B C"},
      {"AB \0 \0\0\0\0\0\0\0", "AB"},
      {"FULLTWELVE12", "FULLTWELVE12"},
      {"\0\0\0\0\0\0\0\0\0\0\0\0", ""},
  };
  for (const Case& c : cases) {
    Bytes img = make_header();
    // Copies a fixed 12 bytes because some rows contain NULs, where a string copy would stop
    // early.
    std::memcpy(&img[0xA0], c.raw, 12);
    fix_check(img);
    EXPECT_EQ(gba::parse_rom_header(img.data(), img.size()).title, c.title);
  }
}

TEST(RomIdentification, LogoPresence) {
  struct Case {
    unsigned zeros;
    unsigned ones;
    bool present;
  };
  // 156 logo bytes: present while neither 0x00 nor 0xFF counts more than 140.
  const Case cases[] = {{140, 0, true}, {141, 0, false}, {0, 140, true}, {0, 141, false},
                        {156, 0, false}, {0, 156, false}, {78, 78, true}};
  for (const Case& c : cases) {
    Bytes img = make_header();
    // Fills the area with the zeros first, then the 0xFF bytes, then a neutral 0x5A. The two
    // counts are judged separately: 78 of each leaves no other value, yet neither passes 140, so
    // the logo counts as present.
    for (std::size_t i = 0; i < 156; ++i) {
      std::uint8_t v = 0x5A;
      if (i < c.zeros) v = 0x00;
      else if (i < c.zeros + c.ones) v = 0xFF;
      img[0x04 + i] = v;
    }
    EXPECT_EQ(static_cast<bool>(gba::parse_rom_header(img.data(), img.size()).logo_present), c.present)
        << c.zeros << " zeros, " << c.ones << " ones";
  }
}

TEST(RomIdentification, SaveSignatureSearch) {
  struct Sig {
    std::size_t offset;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Sig> sigs;
    gba::SaveType type;
    std::uint32_t offset;
    const char* signature;
  };
  // The reported signature ends at "_V", without the version digits that follow it in the image.
  // The lowest matching offset that is a multiple of 4 decides, whatever the type, so FLASH_V at
  // 0x1000 wins over SRAM_V at 0x2000. Text at 0x1001 or 0x1002 is passed over and the search goes
  // on.
  const std::vector<Case> cases = {
      {"none", {}, gba::SaveType::unknown, 0, ""},
      {"sram", {{0x1000, "SRAM_V113"}}, gba::SaveType::sram, 0x1000, "SRAM_V"},
      {"eeprom", {{0x2000, "EEPROM_V124"}}, gba::SaveType::eeprom, 0x2000, "EEPROM_V"},
      {"flash512", {{0x1004, "FLASH512_V131"}}, gba::SaveType::flash64, 0x1004, "FLASH512_V"},
      {"flash1m", {{0x1008, "FLASH1M_V103"}}, gba::SaveType::flash128, 0x1008, "FLASH1M_V"},
      {"flash", {{0x100C, "FLASH_V126"}}, gba::SaveType::flash64, 0x100C, "FLASH_V"},
      {"earlier offset wins", {{0x1000, "SRAM_V113"}, {0x2000, "EEPROM_V124"}}, gba::SaveType::sram, 0x1000, "SRAM_V"},
      {"earlier offset wins over order", {{0x2000, "SRAM_V113"}, {0x1000, "FLASH_V126"}}, gba::SaveType::flash64,
       0x1000, "FLASH_V"},
      {"unaligned is not found", {{0x1001, "SRAM_V113"}}, gba::SaveType::unknown, 0, ""},
      {"unaligned skipped, aligned found", {{0x1002, "EEPROM_V124"}, {0x1800, "SRAM_V113"}}, gba::SaveType::sram,
       0x1800, "SRAM_V"},
  };
  for (const Case& c : cases) {
    Bytes img = make_header(0x3000);
    for (const Sig& s : c.sigs) put(img, s.offset, s.text);
    const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
    SCOPED_TRACE(c.name);
    EXPECT_EQ(info.save_type, c.type);
    // An offset of 0 is also what a failed search returns, so save_type is the field that tells
    // whether something was found.
    EXPECT_EQ(info.signature_offset, c.offset);
    EXPECT_EQ(info.signature, c.signature);
  }
}

TEST(RomIdentification, SignatureMayEndAtTheLastByte) {
  // Found while offset + its length <= image length, in 4-byte steps.
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t offset;
    const char* text;
    gba::SaveType type;
  };
  // The offsets are all multiples of 4, so only the end of the image decides. EEPROM_V in the last
  // 8 bytes fits exactly and is found. FLASH1M_ in the last 8 bytes lacks its final V, which would
  // lie past the end, so nothing is reported.
  const Case cases[] = {
      {"flash1m ends at the last byte", 2448, 2448 - 12, "FLASH1M_V123", gba::SaveType::flash128},
      {"eeprom and its NUL end at the last byte", 3112, 3112 - 12, "EEPROM_V123", gba::SaveType::eeprom},
      {"bare prefix ends at the last byte", 0x200, 0x200 - 8, "EEPROM_V", gba::SaveType::eeprom},
      {"one byte cut off", 0x200, 0x200 - 4, "SRAM_V", gba::SaveType::unknown},
      {"longer text wins at the same offset", 0x200, 0x200 - 12, "FLASH512_V", gba::SaveType::flash64},
      {"prefix of a longer one cut off", 0x200, 0x200 - 8, "FLASH1M_", gba::SaveType::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = make_header(c.length);
    // The image ends inside the text where the text is longer than the room left.
    const std::string text(c.text);
    for (std::size_t i = 0; i < text.size() && c.offset + i < img.size(); ++i)
      img[c.offset + i] = static_cast<std::uint8_t>(text[i]);
    const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
    EXPECT_EQ(info.save_type, c.type);
    if (c.type != gba::SaveType::unknown) {
      EXPECT_EQ(info.signature_offset, c.offset);
    }
  }
}

TEST(RomIdentification, SaveTypeNames) {
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::unknown), "unknown");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::sram), "SRAM");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::flash64), "Flash 64KB (512 Kbit)");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::flash128), "Flash 128KB (1 Mbit)");
  EXPECT_STREQ(gba::save_type_name(gba::SaveType::eeprom), "EEPROM");
  // Values outside the enumeration give "?" instead of a null pointer, so the result can still be
  // printed.
  EXPECT_STREQ(gba::save_type_name(static_cast<gba::SaveType>(7)), "?");
  EXPECT_STREQ(gba::save_type_name(static_cast<gba::SaveType>(255)), "?");
}

// ---- the build's fixtures -------------------------------------------------------------------

const std::filesystem::path kFixtures = TESSEL_FIXTURE_DIR;

TEST(RomIdentificationFixtures, TestBiosIsSixteenKiBWithRetailVectorLayout) {
  const Bytes bios = read_file(kFixtures / "test_bios.bin");
  ASSERT_EQ(bios.size(), 16384u) << (kFixtures / "test_bios.bin");
  // Assembles a little-endian word. The top byte is cast to unsigned first, because shifting a
  // value of 0x80 or more by 24 would not fit in a signed int.
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bios[at]) | (bios[at + 1] << 8) | (bios[at + 2] << 16) |
           (static_cast<std::uint32_t>(bios[at + 3]) << 24);
  };
  // Extends the 24-bit offset to 32 bits with its sign and lets the unsigned sum wrap for backward
  // branches. For the vector at 0x00 to reach 0x68 the offset must be 0x18, as 0 + 8 + 0x18 * 4 =
  // 0x68.
  auto branch_target = [&](std::size_t at) -> std::uint32_t {
    const std::uint32_t w = word(at);
    EXPECT_EQ(w & 0xFF000000u, 0xEA000000u) << "no branch at 0x" << std::hex << at;
    std::uint32_t off = w & 0x00FFFFFFu;
    if (off & 0x00800000u) off |= 0xFF000000u;
    return static_cast<std::uint32_t>(at) + 8u + off * 4u;
  };
  EXPECT_EQ(branch_target(0x00), 0x68u);
  EXPECT_EQ(branch_target(0x08), 0x140u);
  EXPECT_EQ(branch_target(0x18), 0x128u);
  // 0xEAFFFFFE branches to its own address, so these four vectors loop in place if they are ever
  // taken.
  for (std::size_t unused : {0x04, 0x0C, 0x10, 0x14}) EXPECT_EQ(word(unused), 0xEAFFFFFEu) << unused;
  // The interrupt vector at 0x18 leads here. The code saves the registers, jumps through the word
  // just below the address in r0, and restores the registers at 0x138. The subs to pc then returns
  // from the interrupt and restores the saved status register.
  EXPECT_EQ(word(0x128), 0xE92D500Fu);  // stmdb sp!, {r0-r3, r12, lr}
  EXPECT_EQ(word(0x134), 0xE510F004u);  // ldr pc, [r0, #-4]
  EXPECT_EQ(word(0x138), 0xE8BD500Fu);  // ldmia sp!, {r0-r3, r12, lr}
  EXPECT_EQ(word(0x13C), 0xE25EF004u);  // subs pc, lr, #4
  EXPECT_EQ(word(0x188), 0xE1B0F00Eu);  // movs pc, lr ends the SWI return at 0x170
}

TEST(RomIdentificationFixtures, EveryCartridgeHeaderIsValid) {
  struct Case {
    const char* file;
    const char* title;
    const char* code;
    gba::SaveType save;
    const char* signature;
  };
  const Case cases[] = {
      {"alu.gba", "TESSEL ALU", "TALU", gba::SaveType::unknown, ""},
      {"mem.gba", "TESSEL MEM", "TMEM", gba::SaveType::unknown, ""},
      {"irq.gba", "TESSEL IRQ", "TIRQ", gba::SaveType::unknown, ""},
      {"demo.gba", "TESSEL DEMO", "TDMO", gba::SaveType::unknown, ""},
      {"flash_tail.gba", "TESSEL FLASH", "TFLT", gba::SaveType::flash128, "FLASH1M_V"},
      {"sram.gba", "TESSEL SRAM", "TSRM", gba::SaveType::sram, "SRAM_V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes img = read_file(kFixtures / c.file);
    // Also catches a missing file, which reads as empty. The assertion ends the whole test, so the
    // fixtures after it in the table are not checked in that run.
    ASSERT_GE(img.size(), 0xC0u) << "missing or short fixture " << (kFixtures / c.file);
    const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
    EXPECT_TRUE(info.header_ok) << info.error;
    EXPECT_TRUE(info.check_ok);
    EXPECT_TRUE(info.logo_present);
    EXPECT_EQ(info.entry_target, 0x080000C0u);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.game_code, c.code);
    EXPECT_EQ(info.maker_code, "01");
    EXPECT_EQ(info.save_type, c.save);
    EXPECT_EQ(info.signature, c.signature);
    if (info.save_type != gba::SaveType::unknown) {
      // The parser searches in 4-byte steps, so a signature it found has to be word-aligned.
      EXPECT_EQ(info.signature_offset % 4, 0u);
    }
  }
}

// ---- the header tool ------------------------------------------------------------------------

class CartHeaderTool : public testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::filesystem::path(TESSEL_BINARY_DIR) / "tools" / "cart_header";
    // Skipping returns before dir_ is set, while TearDown still runs. That is why TearDown tests
    // for an empty path before it removes anything.
    if (!std::filesystem::exists(tool_)) GTEST_SKIP() << "cart_header not built at " << tool_;
    // The process id and the test name keep the directories of tests running in parallel apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tessel_cart_header_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int run(const std::string& args) {
    // The command goes through a shell, so the tool's path is quoted here. The arguments are
    // inserted as they are, and callers must quote them, as path() does.
    const std::string cmd = "\"" + tool_.string() + "\" " + args + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // Returns -1 if the command did not exit normally, which matches neither the 0 nor the 2 that
    // the tests expect.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string path(const char* name) const { return "\"" + (dir_ / name).string() + "\""; }
  // Each call replaces in.bin, so a test can change the input size between runs.
  void write_input(std::size_t size) {
    std::ofstream out(dir_ / "in.bin", std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(0xC3));
  }
  std::filesystem::path tool_;
  std::filesystem::path dir_;
};

TEST_F(CartHeaderTool, SignatureAndPaddingAreFoundByTheParser) {
  write_input(0x123);  // odd size: the signature must still land word-aligned
  ASSERT_EQ(run("--title \"PAD TEST\" --code ABCD --maker 7Z --version 2 --save FLASH1M_V103 --pad 0x1000 " +
                path("in.bin") + " " + path("out.gba")),
            0);
  const Bytes img = read_file(dir_ / "out.gba");
  ASSERT_EQ(img.size(), 0x1000u);
  const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
  EXPECT_TRUE(info.header_ok) << info.error;
  EXPECT_TRUE(info.check_ok);
  EXPECT_TRUE(info.logo_present);
  EXPECT_EQ(info.title, "PAD TEST");
  EXPECT_EQ(info.game_code, "ABCD");
  EXPECT_EQ(info.maker_code, "7Z");
  EXPECT_EQ(info.version, 2);
  EXPECT_EQ(info.save_type, gba::SaveType::flash128);
  // The input ends at 0x123, which is rounded up to the next multiple of 4. The 12-character
  // signature then fills 0x124 to 0x12F, and padding brings the image to 0x1000 bytes.
  EXPECT_EQ(info.signature_offset, 0x124u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[0x124]), 12), "FLASH1M_V103");
  EXPECT_EQ(img[0xC0], 0xC3) << "code after the header area is kept";
  EXPECT_EQ(img.back(), 0xFF);
}

TEST_F(CartHeaderTool, PrependKeepsTheWholeInput) {
  write_input(4);
  ASSERT_EQ(run("--prepend " + path("in.bin") + " " + path("out.gba")), 0);
  const Bytes img = read_file(dir_ / "out.gba");
  // With --prepend the header is placed before the input, giving 0xC0 + 4 bytes. Without it the
  // header takes the place of the input's first 0xC0 bytes.
  ASSERT_EQ(img.size(), 0xC4u);
  EXPECT_EQ(img[0xC0], 0xC3);
  const gba::RomHeaderInfo info = gba::parse_rom_header(img.data(), img.size());
  EXPECT_TRUE(info.header_ok);
  EXPECT_TRUE(info.check_ok);
}

TEST_F(CartHeaderTool, RejectsBadInputWithoutWritingOutput) {
  // This size is large enough for a header, so each failure in the first group comes from its
  // arguments. A title holds 12 characters, a code 4 and a maker 2, and the version must fit in
  // one byte.
  write_input(0x100);
  const std::string io = " " + path("in.bin") + " " + path("out.gba");
  EXPECT_EQ(run("--title THIRTEEN_CHAR" + io), 2);
  EXPECT_EQ(run("--code ABC" + io), 2);
  EXPECT_EQ(run("--maker M" + io), 2);
  EXPECT_EQ(run("--save NOTASAVE_V1" + io), 2);
  EXPECT_EQ(run("--pad 0x80" + io), 2);  // smaller than the image
  EXPECT_EQ(run("--pad -1" + io), 2);
  EXPECT_EQ(run("--version 256" + io), 2);
  EXPECT_EQ(run(path("in.bin")), 2);
  // One look after the whole group is enough, since an output file written by any of those runs
  // would still be there.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.gba"));
  // One byte less than the 0xC0 that the header replaces.
  write_input(0xBF);
  EXPECT_EQ(run(io), 2);  // no room for the header
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.gba"));
  EXPECT_EQ(run(path("missing.bin") + " " + path("out.gba")), 2);
}

}  // namespace
