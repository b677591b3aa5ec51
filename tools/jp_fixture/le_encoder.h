// Our own encoder of the cartridge's "Le" back-reference format, for fixture images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor::fixture {

// A whole "Le" resource: "Le", the 24-bit size, one unused byte, then the stream. size must be
// 1 to 0xFFFFFF.
std::vector<uint8_t> encode_le(const uint8_t* data, size_t size);
inline std::vector<uint8_t> encode_le(const std::vector<uint8_t>& data) { return encode_le(data.data(), data.size()); }

}  // namespace quor::fixture
