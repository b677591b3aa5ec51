// Replay segment files: the stream hash of checkpoints and fingerprints, the
// segment names and the text form of the input record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/replay_hooks.h"

namespace tessel {

inline constexpr const char* kReplayFormatTag = "TESSEL-REPLAY 1";
// Checkpoint lengths a reader accepts; recorders stay below 16 MiB.
inline constexpr uint64_t kReplayMaxCheckpointRead = 67108864;

// 64-bit streaming hash (XXH64's primes, not XXH64). Feeding the same bytes
// in any split gives the same result.
class StreamHash64 {
 public:
  static constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
  static constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
  static constexpr uint64_t kP3 = 0x165667B19E3779F9ull;

  void update(const void* data, size_t n);
  uint64_t finish() const;

 private:
  void lane(uint64_t v) { acc_ = rotl(acc_ + v * kP2, 31) * kP1; }
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

  uint64_t acc_ = kP1;
  uint64_t total_ = 0;
  uint8_t tail_[8] = {};
  uint32_t tail_count_ = 0;
};

uint64_t stream_hash64(const void* data, size_t n);
// 16 lowercase hex digits.
std::string hash_text(uint64_t hash);

// Segment text files a reader accepts; a recorder's stay far below 1 MiB.
inline constexpr uint64_t kReplayMaxSegmentText = 67108864;

// base + "-%06u.replay"; numbers above 999999 take more digits.
std::string replay_segment_path(const std::string& base, uint32_t segment);
// The base and number of a path that ends in "-" and six digits then ".replay" (a base holds no
// line end); false for any other path. Linear in the path's length.
bool parse_replay_segment_path(const std::string& path, std::string* base, uint32_t* segment);

// "I %llu %04x %d %d %lld %u %u %u %u %u %u %c\n".
std::string format_input_record(uint64_t frame, const DiagnosticFrameInput& input, char call_site);
// Parses an "I" line (without its line end) and checks every range; false
// when the record is not valid.
bool parse_input_record(const std::string& line, uint64_t& frame, DiagnosticFrameInput& input, char& call_site);

}  // namespace tessel
