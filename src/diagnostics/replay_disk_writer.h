// Background writer of replay segments. One producer (the thread that runs the
// capture) copies records into a 32 MiB byte ring without locks and never
// waits; one writer thread drains the ring in order and owns every replay file
// operation. A push that does not fit is refused at once; the first file error
// stops the writer for good. Not copyable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessel {

enum class ReplayRecordKind : uint32_t {
  open_segment = 1,
  checkpoint = 2,
  line = 3,
  fingerprint = 4,
  delete_file = 5,
  close = 6,
};

inline constexpr uint32_t kReplayMaxRegions = 12;

// Header of every record in the ring, followed by its payload; either may wrap
// from the ring's end to its start.
struct ReplayRecordHeader {
  uint32_t kind = 0;
  uint32_t region_count = 0;
  uint64_t payload_length = 0;
  uint64_t frame = 0;
  uint32_t checkpoint_kind = 0;
  uint8_t unused[4] = {};
  uint64_t region_sizes[kReplayMaxRegions] = {};
  uint32_t unchanged_mask = 0;
  uint32_t zero = 0;
};
static_assert(sizeof(ReplayRecordHeader) == 136, "the ring's record header is 136 bytes");

// One fingerprint region handed to push_fingerprint; an unchanged region
// carries no bytes and keeps the hash it had earlier in the segment.
struct FingerprintEntry {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool unchanged = false;
};

// (source path or text, destination path)
using ReplayFilePair = std::pair<std::string, std::string>;

class ReplayDiskWriter {
 public:
  static constexpr uint64_t kRingSize = 33554432;
  static constexpr uint64_t kRingMask = kRingSize - 1;
  static constexpr uint64_t kHeaderSize = sizeof(ReplayRecordHeader);
  static_assert((kRingSize & kRingMask) == 0, "positions wrap with a mask");

  // Starts the writer thread; null when it cannot be started.
  static std::unique_ptr<ReplayDiskWriter> create();
  // destroy: stop, join once, free the ring.
  ~ReplayDiskWriter();
  ReplayDiskWriter(const ReplayDiskWriter&) = delete;
  ReplayDiskWriter& operator=(const ReplayDiskWriter&) = delete;

  // Producer side; none of these blocks. False when refused.
  bool push_line(const std::string& text);
  bool push_checkpoint(const uint8_t* bytes, uint64_t length, char letter);
  bool push_fingerprint(uint64_t frame, const FingerprintEntry* entries, uint32_t count);
  bool push_delete(const std::string& path);
  bool push_close();
  bool push_open_segment(const std::string& path, const std::string& header, const std::vector<ReplayFilePair>& copies,
                         const std::vector<ReplayFilePair>& writes);

  // (read position - write position - 1) mod ring size.
  uint64_t free_bytes() const;
  // 0 healthy, 1 healthy but the last push found no room, 2 invalid or
  // oversized write, 3 file write failed.
  uint32_t status() const;
  // Null when there is nothing to report.
  const char* error_text() const;
  // Stops the thread after it has written every published record; the text
  // for status 2 or 3, else null.
  const char* finish();
  // The producer's end of the records pushed so far.
  uint64_t write_position() const { return write_pos_; }

 private:
  struct Range {
    const void* data;
    uint64_t size;
  };
  class Output;

  ReplayDiskWriter();
  bool push(ReplayRecordHeader& header, const Range* ranges, size_t count);
  void fail(uint32_t code);
  void stop_and_join();
  void run();

  std::unique_ptr<uint8_t, void (*)(void*)> ring_;
  std::atomic<uint64_t> read_pos_{0};
  std::atomic<uint64_t> published_end_{0};
  std::atomic<uint32_t> status_{0};
  uint8_t fell_behind_ = 0;
  // Written by the producer, read by the writer thread (release / acquire).
  std::atomic<bool> stop_requested_{false};
  uint64_t write_pos_ = 0;
  uint64_t test_delay_us_ = 0;  // TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US, per fingerprint
  // TESSEL_DIAGNOSTICS_TEST_WRITER_HOLD: the thread takes no record until a push found the ring
  // full, so a test sees the queue fill however fast the machine runs the producer.
  bool test_hold_ = false;
  std::atomic<bool> refused_{false};  // a push found too little room (producer: release)
  std::thread thread_;
  bool joined_ = false;
  std::vector<uint8_t> scratch_;  // producer's payload builder for open_segment
};

}  // namespace tessel
