/*
 * Carries replay records from one pushing thread to a writer thread through a byte ring. Each push
 * function packs a fixed-size header plus payload into the ring and publishes the new end; run()
 * copies the header back out, hands the payload to Output, which owns the open files, and then
 * frees the space. Ring positions are the shared state, handed over by release and acquire, along
 * with a status code that stays at the first failure. A segment must be opened before lines,
 * checkpoints or fingerprints are pushed, and stopping drains what was already published.
 */
#include "diagnostics/replay_disk_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/byte_codec.h"
#include "diagnostics/replay_format.h"
#include "platform/new_file.h"
#include "platform/open_file.h"

namespace tessel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFileBuffer = 65536;
constexpr size_t kCopyPiece = 8192;
// The writer polls at this interval when the ring is empty, so a push never has to wake it or take
// a lock.
constexpr auto kIdlePoll = std::chrono::milliseconds(2);
constexpr auto kFlushPeriod = std::chrono::milliseconds(100);

// Codes kept in status_. status() also returns 0 for no trouble and 1 for a queue that was full at
// the last push that checked for room.
constexpr uint32_t kStatusInvalid = 2;
constexpr uint32_t kStatusFileFailed = 3;

// Copies n bytes in at pos, continuing at the start of the ring when they pass its end. With a
// 16-byte ring, 5 bytes at position 14 become 2 bytes at 14 and 3 at 0. The caller must have
// checked that there is room. The early return also keeps a null data pointer of an empty range
// away from memcpy.
void copy_in(uint8_t* ring, uint64_t pos, const void* data, uint64_t n) {
  if (n == 0) return;
  pos &= ReplayDiskWriter::kRingMask;
  const uint64_t first = std::min(n, ReplayDiskWriter::kRingSize - pos);
  std::memcpy(ring + pos, data, first);
  if (n > first) std::memcpy(ring, static_cast<const uint8_t*>(data) + first, n - first);
}

void copy_out(const uint8_t* ring, uint64_t pos, void* out, uint64_t n) {
  if (n == 0) return;
  pos &= ReplayDiskWriter::kRingMask;
  const uint64_t first = std::min(n, ReplayDiskWriter::kRingSize - pos);
  std::memcpy(out, ring + pos, first);
  if (n > first) std::memcpy(static_cast<uint8_t*>(out) + first, ring, n - first);
}

// A payload in the ring: at most two spans, split at the ring's end.
struct RingView {
  const uint8_t* ring;
  uint64_t start;  // masked
  uint64_t length;

  // Calls fn on the contiguous parts of a range within the payload, in order, so hashing and file
  // writes work straight from the ring without a temporary copy. Stops and returns false as soon
  // as fn does.
  template <typename Fn>
  bool each(uint64_t offset, uint64_t n, Fn&& fn) const {
    const uint64_t pos = (start + offset) & ReplayDiskWriter::kRingMask;
    const uint64_t first = std::min(n, ReplayDiskWriter::kRingSize - pos);
    if (first > 0 && !fn(ring + pos, first)) return false;
    if (n > first && !fn(ring, n - first)) return false;
    return true;
  }
};

bool write_all(std::FILE* f, const uint8_t* p, uint64_t n) { return std::fwrite(p, 1, n, f) == n; }

