// Bounded byte reader and little-endian appenders for savestate payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gba {

// Cursor over bytes the caller owns. A read that would pass `end` yields 0 for
// every missing byte and clears `ok` (never set again); nothing throws, and
// `cur` never moves past `end`.
struct SnapshotReader {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  uint8_t ok = 1;

  SnapshotReader() = default;
  SnapshotReader(const uint8_t* data, size_t size) : cur(data), end(data + size) {}
  explicit SnapshotReader(const std::vector<uint8_t>& bytes)
      : cur(bytes.data()), end(bytes.data() + bytes.size()) {}

  size_t remaining() const { return cur < end ? static_cast<size_t>(end - cur) : 0; }

  uint8_t read_u8() {
    if (cur >= end) {
      ok = 0;
      return 0;
    }
    return *cur++;
  }

  // Missing high bytes read as 0; the bytes present are consumed.
  uint16_t read_u16() {
    uint16_t v = 0;
    for (int i = 0; i < 2; ++i) v = static_cast<uint16_t>(v | read_u8() << (8 * i));
    return v;
  }

  uint32_t read_u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(read_u8()) << (8 * i);
    return v;
  }

  uint64_t read_u64() {
    uint64_t lo = read_u32();
    uint64_t hi = read_u32();
    return lo | hi << 32;
  }

  // A short block read leaves `out` zero-filled and the cursor where it was.
  void read_bytes(void* out, size_t n) {
    if (n == 0) return;
    if (remaining() < n) {
      std::memset(out, 0, n);
      ok = 0;
      return;
    }
    std::memcpy(out, cur, n);
    cur += n;
  }

  // Advances past n bytes, or to `end` (clearing ok) when fewer remain.
  void skip(size_t n) {
    if (remaining() < n) {
      cur = end;
      ok = 0;
      return;
    }
    cur += n;
  }
};

inline void snapshot_put_u8(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFFu));
}

inline void snapshot_put_u16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFFu));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFFu));
}

inline void snapshot_put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFFu));
}

inline void snapshot_put_u64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFFu));
}

inline void snapshot_put_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

}  // namespace gba
