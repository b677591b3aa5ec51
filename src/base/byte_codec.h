// Little- and big-endian integers in byte buffers: the one codec of every wire and file format.
//
// Three parts, one rule each:
// - load_* / store_* at a pointer: the caller has checked that the bytes are there. They
//   compile to plain loads and stores (the hot paths use them) and work in constant expressions.
// - ByteReader: a cursor over bytes the caller owns. A read past the end yields 0 for every
//   missing byte and clears `ok` for good; `cur` never passes `end`; nothing throws. Decode a
//   whole record, then look at `ok` once.
// - ByteWriter (and the append_* functions): appends to a vector the caller owns.
// The templates (load_le<T>, ByteReader::read_le<T>, ByteWriter::put_le<T>) take the width from
// the field's type, so a record described once as a list of fields can drive all three.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace base {

template <class T>
concept CodecWord = std::unsigned_integral<T> && !std::same_as<T, bool> &&
                    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// One host load or store at run time (memcpy, byte-swapped where the orders differ), so that
// the compiler sees a single access when it weighs inlining; bytes one by one in constant
// expressions.
template <CodecWord T>
constexpr T swap_bytes(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <CodecWord T, std::endian kOrder>
constexpr T load_ordered(const uint8_t* p) {
  if (std::is_constant_evaluated()) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t shift = kOrder == std::endian::little ? 8 * i : 8 * (sizeof(T) - 1 - i);
      v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << shift));
    }
    return v;
  }
  T v;
  std::memcpy(&v, p, sizeof v);
  return kOrder == std::endian::native ? v : swap_bytes(v);
}

template <CodecWord T, std::endian kOrder>
constexpr void store_ordered(uint8_t* p, T v) {
  if (std::is_constant_evaluated()) {
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t shift = kOrder == std::endian::little ? 8 * i : 8 * (sizeof(T) - 1 - i);
      p[i] = static_cast<uint8_t>(v >> shift);
    }
    return;
  }
  if (kOrder != std::endian::native) v = swap_bytes(v);
  std::memcpy(p, &v, sizeof v);
}

template <CodecWord T>
constexpr T load_le(const uint8_t* p) {
  return load_ordered<T, std::endian::little>(p);
}

template <CodecWord T>
constexpr T load_be(const uint8_t* p) {
  return load_ordered<T, std::endian::big>(p);
}

template <CodecWord T>
constexpr void store_le(uint8_t* p, T v) {
  store_ordered<T, std::endian::little>(p, v);
}

template <CodecWord T>
constexpr void store_be(uint8_t* p, T v) {
  store_ordered<T, std::endian::big>(p, v);
}