// Returns 0, no delay, unless the whole value parses as a decimal number: "250" gives 250, "250us"
// gives 0.
uint64_t env_delay_us() {
  const char* v = std::getenv("TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (end == v || *end != '\0') ? 0 : n;
}

// Any value except "0" turns the hold on, even an empty one.
bool env_hold() {
  const char* v = std::getenv("TESSEL_DIAGNOSTICS_TEST_WRITER_HOLD");
  return v != nullptr && std::strcmp(v, "0") != 0;
}

// Files of a recording are created new, never over an entry (a planted link) already there.
constexpr unsigned kRecordingMode = 0600;

// A missing source, or one that is not a regular file, copies nothing and succeeds. The copy
// keeps the source's permissions: a player's save stays as private as the player keeps it.
bool copy_file(const std::string& source, const std::string& destination) {
  platform::OpenFile in;
  switch (in.open(source)) {
    case platform::FileReadResult::ok: break;
    case platform::FileReadResult::cannot_open: {
      std::error_code ec;
      // Failing to open counts as success only when the lookup itself worked and found nothing. A
      // source that exists but cannot be opened, or a lookup that reports an error, fails the
      // copy.
      return !std::filesystem::exists(source, ec) && !ec;
    }
    default: return true;
  }
  std::FILE* out = platform::create_new_file(destination, in.mode());
  if (out == nullptr) return false;
  uint8_t piece[kCopyPiece];
  bool ok = true;
  // Copies in pieces up to the size the open file reports: 20000 bytes go as 8192, 8192 and 3616.
  // A failed read or write ends the loop.
  for (uint64_t at = 0; ok && at < in.size(); at += sizeof piece) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, in.size() - at));
    ok = in.read_at(at, piece, n) && write_all(out, piece, n);
  }
  // Closing writes out what stdio still buffers, so its failure means the copy is incomplete even
  // if each write succeeded.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

bool write_text_file(const std::string& text, const std::string& destination) {
  return platform::write_new_file(destination, text.data(), text.size(), kRecordingMode);
}

// Reads the length-prefixed strings of an open_segment payload.
class PayloadReader {
 public:
  explicit PayloadReader(const std::vector<uint8_t>& bytes) : in_(bytes) {}
  bool u32(uint32_t& v) {
    v = in_.read_u32();
    return in_.ok;
  }
  bool text(std::string& out) {
    const uint32_t n = in_.read_u32();
    const std::span<const uint8_t> b = in_.read_span(n);
    // Checked before the span is used, so a length that runs past the payload yields false and
    // leaves out unchanged.
    if (!in_.ok) return false;
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }

 private:
  base::ByteReader in_;
};

