// A fuzz input read as a script of records, for the targets that replay a
// conversation (datagrams, frames): reads past the end give zeros and an empty
// tail, so every input is a whole script. Script writes the same layout for
// the seeds.
#pragma once

#include <algorithm>
#include <cstring>

#include "base/byte_codec.h"
#include "fuzz_target.h"

namespace tessel::fuzz {

class Records {
 public:
  Records(const uint8_t* data, size_t size) : in_(data, size) {}

  bool done() const { return in_.remaining() == 0; }
  uint8_t u8() { return in_.read_u8(); }
  uint16_t u16() { return in_.read_u16(); }
  uint32_t u32() { return in_.read_u32(); }
  // Up to n bytes.
  Bytes take(size_t n) {
    const std::span<const uint8_t> b = in_.read_span(std::min(n, in_.remaining()));
    return Bytes(b.begin(), b.end());
  }
  // A block: its 16-bit length, then that many bytes.
  Bytes block() { return take(u16()); }

 private:
  base::ByteReader in_;
};

class Script {
 public:
  Script& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Script& u16(uint16_t v) {
    base::append_le16(bytes, v);
    return *this;
  }
  Script& u32(uint32_t v) {
    base::append_le32(bytes, v);
    return *this;
  }
  Script& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Script& block(const Bytes& b) { return u16(static_cast<uint16_t>(b.size())).raw(b); }

  Bytes bytes;
};

}  // namespace tessel::fuzz
