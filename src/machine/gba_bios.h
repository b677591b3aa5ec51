// The 16 KiB BIOS image read by the bus at 0x00000000-0x00003FFF.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_codec.h"

namespace gba {

class GbaBios {
 public:
  static constexpr uint32_t kSize = 0x4000;

  GbaBios() : data{} {}

  // 0 past the image or while nothing is loaded. No alignment.
  uint8_t read_u8(uint32_t offset) const { return (loaded && offset < kSize) ? data[offset] : 0; }
  uint16_t read_u16(uint32_t offset) const {
    if (!loaded || offset >= kSize - 1) return 0;
    return base::load_le16(data + offset);
  }
  uint32_t read_u32(uint32_t offset) const {
    if (!loaded || offset >= kSize - 3) return 0;
    return base::load_le32(data + offset);
  }

  uint8_t loaded = 0;
  uint8_t data[kSize];
  std::string digest_text;
};

// Reads exactly 16384 bytes from `path`; with a non-empty `expected_sha1` the
// lowercase digest must match it exactly. Never throws for file problems.
bool load_bios(GbaBios& bios, const std::string& path, const std::string& expected_sha1,
               std::string* error = nullptr);

}  // namespace gba