// Bytes in host order: a word that already holds wire order (an IPv4 address in network order)
// copied as it lies in memory.
template <CodecWord T>
inline T load_native(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <CodecWord T>
inline void store_native(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

constexpr uint16_t load_le16(const uint8_t* p) { return load_le<uint16_t>(p); }
constexpr uint32_t load_le32(const uint8_t* p) { return load_le<uint32_t>(p); }
constexpr uint64_t load_le64(const uint8_t* p) { return load_le<uint64_t>(p); }
constexpr uint16_t load_be16(const uint8_t* p) { return load_be<uint16_t>(p); }
constexpr uint32_t load_be32(const uint8_t* p) { return load_be<uint32_t>(p); }
// The low three bytes of a little-endian word (lengths of 24 bits).
constexpr uint32_t load_le24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

constexpr void store_le16(uint8_t* p, uint16_t v) { store_le<uint16_t>(p, v); }
constexpr void store_le32(uint8_t* p, uint32_t v) { store_le<uint32_t>(p, v); }
constexpr void store_le64(uint8_t* p, uint64_t v) { store_le<uint64_t>(p, v); }
constexpr void store_be16(uint8_t* p, uint16_t v) { store_be<uint16_t>(p, v); }
constexpr void store_be32(uint8_t* p, uint32_t v) { store_be<uint32_t>(p, v); }

// --- appending ---

inline void append_bytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

template <CodecWord T>
inline void append_le(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  store_le<T>(b, v);
  out.insert(out.end(), b, b + sizeof b);
}

template <CodecWord T>
inline void append_be(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  store_be<T>(b, v);
  out.insert(out.end(), b, b + sizeof b);
}

inline void append_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void append_le16(std::vector<uint8_t>& out, uint16_t v) { append_le<uint16_t>(out, v); }
inline void append_le32(std::vector<uint8_t>& out, uint32_t v) { append_le<uint32_t>(out, v); }
inline void append_le64(std::vector<uint8_t>& out, uint64_t v) { append_le<uint64_t>(out, v); }
inline void append_be16(std::vector<uint8_t>& out, uint16_t v) { append_be<uint16_t>(out, v); }
inline void append_be32(std::vector<uint8_t>& out, uint32_t v) { append_be<uint32_t>(out, v); }

// Appends to `out`, which must outlive the writer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  size_t size() const { return out_.size(); }

  void put_u8(uint8_t v) { out_.push_back(v); }
  void put_u16(uint16_t v) { append_le16(out_, v); }
  void put_u32(uint32_t v) { append_le32(out_, v); }
  void put_u64(uint64_t v) { append_le64(out_, v); }
  void put_be16(uint16_t v) { append_be16(out_, v); }
  void put_be32(uint32_t v) { append_be32(out_, v); }
  template <CodecWord T>
  void put_le(T v) {
    append_le<T>(out_, v);
  }
  void put_bytes(const void* data, size_t n) { append_bytes(out_, data, n); }
  void put_bytes(std::span<const uint8_t> b) { append_bytes(out_, b.data(), b.size()); }

 private:
  std::vector<uint8_t>& out_;
};

// --- reading ---

// After a failure the values read mean nothing, and ok stays cleared whatever follows.
struct ByteReader {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  uint8_t ok = 1;

  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : cur(data), end(data + size) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : cur(bytes.data()), end(bytes.data() + bytes.size()) {}
  explicit ByteReader(const std::vector<uint8_t>& bytes) : cur(bytes.data()), end(bytes.data() + bytes.size()) {}

  size_t remaining() const { return cur < end ? static_cast<size_t>(end - cur) : 0; }
  // Marks the record bad for a reason of the caller's (a wrong tag, a value out of range).
  void fail() { ok = 0; }

  uint8_t read_u8() {
    if (cur >= end) {
      ok = 0;
      return 0;
    }
    return *cur++;
  }

  // A short read consumes the bytes that are there; each missing byte reads as 0.
  template <CodecWord T>
  T read_le() {
    uint8_t spare[sizeof(T)];
    return load_le<T>(take_word(spare));
  }
  template <CodecWord T>
  T read_be() {
    uint8_t spare[sizeof(T)];
    return load_be<T>(take_word(spare));
  }

  uint16_t read_u16() { return read_le<uint16_t>(); }
  uint32_t read_u32() { return read_le<uint32_t>(); }
  uint64_t read_u64() { return read_le<uint64_t>(); }
  uint16_t read_be16() { return read_be<uint16_t>(); }
  uint32_t read_be32() { return read_be<uint32_t>(); }

  // The next n bytes in place, or an empty view (ok cleared, cursor where it was) when fewer remain.
  std::span<const uint8_t> read_span(size_t n) {
    if (remaining() < n) {
      ok = 0;
      return {};
    }
    const uint8_t* p = cur;
    cur += n;
    return {p, n};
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

 private:
  // The next N bytes in place; when fewer remain, those copied into `spare` ahead of zeros.
  template <size_t N>
  const uint8_t* take_word(uint8_t (&spare)[N]) {
    const size_t n = remaining();
    if (n >= N) {
      const uint8_t* p = cur;
      cur += N;
      return p;
    }
    std::memset(spare, 0, N);
    if (n != 0) std::memcpy(spare, cur, n);
    cur = end;
    ok = 0;
    return spare;
  }
};

}  // namespace base