// Little-endian 32-bit length, then the bytes without a terminator: "abc" becomes 03 00 00 00 61
// 62 63. PayloadReader::text is the inverse.
void put_text(std::vector<uint8_t>& out, const std::string& text) {
  base::append_le32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

// The writer thread's files and running state.
class ReplayDiskWriter::Output {
 public:
  explicit Output(uint64_t delay_us) : text_buffer_(kFileBuffer), state_buffer_(kFileBuffer), delay_us_(delay_us) {}
  ~Output() { close(); }

  // Carries out one record on the writer thread. False means a file operation failed, the record
  // was malformed, or it needed an open segment and there was none; run() then ends the thread.
  bool handle(const ReplayRecordHeader& h, const RingView& payload) {
    switch (static_cast<ReplayRecordKind>(h.kind)) {
      case ReplayRecordKind::open_segment:
        return open_segment(payload);
      case ReplayRecordKind::checkpoint:
        return checkpoint(h, payload);
      case ReplayRecordKind::line:
        // The text is written as given, with no line end added.
        return text_ != nullptr &&
               payload.each(0, payload.length, [this](const uint8_t* p, uint64_t n) { return write_all(text_, p, n); });
      case ReplayRecordKind::fingerprint:
        return fingerprint(h, payload);
      case ReplayRecordKind::delete_file: {
        std::string path(payload.length, '\0');
        copy_out(payload.ring, payload.start, path.data(), payload.length);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // Removing a file that is already gone sets no error, so it counts as success. Deletes
        // wait in the same queue as writes and therefore run after the records pushed before them.
        return !ec;
      }
      case ReplayRecordKind::close:
        return close();
    }
    return false;
  }

  // Hands the stdio buffers to the operating system, trying both files even if the first fails.
  bool flush() {
    bool ok = true;
    if (text_ != nullptr && std::fflush(text_) != 0) ok = false;
    if (state_ != nullptr && std::fflush(state_) != 0) ok = false;
    return ok;
  }

  // Closes both files even if the first close fails, and clears the pointers so that a second call
  // does nothing and succeeds.
  bool close() {
    bool ok = true;
    if (text_ != nullptr && std::fclose(text_) != 0) ok = false;
    if (state_ != nullptr && std::fclose(state_) != 0) ok = false;
    text_ = nullptr;
    state_ = nullptr;
    return ok;
  }

 private:
  // Parses the whole payload before touching any file, so a malformed record leaves the current
  // segment open and unchanged. The field order must match push_open_segment.
  bool open_segment(const RingView& payload) {
    bytes_.resize(payload.length);
    copy_out(payload.ring, payload.start, bytes_.data(), payload.length);
    PayloadReader in(bytes_);
    std::string path, header;
    uint32_t copies = 0, writes = 0;
    if (!in.text(path) || !in.text(header) || !in.u32(copies) || !in.u32(writes)) return false;
    std::vector<ReplayFilePair> copy_list(copies), write_list(writes);
    for (ReplayFilePair& c : copy_list) {
      if (!in.text(c.first) || !in.text(c.second)) return false;
    }
    for (ReplayFilePair& w : write_list) {
      if (!in.text(w.first) || !in.text(w.second)) return false;
    }
    if (!close()) return false;
    // Checkpoint offsets and carried-over hashes belong to one segment. After this reset, a region
    // marked unchanged before it has been hashed in the new segment is written as sixteen zeros.
    offset_ = 0;
    std::memset(hashes_, 0, sizeof hashes_);
    text_ = platform::create_new_file(path, kRecordingMode);
    if (text_ == nullptr) return false;
    state_ = platform::create_new_file(path + ".state", kRecordingMode);
    if (state_ == nullptr) return false;
    // setvbuf has to come before the first write to a stream. The buffers are members, and the
    // destructor closes the files before those members are destroyed, so the streams never outlive
    // them.
    std::setvbuf(text_, text_buffer_.data(), _IOFBF, kFileBuffer);
    std::setvbuf(state_, state_buffer_.data(), _IOFBF, kFileBuffer);
    if (!write_all(text_, reinterpret_cast<const uint8_t*>(header.data()), header.size())) return false;
    for (const ReplayFilePair& c : copy_list) {
      if (!copy_file(c.first, c.second)) return false;
    }
    // In this list the first string is the text itself and the second the destination; in the copy
    // list the first is a source path.
    for (const ReplayFilePair& w : write_list) {
      if (!write_text_file(w.first, w.second)) return false;
    }
    return true;
  }

  // Appends the bytes to the state file and describes them in the text file by offset, length,
  // hash and letter. A first checkpoint of 1000 bytes and a second of 1200 give lines starting "S
  // 0 1000" and "S 1000 1200". The hash is built from the same spans that are written, so a wrap
  // in the ring does not affect it.
  bool checkpoint(const ReplayRecordHeader& h, const RingView& payload) {
    if (state_ == nullptr) return false;
    StreamHash64 hash;
    const bool written = payload.each(0, payload.length, [&](const uint8_t* p, uint64_t n) {
      hash.update(p, n);
      return write_all(state_, p, n);
    });
    bool ok = written && text_ != nullptr;
    if (ok) {
      ok = std::fprintf(text_, "S %llu %llu %016llx %c\n", static_cast<unsigned long long>(offset_),
                        static_cast<unsigned long long>(payload.length),
                        static_cast<unsigned long long>(hash.finish()), static_cast<char>(h.checkpoint_kind)) > 0;
    }
    offset_ += payload.length;
    return ok;
  }

  // Writes the frame number and one hash per region. Changed regions lie back to back in the
  // payload; unchanged ones send no bytes and repeat the hash stored last time. With sizes 100, 50
  // and 20 and only the middle one unchanged, the payload is 120 bytes and the third region starts
  // at 100.
  bool fingerprint(const ReplayRecordHeader& h, const RingView& payload) {
    if (delay_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us_));
    // The region count indexes region_sizes and hashes_, so it is bounded before either is read.
    if (text_ == nullptr || h.region_count > kReplayMaxRegions) return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < h.region_count; ++i) {
      if (!(h.unchanged_mask & (1u << i))) total += h.region_sizes[i];
    }
    if (total != payload.length) return false;
    if (std::fprintf(text_, "H %llu", static_cast<unsigned long long>(h.frame)) < 0) return false;
    uint64_t at = 0;
    for (uint32_t i = 0; i < h.region_count; ++i) {
      if (!(h.unchanged_mask & (1u << i))) {
        StreamHash64 hash;
        payload.each(at, h.region_sizes[i], [&hash](const uint8_t* p, uint64_t n) {
          hash.update(p, n);
          return true;
        });
        at += h.region_sizes[i];
        hashes_[i] = hash.finish();
      }
      if (std::fprintf(text_, " %016llx", static_cast<unsigned long long>(hashes_[i])) < 0) return false;
    }
    return std::fputc('\n', text_) != EOF;
  }

  std::FILE* text_ = nullptr;
  std::FILE* state_ = nullptr;
  std::vector<char> text_buffer_;
  std::vector<char> state_buffer_;
  std::vector<uint8_t> bytes_;
  uint64_t offset_ = 0;
  uint64_t hashes_[kReplayMaxRegions] = {};
  uint64_t delay_us_ = 0;
};

