// Saved device state as field lists. A device describes its saved fields once,
// in a function template over a visitor:
//
//   template <class V, class T> void describe(V& v, T& tone) {
//     v.flag(tone.enabled); v.u8(tone.duty); v.u16(tone.frequency); v.pad(2); ...
//   }
//
// (T is the device struct, const when writing.) The same list is walked by the
// writer and the reader of the machine-state stream and of the savestate
// sections. Where the two layouts differ, the list says so once:
//   pad(n)             zero bytes of the section layout; the stream has none
//   sized<S, P>(field) S bytes wide in the stream, P bytes in the section
//   vector<S, P>(b)    a u32 length and the bytes, bounded by S in the stream
//                      and by P when a section is read
//   flag(field)        written 0 or 1; the stream reads 0 or 1 only (else
//                      "invalid state boolean"), a section reads nonzero as 1
// and groups whose order differs are composed in each format's own order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/byte_codec.h"
#include "machine/snapshot_io.h"

namespace gba::fields {

enum class Format { stream, section };

// A wire value stored in its field: an unsigned field narrower than the wire
// saturates, so a range check on the field still sees the value out of range.
template <class T, class W>
inline T from_wire(W w) {
  if constexpr (std::is_same_v<T, bool>) {
    return w != 0;
  } else if constexpr (std::is_unsigned_v<T> && sizeof(T) < sizeof(W)) {
    return w > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(w);
  } else {
    return static_cast<T>(w);
  }
}

// Appends every field, little-endian.
template <Format F>
class Writer {
 public:
  static constexpr Format format = F;

  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  template <class T>
  void u8(const T& v) {
    out_.push_back(static_cast<uint8_t>(v));
  }
  template <class T>
  void u16(const T& v) {
    base::append_le16(out_, static_cast<uint16_t>(v));
  }
  template <class T>
  void u32(const T& v) {
    base::append_le32(out_, static_cast<uint32_t>(v));
  }
  template <class T>
  void u64(const T& v) {
    base::append_le64(out_, static_cast<uint64_t>(v));
  }
  template <class T>
  void flag(const T& v) {
    out_.push_back(v != 0 ? 1 : 0);
  }
  void bytes(const void* p, size_t n) { base::append_bytes(out_, p, n); }
  // A u32 length, then the bytes (a section carries no bound).
  void vector(const std::vector<uint8_t>& b, size_t) {
    u32(b.size());
    bytes(b.data(), b.size());
  }
  void pad(size_t n) {
    if constexpr (F == Format::section) out_.insert(out_.end(), n, uint8_t{0});
  }

 private:
  std::vector<uint8_t>& out_;
};

using SectionWriter = Writer<Format::section>;

// Reads a section payload through SnapshotReader: a short payload yields 0 for
// what is missing and clears the reader's ok.
class SectionReader {
 public:
  static constexpr Format format = Format::section;

  explicit SectionReader(SnapshotReader& r) : r_(r) {}

  template <class T>
  void u8(T& v) {
    v = from_wire<T>(r_.read_u8());
  }
  template <class T>
  void u16(T& v) {
    v = from_wire<T>(r_.read_u16());
  }
  template <class T>
  void u32(T& v) {
    v = from_wire<T>(r_.read_u32());
  }
  template <class T>
  void u64(T& v) {
    v = from_wire<T>(r_.read_u64());
  }
  template <class T>
  void flag(T& v) {
    v = static_cast<T>(r_.read_u8() != 0 ? 1 : 0);
  }
  void bytes(void* p, size_t n) { r_.read_bytes(p, n); }
  void pad(size_t n) { r_.skip(n); }

 private:
  SnapshotReader& r_;
};

// Reads a section payload that must hold every field it reads: a short one
// throws std::invalid_argument(truncated), a vector over its bound
// "state vector exceeds bound".
class WholeSectionReader {
 public:
  static constexpr Format format = Format::section;

  WholeSectionReader(SnapshotReader& r, const char* truncated) : r_(r), truncated_(truncated) {}

  template <class T>
  void u8(T& v) {
    need(1);
    v = from_wire<T>(r_.read_u8());
  }
  template <class T>
  void u16(T& v) {
    need(2);
    v = from_wire<T>(r_.read_u16());
  }
  template <class T>
  void u32(T& v) {
    need(4);
    v = from_wire<T>(r_.read_u32());
  }
  template <class T>
  void u64(T& v) {
    need(8);
    v = from_wire<T>(r_.read_u64());
  }
  template <class T>
  void flag(T& v) {
    need(1);
    v = static_cast<T>(r_.read_u8() != 0 ? 1 : 0);
  }
  void bytes(void* p, size_t n) {
    need(n);
    r_.read_bytes(p, n);
  }
  void vector(std::vector<uint8_t>& b, size_t bound) {
    uint32_t n = 0;
    u32(n);
    if (n > bound) throw std::invalid_argument("state vector exceeds bound");
    need(n);
    b.resize(n);
    r_.read_bytes(b.data(), n);
  }
  void pad(size_t n) {
    need(n);
    r_.skip(n);
  }

 private:
  void need(size_t n) {
    if (r_.remaining() < n) throw std::invalid_argument(truncated_);
  }

  SnapshotReader& r_;
  const char* truncated_;
};

// A field `Stream` bytes wide in the stream and `Section` bytes in a section.
template <size_t Stream, size_t Section, class V, class T>
inline void sized(V& v, T& field) {
  constexpr size_t n = V::format == Format::stream ? Stream : Section;
  static_assert(n == 1 || n == 2 || n == 4 || n == 8);
  if constexpr (n == 1)
    v.u8(field);
  else if constexpr (n == 2)
    v.u16(field);
  else if constexpr (n == 4)
    v.u32(field);
  else
    v.u64(field);
}

// A length-prefixed block, bounded by `Stream` or by `Section` bytes.
template <size_t Stream, size_t Section, class V, class B>
inline void vector(V& v, B& block) {
  v.vector(block, V::format == Format::stream ? Stream : Section);
}

// Fixed arrays of fields.
template <class V, class T, size_t N>
inline void u16s(V& v, T (&a)[N]) {
  for (T& x : a) v.u16(x);
}
template <class V, class T, size_t N>
inline void u32s(V& v, T (&a)[N]) {
  for (T& x : a) v.u32(x);
}
template <class V, class T, size_t N>
inline void u64s(V& v, T (&a)[N]) {
  for (T& x : a) v.u64(x);
}

}  // namespace gba::fields
