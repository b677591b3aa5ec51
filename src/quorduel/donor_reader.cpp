/*
 * Finds a resource through two levels of offset tables, decodes it if it carries the "Le" mark and
 * keeps the result, so a repeated request costs only a map lookup. Table reads go through the
 * checked word readers, and the resource's own range is validated before a pointer to it is
 * formed. Whatever fails on the way throws before the cache is changed.
 */
#include "quorduel/donor_reader.h"

#include <stdexcept>

#include "base/byte_codec.h"
#include "product/jp_cartridge.h"

namespace quor {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

// Offsets are 64-bit so that table values near 4 GiB cannot wrap back into the image.
uint32_t donor_u32(const std::vector<uint8_t>& bytes, uint64_t offset) {
  // Subtracting from the size, rather than adding to the offset, keeps a huge offset from
  // overflowing the test.
  if (offset > bytes.size() || bytes.size() - offset < 4) fail("Truncated donor resource");
  return base::load_le32(bytes.data() + offset);
}

uint32_t donor_u32(const DonorRom& rom, uint64_t offset) { return donor_u32(rom.bytes, offset); }

uint16_t donor_u16(const std::vector<uint8_t>& bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) fail("Truncated donor resource");
  return base::load_le16(bytes.data() + offset);
}

// At least 6 bytes must be passed: the header is read before any check, and a smaller size would
// make size - p wrap. The resource lookup tests this first.
std::vector<uint8_t> unpack_le_resource(const uint8_t* resource, size_t size) {
  const size_t n = base::load_le24(resource + 2);
  if (n == 0) fail("Invalid donor decompression size");
  std::vector<uint8_t> out;
  out.reserve(n);
  size_t p = 6;
  auto need = [&](size_t count) {
    if (size - p < count) fail("Truncated compressed donor resource");
  };
  while (out.size() < n) {
    need(1);
    uint8_t control = resource[p++];
    // A control byte holds four 2-bit operations, lowest bits first. Operations left over once the
    // declared size is reached are ignored.
    for (int k = 0; k < 4 && out.size() < n; ++k, control >>= 2) {
      size_t length = 0;
      size_t distance = 0;
      switch (control & 3) {
        case 2:
          need(1);
          out.push_back(resource[p++]);
          break;
        case 3:
          for (int i = 0; i < 3; ++i) {
            need(1);
            out.push_back(resource[p++]);
          }
          break;
        case 1: {
          need(1);
          const uint8_t b = resource[p++];
          // Short copy of 2 to 65 bytes from 1 to 4 back: 0x0D means length 5, distance 2.
          length = (b >> 2) + 2u;
          distance = (b & 3u) + 1;
          break;
        }
        default: {
          need(2);
          const unsigned v = base::load_le16(resource + p);
          p += 2;
          // Long copy of 3 to 18 bytes from 5 to 4100 back: 0x2003 means length 5, distance 8.
          length = (v >> 12) + 3u;
          distance = (v & 0xFFFu) + 5;
          break;
        }
      }
      if (length != 0) {
        if (distance > out.size()) fail("Invalid donor back reference");
        // Byte by byte: a distance shorter than the length repeats a pattern.
        for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
      }
      // An operation must end exactly on the declared size: with 4 declared, two runs of three
      // literals reach 6 and fail.
      if (out.size() > n) fail("Donor decompression exceeded its declared size");
    }
  }
  return out;
}

const std::vector<uint8_t>& donor_resource(DonorRom& rom, uint32_t bank, uint32_t index) {
  const auto key = std::make_pair(bank, index);
  if (auto it = rom.cache.find(key); it != rom.cache.end()) return it->second;

  const uint64_t table = jp::kBankTable;
  const uint64_t start = table + donor_u32(rom, table + 4ull * bank);
  // A bank ends where the next table entry says the following one starts.
  const uint64_t end = table + donor_u32(rom, table + 4ull * bank + 4);
  const uint64_t t = donor_u16(rom.bytes, start);
  // The first halfword is both the offset of resource 0 and the byte length of the offset table.
  // The last entry only marks an end: with t = 8 there are four entries and the valid indices are
  // 0 to 2.
  if ((t & 1) != 0 || uint64_t{index} + 1 >= t / 2) fail("Invalid donor resource index");
  const uint64_t r0 = start + donor_u16(rom.bytes, start + 2ull * index);
  const uint64_t r1 = start + donor_u16(rom.bytes, start + 2ull * index + 2);
  if (r0 < start + t || r0 >= end || r1 < r0 || r1 > end || end > rom.bytes.size()) {
    fail("Invalid donor resource bounds");
  }
  const uint8_t* resource = rom.bytes.data() + r0;
  const size_t size = static_cast<size_t>(r1 - r0);
  std::vector<uint8_t> decoded;
  if (size >= 6 && resource[0] == 'L' && resource[1] == 'e') {
    decoded = unpack_le_resource(resource, size);
  } else {
    decoded.assign(resource, resource + size);
  }
  return rom.cache.emplace(key, std::move(decoded)).first->second;
}

}  // namespace quor
