#pragma once
// Identification of BIOS and cartridge images: digests, cartridge header fields and the save
// type named by the save library's version string. Pure functions, safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gba {

enum class SaveType : std::uint8_t {
  unknown = 0,
  sram = 1,
  flash64 = 2,
  flash128 = 3,
  eeprom = 4,
};

struct RomHeaderInfo {
  std::uint32_t entry_word = 0;
  std::uint32_t entry_target = 0;
  std::uint8_t entry_is_branch = 0;
  std::string title;
  std::string game_code;
  std::string maker_code;
  std::uint8_t fixed_byte = 0;
  std::uint8_t unit_code = 0;
  std::uint8_t version = 0;
  std::uint8_t header_check = 0;
  std::uint8_t computed_check = 0;
  std::uint8_t check_ok = 0;
  std::uint8_t logo_present = 0;
  SaveType save_type = SaveType::unknown;
  std::uint32_t signature_offset = 0;
  std::string signature;
  std::uint8_t header_ok = 0;
  std::string error;
};

// SHA-1 (FIPS 180-4). A null pointer is accepted only with length 0.
std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t length);
// 40 lowercase hexadecimal digits.
std::string sha1_hex(const std::array<std::uint8_t, 20>& digest);
// Reflected CRC-32 of IEEE 802.3 (the zlib checksum).
std::uint32_t crc32(const std::uint8_t* data, std::size_t length);
// The CRC-32 of bytes whose first part had the CRC-32 crc, these bytes following:
// crc32_continue(crc32(a), b) is the CRC-32 of a then b.
std::uint32_t crc32_continue(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
// crc32(data, length) of bytes whose block [at, at + n) the caller knows to be
// repeated at once in [at + n, at + 2n) (at + 2n <= length); the second copy is
// not read but joined on arithmetically.
std::uint32_t crc32_with_repeat(const std::uint8_t* data, std::size_t length, std::size_t at, std::size_t n);

RomHeaderInfo parse_rom_header(const std::uint8_t* data, std::size_t length);
const char* save_type_name(SaveType type);

}  // namespace gba