// The ring comes from aligned_alloc, so it must be released with free rather than delete.
ReplayDiskWriter::ReplayDiskWriter() : ring_(nullptr, std::free) {}

std::unique_ptr<ReplayDiskWriter> ReplayDiskWriter::create() {
  std::unique_ptr<ReplayDiskWriter> writer(new ReplayDiskWriter());
  writer->ring_.reset(static_cast<uint8_t*>(std::aligned_alloc(32, kRingSize)));
  if (!writer->ring_) return nullptr;
  std::memset(writer->ring_.get(), 0, kRingSize);
  // Read here, before the thread exists, so no getenv races a setenv.
  writer->test_delay_us_ = env_delay_us();
  writer->test_hold_ = env_hold();
  try {
    // The thread keeps a raw pointer to the writer. Moving the unique_ptr does not move the
    // object, and the destructor joins before the members go away. It starts last, once the ring
    // and the test settings it reads are in place.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return writer;
}

ReplayDiskWriter::~ReplayDiskWriter() { stop_and_join(); }

// Stores the code only if none is set yet, so the first failure is the one reported, whichever
// thread hits it.
void ReplayDiskWriter::fail(uint32_t code) {
  uint32_t expected = 0;
  status_.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
}

// One byte always stays unused, because equal positions mean an empty ring. In a 16-byte ring with
// read at 4 and write at 10, 6 bytes are taken and (4 - 10 - 1) & 15 gives 9 free. The writer may
// free more in the meantime, so the result can be too low but not too high.
uint64_t ReplayDiskWriter::free_bytes() const {
  const uint64_t read = read_pos_.load(std::memory_order_acquire);
  return (read - write_pos_ - 1) & kRingMask;
}

// A recorded failure is permanent and takes precedence; falling behind lasts only until a later
// push succeeds.
uint32_t ReplayDiskWriter::status() const {
  const uint32_t s = status_.load(std::memory_order_acquire);
  if (s != 0) return s;
  return fell_behind_ ? 1 : 0;
}

const char* ReplayDiskWriter::error_text() const {
  const uint32_t s = status_.load(std::memory_order_acquire);
  if (s == kStatusInvalid) return "invalid or oversized replay write";
  if (s == kStatusFileFailed) return "replay file write failed";
  if (fell_behind_) return "replay disk writer fell behind; bounded queue full";
  return nullptr;
}

// Appends one record or nothing, without waiting for the writer. The ranges are joined into one
// payload and copied before returning, so the caller may reuse its memory at once. It also fills
// in the header's payload_length. One thread at a time may push, since write_pos_ is not
// synchronized.
bool ReplayDiskWriter::push(ReplayRecordHeader& header, const Range* ranges, size_t count) {
  if (stop_requested_.load(std::memory_order_relaxed)) return false;
  if (status_.load(std::memory_order_acquire) != 0) return false;
  uint64_t length = 0;
  for (size_t i = 0; i < count; ++i) length += ranges[i].size;
  // A record this long would not fit even in an empty ring, so retrying could not help and the
  // failure is permanent.
  if (length >= kRingSize - kHeaderSize) {
    fail(kStatusInvalid);
    return false;
  }
  // A full queue refuses this record but sets no failure code, so the same push can succeed later.
  // The refused_ flag also releases a writer held by the test setting.
  if (free_bytes() < length + kHeaderSize) {
    fell_behind_ = 1;
    refused_.store(true, std::memory_order_release);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (ranges[i].size != 0 && ranges[i].data == nullptr) {
      fail(kStatusInvalid);
      return false;
    }
  }
  header.payload_length = length;
  uint8_t* ring = ring_.get();
  copy_in(ring, write_pos_, &header, kHeaderSize);
  uint64_t at = write_pos_ + kHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    copy_in(ring, at, ranges[i].data, ranges[i].size);
    at += ranges[i].size;
  }
  write_pos_ = at & kRingMask;
  fell_behind_ = 0;
  // Published after the header and payload are in the ring; the release store makes them visible
  // to the writer, which therefore never sees half a record.
  published_end_.store(write_pos_, std::memory_order_release);
  return true;
}

