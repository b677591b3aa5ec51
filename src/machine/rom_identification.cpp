/*
 * Computes digests of images and reads a cartridge header into a RomHeaderInfo. The digest
 * functions throw on bad arguments, while parse_rom_header reports trouble through its error text
 * and leaves header_ok at 0. The CRC functions share one running value, so an image can be summed
 * in pieces. The save type comes from a separate scan of the whole image and is filled in even
 * when the header is rejected.
 */
#include "machine/rom_identification.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "base/byte_codec.h"
#include "base/digest.h"

namespace gba {

std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr && length != 0) throw std::invalid_argument("sha1: null data with nonzero length");
  std::array<std::uint8_t, 20> out{};
  if (!base::digest_bytes(base::DigestAlgorithm::sha1, data, length, out.data()))
    throw std::runtime_error("sha1: digest failed");
  return out;
}

std::string sha1_hex(const std::array<std::uint8_t, 20>& digest) {
  return base::hex_text(digest.data(), digest.size());
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) { return crc32_continue(0, data, length); }

std::uint32_t crc32_continue(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  // A null pointer with length 0 counts as an empty piece and leaves the running CRC as it was.
  if (data == nullptr) {
    if (length != 0) throw std::invalid_argument("crc32: null data with nonzero length");
    return crc;
  }
  return libdeflate_crc32(crc, data, length);
}

std::uint32_t crc32_with_repeat(const std::uint8_t* data, std::size_t length, std::size_t at, std::size_t n) {
  // Halving the space left, instead of doubling n, keeps the test from overflowing for a huge n.
  if (data == nullptr || at > length || n > (length - at) / 2)
    throw std::invalid_argument("crc32: repeated block outside the data");
  // zlib's operator that moves a CRC past n more bytes.
  const uLong op = crc32_combine_gen(static_cast<z_off_t>(n));
  const std::uint32_t block = libdeflate_crc32(0, data + at, n);
  uLong crc = libdeflate_crc32(0, data, at);
  // Each step appends one copy of the block by its CRC alone, so crc covers [0, at + n), then [0,
  // at + 2n), and the last call reads on from there.
  crc = crc32_combine_op(crc, block, op);
  crc = crc32_combine_op(crc, block, op);
  return libdeflate_crc32(static_cast<std::uint32_t>(crc), data + at + 2 * n, length - at - 2 * n);
}

namespace {

// length leaves out the terminating zero, so the version digits that follow in the image play no
// part in the match.
struct Signature {
  const char* text;
  std::size_t length;
  SaveType type;
};

// Order matters at one offset: "FLASH1M_V" and "FLASH512_V" before the bare "FLASH_V".
constexpr Signature kSignatures[] = {
    {"EEPROM_V", 8, SaveType::eeprom},
    {"SRAM_V", 6, SaveType::sram},
    {"FLASH1M_V", 9, SaveType::flash128},
    {"FLASH512_V", 10, SaveType::flash64},
    {"FLASH_V", 7, SaveType::flash64},
};

}  // namespace

RomHeaderInfo parse_rom_header(const std::uint8_t* data, std::size_t length) {
  RomHeaderInfo info;
  if (data == nullptr || length < 0xC0) {
    info.error = "rom smaller than header (need at least 0xC0 bytes)";
    return info;
  }

  info.entry_word = base::load_le32(data);
  // Requires the "always" condition; bit 24 is left out of the mask, so both B and BL pass.
  if ((info.entry_word & 0xF0000000u) == 0xE0000000u && (info.entry_word & 0x0E000000u) == 0x0A000000u) {
    info.entry_is_branch = 1;
    // Sign-extend the 24-bit word offset without relying on signed shifts.
    std::uint32_t offset = info.entry_word & 0x00FFFFFFu;
    if (offset & 0x00800000u) offset |= 0xFF000000u;
    // The ARM program counter reads 8 bytes ahead: 0xEA00002E has offset 0x2E, giving 0x080000C0.
    // Negative offsets work by 32-bit wraparound.
    info.entry_target = 0x08000008u + offset * 4u;
  }

  unsigned zeros = 0, ones = 0;
  for (std::size_t i = 0x04; i <= 0x9F; ++i) {
    if (data[i] == 0x00) ++zeros;
    if (data[i] == 0xFF) ++ones;
  }
  // The area is 156 bytes long and isn't compared with a reference: it counts as absent only when
  // more than 140 bytes are 0x00 or more than 140 are 0xFF.
  info.logo_present = (zeros <= 140 && ones <= 140) ? 1 : 0;

  std::size_t title_len = 12;
  while (title_len > 0 && (data[0xA0 + title_len - 1] == 0x00 || data[0xA0 + title_len - 1] == ' ')) --title_len;
  info.title.assign(reinterpret_cast<const char*>(data + 0xA0), title_len);
  info.game_code.assign(reinterpret_cast<const char*>(data + 0xAC), 4);
  info.maker_code.assign(reinterpret_cast<const char*>(data + 0xB0), 2);
  info.fixed_byte = data[0xB2];
  info.unit_code = data[0xB3];
  info.version = data[0xBC];
  info.header_check = data[0xBD];

  unsigned sum = 0x19;
  for (std::size_t i = 0xA0; i <= 0xBC; ++i) sum += data[i];
  // With 0x96 at 0xB2 and zeros elsewhere in the range, sum is 0xAF and the check byte 0x51.
  info.computed_check = static_cast<std::uint8_t>(0u - sum);
  info.check_ok = info.computed_check == info.header_check ? 1 : 0;

  // Only offsets that are multiples of 4 are tried, and the lowest match wins.
  bool found = false;
  // Every signature lying wholly inside the image counts, up to its very last byte.
  for (std::size_t o = 0; o < length && !found; o += 4) {
    for (const Signature& sig : kSignatures) {
      if (sig.length <= length - o && std::memcmp(data + o, sig.text, sig.length) == 0) {
        info.signature_offset = static_cast<std::uint32_t>(o);
        info.signature = sig.text;
        info.save_type = sig.type;
        found = true;
        break;
      }
    }
  }

  // Only the first problem found is reported. A wrong check byte or a missing logo sets its own
  // field but doesn't clear header_ok.
  if (!info.entry_is_branch) {
    info.error = "entry word is not an ARM B/BL";
  } else if (info.fixed_byte == 0x96 && info.unit_code != 0) {
    info.error = "main unit code != 0";
  } else if (info.fixed_byte != 0x96) {
    info.error = "fixed byte 0xB2 != 0x96";
  }
  info.header_ok = info.error.empty() ? 1 : 0;
  return info;
}

const char* save_type_name(SaveType type) {
  switch (type) {
    case SaveType::unknown: return "unknown";
    case SaveType::sram: return "SRAM";
    case SaveType::flash64: return "Flash 64KB (512 Kbit)";
    case SaveType::flash128: return "Flash 128KB (1 Mbit)";
    case SaveType::eeprom: return "EEPROM";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte.
  return "?";
}

}  // namespace gba
