// Resources of the player's Japanese cartridge (the donor of the selection art): found by bank
// and index through the bank table, unpacked from the "Le" back-reference format, and cached
// for the lifetime of one import. Every read is bounds-checked against the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quor {

struct DonorRom {
  DonorRom() = default;
  explicit DonorRom(std::vector<uint8_t> image) : bytes(std::move(image)) {}
  DonorRom(const DonorRom&) = delete;
  DonorRom& operator=(const DonorRom&) = delete;

  std::vector<uint8_t> bytes;
  // (bank, index) -> decoded resource. Entries are never removed, so references handed out
  // stay valid while the DonorRom lives.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cache;
};

// The decoded resource, decoded and cached on first use. Throws std::runtime_error.
const std::vector<uint8_t>& donor_resource(DonorRom& rom, uint32_t bank, uint32_t index);

// Little-endian words of the image or of a decoded resource at offset; "Truncated donor
// resource" past the end.
uint32_t donor_u32(const DonorRom& rom, uint64_t offset);
uint32_t donor_u32(const std::vector<uint8_t>& bytes, uint64_t offset);
uint16_t donor_u16(const std::vector<uint8_t>& bytes, uint64_t offset);

// Unpacks one whole "Le" resource (the 6-byte header included). Throws std::runtime_error.
std::vector<uint8_t> unpack_le_resource(const uint8_t* resource, size_t size);

}  // namespace quor