bool ReplayDiskWriter::push_line(const std::string& text) {
  ReplayRecordHeader h;
  h.kind = static_cast<uint32_t>(ReplayRecordKind::line);
  const Range r{text.data(), text.size()};
  return push(h, &r, 1);
}

bool ReplayDiskWriter::push_checkpoint(const uint8_t* bytes, uint64_t length, char letter) {
  ReplayRecordHeader h;
  h.kind = static_cast<uint32_t>(ReplayRecordKind::checkpoint);
  h.checkpoint_kind = static_cast<uint8_t>(letter);
  const Range r{bytes, length};
  return push(h, &r, 1);
}

// Packs the changed regions only and flags the others in unchanged_mask, so an unchanged entry's
// data and size are not used. The writer then repeats the hash it last computed for that index,
// which requires regions to keep their order from frame to frame.
bool ReplayDiskWriter::push_fingerprint(uint64_t frame, const FingerprintEntry* entries, uint32_t count) {
  if (count > kReplayMaxRegions) {
    fail(kStatusInvalid);
    return false;
  }
  ReplayRecordHeader h;
  h.kind = static_cast<uint32_t>(ReplayRecordKind::fingerprint);
  h.region_count = count;
  h.frame = frame;
  Range ranges[kReplayMaxRegions];
  size_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].unchanged) {
      h.unchanged_mask |= 1u << i;
      continue;
    }
    h.region_sizes[i] = entries[i].size;
    ranges[n++] = Range{entries[i].data, entries[i].size};
  }
  return push(h, ranges, n);
}

bool ReplayDiskWriter::push_delete(const std::string& path) {
  ReplayRecordHeader h;
  h.kind = static_cast<uint32_t>(ReplayRecordKind::delete_file);
  const Range r{path.data(), path.size()};
  return push(h, &r, 1);
}

bool ReplayDiskWriter::push_close() {
  ReplayRecordHeader h;
  h.kind = static_cast<uint32_t>(ReplayRecordKind::close);
  return push(h, nullptr, 0);
}

