/*
 * Computes the 64-bit hash that guards checkpoints and fingerprints, and converts segment names
 * and input records to and from text. update() gathers the stream into 8-byte little-endian lanes
 * and holds up to 7 left-over bytes in tail_ between calls; finish() folds in that tail and the
 * total length without changing the object, so hashing can go on afterwards. The two parsers check
 * the whole text before they write any output, so a refused text leaves the caller's variables as
 * they were.
 */
#include "diagnostics/replay_format.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "base/byte_codec.h"

namespace tessel {
namespace {

}  // namespace

void StreamHash64::update(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  total_ += n;
  // Tops up the earlier tail first, because lanes must start at the same stream offsets however
  // the input is split. 5 bytes and then 10 make one lane of 5 + 3 bytes and leave 7 in tail_.
  if (tail_count_ > 0) {
    while (tail_count_ < 8 && n > 0) {
      tail_[tail_count_++] = *p++;
      --n;
    }
    if (tail_count_ < 8) return;
    lane(base::load_le64(tail_));
    tail_count_ = 0;
  }
  for (; n >= 8; n -= 8, p += 8) lane(base::load_le64(p));
  for (; n > 0; --n) tail_[tail_count_++] = *p++;
}

uint64_t StreamHash64::finish() const {
  uint64_t h = (total_ * kP1) ^ acc_;
  for (uint32_t i = 0; i < tail_count_; ++i) {
    h ^= tail_[i] * kP3;
    h = rotl(h, 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

uint64_t stream_hash64(const void* data, size_t n) {
  StreamHash64 hash;
  hash.update(data, n);
  return hash.finish();
}

std::string hash_text(uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string replay_segment_path(const std::string& base, uint32_t segment) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%06u.replay", segment);
  return base + suffix;
}

bool parse_replay_segment_path(const std::string& path, std::string* base, uint32_t* segment) {
  static constexpr char kSuffix[] = ".replay";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  constexpr size_t kDigits = 6;
  // At least 14 characters, so an empty base passes and digits - 1 cannot wrap below zero.
  // "run-000012.replay" has 17, so digits is 17 - 7 - 6 = 4, the base "run" and the number 12.
  if (path.size() < kSuffixLength + kDigits + 1 ||
      path.compare(path.size() - kSuffixLength, kSuffixLength, kSuffix) != 0) {
    return false;
  }
  const size_t digits = path.size() - kSuffixLength - kDigits;
  if (path[digits - 1] != '-') return false;
  uint32_t number = 0;
  for (size_t i = digits; i < digits + kDigits; ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
    number = number * 10 + static_cast<uint32_t>(path[i] - '0');
  }
  if (path.find_first_of("\n\r") < digits - 1) return false;
  *base = path.substr(0, digits - 1);
  *segment = number;
  return true;
}

std::string format_input_record(uint64_t frame, const DiagnosticFrameInput& in, char call_site) {
  // The longest possible record is 111 characters, so snprintf never cuts one short here.
  char line[192];
  std::snprintf(line, sizeof line, "I %llu %04x %d %d %lld %u %u %u %u %u %u %c\n",
                static_cast<unsigned long long>(frame), unsigned{in.keys}, in.gyro, in.solar_level,
                static_cast<long long>(in.rtc_seconds), unsigned{in.view_width}, unsigned{in.view_height},
                unsigned{in.margin_left}, unsigned{in.margin_right}, unsigned{in.margin_top},
                unsigned{in.margin_bottom}, call_site);
  return line;
}

bool parse_input_record(const std::string& line, uint64_t& frame, DiagnosticFrameInput& input, char& call_site) {
  unsigned long long f = 0;
  unsigned keys = 0, width = 0, height = 0, left = 0, right = 0, top = 0, bottom = 0;
  int gyro = 0, solar = 0;
  long long rtc = 0;
  char site = 0;
  if (std::sscanf(line.c_str(), "I %llu %x %d %d %lld %u %u %u %u %u %u %c", &f, &keys, &gyro, &solar, &rtc, &width,
                  &height, &left, &right, &top, &bottom, &site) != 12) {
    return false;
  }
  if (site != 'h' && site != 'l') return false;
  if (keys > 0x3FF || solar < -1 || solar > 255) return false;
  // Summed in 64 bits: in 32 bits, left 4294967295 and right 1 would wrap the sum to 240 and pass.
  // With the width capped at 65535, a matching sum also keeps both margins within uint16_t for the
  // casts below.
  if (width < 240 || width > 65535 || uint64_t{width} != 240ull + left + right) return false;
  if (height < 160 || height > 65535 || uint64_t{height} != 160ull + top + bottom) return false;
  frame = f;
  input.keys = static_cast<uint16_t>(keys);
  input.gyro = gyro;
  input.solar_level = solar;
  input.rtc_seconds = rtc;
  input.view_width = static_cast<uint16_t>(width);
  input.view_height = static_cast<uint16_t>(height);
  input.margin_left = static_cast<uint16_t>(left);
  input.margin_right = static_cast<uint16_t>(right);
  input.margin_top = static_cast<uint16_t>(top);
  input.margin_bottom = static_cast<uint16_t>(bottom);
  call_site = site;
  return true;
}

}  // namespace tessel
