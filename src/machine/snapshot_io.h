// Savestate payloads: the byte codec under the names the device sections use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_codec.h"

namespace gba {

// Cursor over bytes the caller owns. A read that would pass `end` yields 0 for
// every missing byte and clears `ok` (never set again); nothing throws, and
// `cur` never moves past `end`.
using SnapshotReader = base::ByteReader;

// The low bits of `value`, little-endian.
inline void snapshot_put_u8(std::vector<uint8_t>& out, uint32_t value) {
  base::append_u8(out, static_cast<uint8_t>(value));
}
inline void snapshot_put_u16(std::vector<uint8_t>& out, uint32_t value) {
  base::append_le16(out, static_cast<uint16_t>(value));
}
inline void snapshot_put_u32(std::vector<uint8_t>& out, uint32_t value) { base::append_le32(out, value); }
inline void snapshot_put_u64(std::vector<uint8_t>& out, uint64_t value) { base::append_le64(out, value); }
inline void snapshot_put_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  base::append_bytes(out, data, n);
}

}  // namespace gba