bool ReplayDiskWriter::push_open_segment(const std::string& path, const std::string& header,
                                         const std::vector<ReplayFilePair>& copies,
                                         const std::vector<ReplayFilePair>& writes) {
  // Layout: path, header text, both counts, the copy pairs, then the write pairs. Both counts come
  // before the pairs so that the reader can size its lists first.
  scratch_.clear();
  put_text(scratch_, path);
  put_text(scratch_, header);
  base::append_le32(scratch_, static_cast<uint32_t>(copies.size()));
  base::append_le32(scratch_, static_cast<uint32_t>(writes.size()));
  for (const ReplayFilePair& c : copies) {
    put_text(scratch_, c.first);
    put_text(scratch_, c.second);
  }
  for (const ReplayFilePair& w : writes) {
    put_text(scratch_, w.first);
    put_text(scratch_, w.second);
  }
  ReplayRecordHeader h;
  h.kind = static_cast<uint32_t>(ReplayRecordKind::open_segment);
  const Range r{scratch_.data(), scratch_.size()};
  return push(h, &r, 1);
}

// Waits until the published records are handled or the writer has failed, then returns the failure
// text or null. A full queue is not reported here, as the refused push already returned false.
const char* ReplayDiskWriter::finish() {
  stop_and_join();
  const uint32_t s = status_.load(std::memory_order_acquire);
  if (s == kStatusInvalid || s == kStatusFileFailed) return error_text();
  return nullptr;
}

// May be called repeatedly: finish() and then the destructor both reach it. After the flag is set,
// push refuses new records while the writer empties the ring.
void ReplayDiskWriter::stop_and_join() {
  stop_requested_.store(true, std::memory_order_release);
  if (!joined_ && thread_.joinable()) thread_.join();
  joined_ = true;
}

void ReplayDiskWriter::run() {
  Output out(test_delay_us_);
  const uint8_t* ring = ring_.get();
  uint64_t read = read_pos_.load(std::memory_order_relaxed);
  bool pending = false;
  Clock::time_point last_flush = Clock::now();
  for (;;) {
    // Under the test hold nothing is consumed until a push is refused or a stop is requested,
    // which lets the ring fill up.
    if (test_hold_ && !refused_.load(std::memory_order_acquire) && !stop_requested_.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    const uint64_t end = published_end_.load(std::memory_order_acquire);
    if (read == end) {
      // The stop flag is stored after the last record was published: seeing it
      // makes that record visible, so look at the end once more.
      if (stop_requested_.load(std::memory_order_acquire)) {
        if (published_end_.load(std::memory_order_acquire) == read) break;
        continue;
      }
      std::this_thread::sleep_for(kIdlePoll);
    } else {
      ReplayRecordHeader header;
      copy_out(ring, read, &header, kHeaderSize);
      // push never publishes such a length, so the header cannot be trusted to locate the next
      // record and the loop ends.
      if (header.payload_length >= kRingSize - kHeaderSize) {
        fail(kStatusFileFailed);
        break;
      }
      const RingView payload{ring, (read + kHeaderSize) & kRingMask, header.payload_length};
      if (!out.handle(header, payload)) {
        fail(kStatusFileFailed);
        break;
      }
      read = (read + kHeaderSize + header.payload_length) & kRingMask;
      // Space is given back after the record is handled, because Output reads the payload in
      // place; releasing it earlier would let push overwrite bytes still being written or hashed.
      read_pos_.store(read, std::memory_order_release);
      pending = true;
    }
    const Clock::time_point now = Clock::now();
    // Checked after idle polls as well as after records, so the last lines before a pause still
    // reach the operating system. Without new records since the last flush, nothing is flushed.
    if (now - last_flush >= kFlushPeriod) {
      last_flush = now;
      if (pending) {
        pending = false;
        if (!out.flush()) {
          fail(kStatusFileFailed);
          break;
        }
      }
    }
  }
  // Reached after a failure too. Closing here instead of leaving it to Output's destructor lets an
  // error in the final buffered writes reach finish().
  if (!out.close()) fail(kStatusFileFailed);
}

}  // namespace tessel
