// A fuzz input read as a script of records, for the targets that replay a
// conversation (datagrams, frames): reads past the end give zeros and an empty
// tail, so every input is a whole script. Script writes the same layout for
// the seeds.
#pragma once

#include <algorithm>
#include <cstring>

#include "fuzz_target.h"

namespace tessel::fuzz {

class Records {
 public:
  Records(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const uint16_t low = u8();
    return static_cast<uint16_t>(low | u8() << 8);
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | uint32_t{u16()} << 16;
  }
  // Up to n bytes.
  Bytes take(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // A block: its 16-bit length, then that many bytes.
  Bytes block() { return take(u16()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class Script {
 public:
  Script& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Script& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Script& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Script& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Script& block(const Bytes& b) { return u16(static_cast<uint16_t>(b.size())).raw(b); }

  Bytes bytes;
};

}  // namespace tessel::fuzz
