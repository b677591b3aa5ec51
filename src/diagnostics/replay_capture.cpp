/*
 * Records a session as numbered replay segments, each opening with a machine checkpoint followed
 * by per-frame input lines and memory fingerprints. start picks a folder and a base name; then
 * record_input must run before each frame and end_frame after it, and the first input opens the
 * first segment. All recording goes through the background ReplayDiskWriter, whose queue can
 * refuse data; a refusal becomes a gap, and recording resumes in a new segment with a fresh
 * checkpoint. Old segments are dropped to keep within the segment count and the checkpoint budget.
 * During replay the same two calls feed input and verify frames instead, and stop ends either
 * mode.
 */
#include "diagnostics/replay_capture.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/state_entry.h"
#include "diagnostics/replay_format.h"
#include "diagnostics/replay_messages.h"
#include "platform/new_file.h"
#include "platform/paths.h"
#include "platform/private_folder.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;

// Made when missing; usable when it is this user's own (no other user can change it or the
// folders above it) and files can be created in it.
bool directory_is_writable(const fs::path& dir) {
  platform::PrivateFolder folder;
  // The process id in the probe's name keeps two processes testing the same folder from meeting
  // each other's file.
  return folder.open(dir.string(), true, nullptr) &&
         folder.can_create_files(".probe-" + std::to_string(platform::process_id()));
}

// Local time as year, month, day, a dash, then hours, minutes and seconds. If the clock or the
// conversion fails, the word session is used, and the process id and unused_base keep names apart.
std::string session_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32];
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0) {
    return "session";
  }
  return text;
}

// Files are created new, so a second recording of this process within the same second takes
// "-2", "-3", ... after the process id instead of meeting the first one's files.
std::string unused_base(const std::string& base) {
  static std::mutex mutex;
  TESSEL_PROCESS_LIFETIME(mutex, "guards the names below; unlocked between calls");
  static std::set<std::string> used;
  TESSEL_PROCESS_LIFETIME(used, "the names this process's recordings took: a later session must not take one again");
  std::lock_guard<std::mutex> lock(mutex);
  std::string candidate = base;
  // A successful insert both tests and claims the name. With base taken, the loop tries base-2,
  // then base-3, until one is new.
  for (int n = 2; !used.insert(candidate).second; ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Header fields are separated by spaces, so an empty one would shift those after it. The result
// refers to the argument itself when it isn't empty, so the argument must outlive it.
const std::string& or_unknown(const std::string& text) {
  static const std::string unknown = "unknown";
  TESSEL_PROCESS_LIFETIME(unknown, "a constant, built on first use");
  return text.empty() ? unknown : text;
}

// TESSEL_DIAGNOSTICS_DUMP_FRAMES "first-last", read once per process.
struct DumpRange {
  bool on = false;
  unsigned long long first = 0;
  unsigned long long last = 0;
};

const DumpRange& dump_range() {
  static const DumpRange range = [] {
    DumpRange r;
    const char* v = std::getenv("TESSEL_DIAGNOSTICS_DUMP_FRAMES");
    // Both numbers must parse: 100-200 turns dumping on for frames 100 to 200 inclusive, while 100
    // alone leaves it off.
    r.on = v != nullptr && std::sscanf(v, "%llu-%llu", &r.first, &r.last) == 2;
    return r;
  }();
  TESSEL_PROCESS_LIFETIME(range, "TESSEL_DIAGNOSTICS_DUMP_FRAMES, read once");
  return range;
}

}  // namespace

// Adds the prefix and the line feed, so callers pass neither.
void diagnostics_message(const char* format, ...) {
  std::fputs("[tessel:diagnostics] ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// stop may still ask for the current frame number to write the end line, so whatever frame()
// depends on must outlive this object.
ReplayCapture::~ReplayCapture() {
  stop();
  reader_.reset();
  writer_.reset();
}

// Prepares a recording but writes no segment. The writer comes first, then a folder, then a unique
// base name; recording_ is set last, so a failure on the way leaves recording off.
bool ReplayCapture::start(const ReplayCaptureSettings& settings, DiagnosticHooks hooks) {
  settings_ = settings;
  hooks_ = std::move(hooks);
  writer_.reset();
  writer_ = ReplayDiskWriter::create();
  if (!writer_) {
    diagnostics_message("replay capture unavailable on this host (no worker thread)");
    return false;
  }
  const std::string name = settings_.name.empty() ? "tessel" : settings_.name;
  fs::path dir = settings_.dir.empty() ? fs::path("diagnostics") / "replays" : fs::path(settings_.dir);
  if (!directory_is_writable(dir)) {
    // A per-user folder under the temporary folder, never a shared one whose names others
    // could take first.
    dir = fs::path(platform::user_temporary_folder()) / name / "replays";
    if (!directory_is_writable(dir)) {
      diagnostics_message("replay capture disabled: no writable diagnostics directory");
      // Dropping the writer leaves stop with nothing to finish.
      writer_.reset();
      return false;
    }
  }
  std::error_code ec;
  // Segments are opened long after this, so an absolute path keeps them together if the working
  // directory changes. If it can't be resolved, the path is used as given.
  const fs::path absolute = fs::absolute(dir, ec);
  dir_path_ = (ec ? dir : absolute).lexically_normal().string();
  const std::string stem = name + "-" + session_stamp() + "-" + std::to_string(platform::process_id());
  base_path_ = unused_base((fs::path(dir_path_) / stem).string());
  std::fill(std::begin(segment_bytes_), std::end(segment_bytes_), 0);
  recording_ = true;
  return true;
}

// True while the frame counter still stands where the last handled input left it, meaning no frame
// has completed since.
bool ReplayCapture::state_unchanged() const {
  return (recording_ || replaying_) && last_frame_valid_ && frame() == last_frame_;
}

// Writes what one frame needs, in order: an owed gap marker, a new segment or checkpoint if due,
// then the input line. The matching fingerprint follows in end_frame.
void ReplayCapture::record_input(char call_site) {
  if (!recording_ && !replaying_) return;
  // end_frame sets this when the frame counter did not move. The input already recorded still
  // covers that frame, so a second line for it would break the one-to-one pairing.
  if (skip_next_input_) {
    skip_next_input_ = false;
    return;
  }
  if (replaying_) {
    replay_input(call_site);
  } else {
    // Runs once; break leaves it early while still reaching the last_frame_ update below, which
    // end_frame relies on.
    do {
      const uint32_t status = writer_->status();
      if (status == 2 || status == 3) {
        const char* text = writer_->error_text();
        diagnostics_message("replay capture stopped: %s", text != nullptr ? text : "unknown error");
        stop_capturing();
        break;
      }
      const uint64_t now = frame();
      const uint64_t restores = hooks_.restore_count();
      if (resync_pending_) {
        // After a gap, nothing is written until the queue has room to take a new checkpoint;
        // resuming sooner would risk another gap at once.
        if (writer_->free_bytes() < kResumeRoom) break;
        if (gap_marker_pending_) {
          // The marker must go out before a new segment opens, since it belongs to the one that
          // lost records. If refused, it stays pending and is tried at the next input.
          if (!writer_->push_line("G\n")) break;
          gap_marker_pending_ = false;
        }
        resync_pending_ = false;
      }
      // A changed restore count means a saved state was loaded since the last input, so the
      // recording needs a new checkpoint to continue from. With no segment open, a new one starts
      // with a checkpoint anyway.
      const bool restored = segment_open_ && restores != restore_count_at_input_;
      const uint64_t limit = std::min(settings_.checkpoint_budget, kCheckpointLimit);
      // The last checkpoint's size serves as the estimate for the next. With a limit of 100 MiB,
      // 90 already in the segment and a last checkpoint of 20, the sum of 110 starts a new
      // segment, which lets the older one be dropped.
      const bool new_segment = !segment_open_ || frames_in_segment_ >= kFramesPerSegment ||
                               (restored && limit < last_checkpoint_.size() + segment_checkpoint_bytes_);
      // Fetched on each pass but written as an O line in a continuing segment; a new segment gets
      // an N line from native_set_text_b instead.
      const std::string added = hooks_.native_set_text_a ? hooks_.native_set_text_a() : std::string();
      if (new_segment) {
        // Both calls report their own failures, so a plain break is enough.
        if (!open_segment() || !write_checkpoint(restored ? 'R' : 'C')) break;
        if (hooks_.native_set_text_b && !writer_->push_line("N " + hooks_.native_set_text_b() + "\n")) {
          write_failed();
          break;
        }
      } else {
        if (restored && !write_checkpoint('R')) break;
        if (!added.empty() && !writer_->push_line("O " + added + "\n")) {
          write_failed();
          break;
        }
      }
      // end_frame compares against this to notice a restore that happens during the frame.
      restore_count_at_input_ = restores;
      DiagnosticFrameInput input;
      hooks_.capture_input(input);
      if (writer_->push_line(format_input_record(now, input, call_site))) {
        // Set once the input line is queued, so a fingerprint is never written without its input.
        awaiting_fingerprint_ = true;
      } else {
        write_failed();
      }
    } while (false);
  }
  // Updated even when writing failed or replay is active, so that end_frame can judge whether the
  // frame advanced.
  last_frame_ = frame();
  last_frame_valid_ = true;
}

// Closes the frame begun by record_input: a replay verifies it, a recording writes one fingerprint
// or X line for it.
void ReplayCapture::end_frame() {
  if (!recording_ && !replaying_) return;
  if (last_frame_valid_ && frame() == last_frame_) {
    skip_next_input_ = true;
    return;
  }
  skip_next_input_ = false;
  dump_frame();
  if (replaying_) {
    verify_frame();
    return;
  }
  if (!awaiting_fingerprint_) return;
  awaiting_fingerprint_ = false;
  if (!recording_ || !segment_open_) return;
  // A restore during the frame means its memory no longer follows from the recorded input, so an X
  // line replaces the fingerprint. The next input then writes a restore checkpoint.
  if (hooks_.restore_count() == restore_count_at_input_) {
    hooks_.memory_regions(regions_);
    FingerprintEntry entries[kReplayMaxRegions];
    uint32_t count = 0;
    for (const DiagnosticRegion& r : regions_) {
      // The save memory takes one more entry after the loop, so kMaxHostRegions must stay below
      // kReplayMaxRegions.
      if (count == kMaxHostRegions) break;
      entries[count++] = FingerprintEntry{r.data, r.size, false};
    }
    const uint64_t generation = hooks_.save_media_value();
    // Save memory that hasn't changed since the last accepted fingerprint is sent as a marker
    // without data. After a checkpoint it is sent in full once.
    if (!full_save_pending_ && generation == save_generation_at_fingerprint_) {
      entries[count++] = FingerprintEntry{nullptr, 0, true};
    } else {
      hooks_.save_memory(save_buffer_);
      entries[count++] = FingerprintEntry{save_buffer_.data(), save_buffer_.size(), false};
    }
    if (writer_->push_fingerprint(frame(), entries, count)) {
      // Updated after the push is accepted; a refused one leaves the old value, so changed save
      // memory is sent again later.
      save_generation_at_fingerprint_ = generation;
      full_save_pending_ = false;
      ++frames_in_segment_;
    } else {
      write_failed();
    }
  } else if (writer_->push_line("X " + std::to_string(frame()) + "\n")) {
    ++frames_in_segment_;
  } else {
    write_failed();
  }
}

// The segment number advances only once the writer took the open record, and
// the previous segment stays open until then (the writer closes it when it
// opens the next): a refused open leaves no hole in the numbering and owes
// its "G" to the segment that lost the records.
bool ReplayCapture::open_segment() {
  const uint32_t next = segment_number_ + 1;
  // Makes room before opening. If kMaxSegments were 4, opening segment 5 with 1 as the oldest
  // would drop 1 and keep 2 to 5. This also keeps each live segment in its own segment_bytes_
  // slot.
  while (next - oldest_segment_ > kMaxSegments - 1) {
    if (!drop_oldest_segment()) return false;
  }
  const std::string path = replay_segment_path(base_path_, next);
  std::string header = kReplayFormatTag;
  header += "\nBUILD " + or_unknown(settings_.build_id) + " " + or_unknown(settings_.build_fingerprint) + " " +
            or_unknown(settings_.title);
  header += "\nROM " + or_unknown(settings_.rom);
  header += "\nSEGMENT " + std::to_string(next) + " " + std::to_string(static_cast<long long>(std::time(nullptr))) +
            "\n";
  // Companion files are named after the segment path plus a suffix, which lets drop_oldest_segment
  // rebuild their names from the settings.
  std::vector<ReplayFilePair> copies, writes;
  for (const ReplayCompanionFile& c : settings_.copy_files) copies.emplace_back(c.source, path + c.suffix);
  for (const ReplayCompanionFile& w : settings_.write_files) writes.emplace_back(w.source, path + w.suffix);
  if (!writer_->push_open_segment(path, header, copies, writes)) {
    write_failed();
    return false;
  }
  segment_number_ = next;
  segment_checkpoint_bytes_ = 0;
  segment_open_ = true;
  frames_in_segment_ = 0;
  if (segment_number_ == 1) {
    diagnostics_message(
        "recording %s (background writer; up to one hour, %zu MiB checkpoint budget; attach every file of this "
        "session; TESSEL_DIAGNOSTICS=0 opts out)",
        path.c_str(), static_cast<size_t>(settings_.checkpoint_budget / kMiB));
  }
  return true;
}

// Saves the machine and queues it with a timing line. The letter tells a restore, R, from a
// regular start, C.
bool ReplayCapture::write_checkpoint(char letter) {
  std::string error;
  if (!hooks_.save_machine(last_checkpoint_, error)) {
    if (recording_) {
      diagnostics_message("replay capture stopped: %s", ("cannot serialize machine checkpoint: " + error).c_str());
      stop_capturing();
    }
    return false;
  }
  const uint64_t size = last_checkpoint_.size();
  // A checkpoint this large could not pass through the queue, so waiting would not help and the
  // capture ends.
  if (size >= kCheckpointLimit) {
    if (recording_) {
      diagnostics_message("replay capture stopped: %s", "machine checkpoint exceeds the replay queue");
      stop_capturing();
    }
    return false;
  }
  // Older segments go until the new checkpoint fits the budget. The current segment is never
  // dropped, so it alone may exceed the budget.
  while (oldest_segment_ < segment_number_ && checkpoint_bytes_kept_ + size > settings_.checkpoint_budget) {
    if (!drop_oldest_segment()) return false;
  }
  if (!writer_->push_checkpoint(last_checkpoint_.data(), size, letter) ||
      !writer_->push_line("T " + hooks_.timing_text() + "\n")) {
    write_failed();
    return false;
  }
  // Counted once the writer has accepted the data, so a refused checkpoint doesn't eat into the
  // budget.
  segment_checkpoint_bytes_ += size;
  checkpoint_bytes_kept_ += size;
  segment_bytes_[segment_number_ % kMaxSegments] += size;
  // The next fingerprint must carry the save memory in full, so that checking can start from this
  // checkpoint without earlier records.
  full_save_pending_ = true;
  return true;
}

bool ReplayCapture::drop_oldest_segment() {
  const std::string name = replay_segment_path(base_path_, oldest_segment_);
  // After the first refusal no further delete is queued and the counters stay as they are, so a
  // later call tries the same segment again from its first file.
  bool ok = writer_->push_delete(name) && writer_->push_delete(name + ".state");
  for (const ReplayCompanionFile& c : settings_.copy_files) ok = ok && writer_->push_delete(name + c.suffix);
  for (const ReplayCompanionFile& w : settings_.write_files) ok = ok && writer_->push_delete(name + w.suffix);
  if (!ok) {
    write_failed();
    return false;
  }
  uint64_t& bytes = segment_bytes_[oldest_segment_ % kMaxSegments];
  checkpoint_bytes_kept_ -= bytes;
  // The slot is reused by the segment numbered kMaxSegments higher, so it must start from zero.
  bytes = 0;
  ++oldest_segment_;
  return true;
}

// Splits a refused write into two cases. Status 1 means the writer is behind, which costs a gap
// and a fresh segment later; any other status ends the capture.
void ReplayCapture::write_failed() {
  if (writer_ && writer_->status() == 1) {
    ++gaps_;
    // Reports gaps 1, 2, 4, 8 and so on, so slow storage doesn't flood the log.
    if (std::has_single_bit(gaps_)) {
      diagnostics_message("storage fell behind at frame %llu; replay resumes with a new checkpoint (gaps=%llu)",
                          static_cast<unsigned long long>(frame()), static_cast<unsigned long long>(gaps_));
    }
    resync_pending_ = true;
    // A marker is owed if a segment was open now or one was already pending, so a second failure
    // before resuming doesn't lose it.
    gap_marker_pending_ = gap_marker_pending_ || segment_open_;
    segment_open_ = false;
    awaiting_fingerprint_ = false;
    return;
  }
  const char* text = writer_ ? writer_->error_text() : "no writer";
  if (recording_) {
    diagnostics_message("replay capture stopped: %s", text != nullptr ? text : "unknown error");
    stop_capturing();
  }
}

// Ends recording early but leaves the writer alive; stop later finishes it and, with recording_
// false, prints no saved message.
void ReplayCapture::stop_capturing() {
  recording_ = false;
  segment_open_ = false;
  awaiting_fingerprint_ = false;
  if (writer_) writer_->push_close();
  if (hooks_.reset_native_set) hooks_.reset_native_set();
}

// Used at shutdown, where losing the last lines is worse than a wait. It blocks the caller for up
// to 500 waits of 10 ms, about five seconds, and gives up at once if the writer has failed
// outright.
bool ReplayCapture::push_line_with_retry(const std::string& text) {
  for (int waits = 0;; ++waits) {
    if (writer_->push_line(text)) return true;
    if (writer_->status() != 1 || waits == 500) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes the closing lines, waits for the writer's result and reports it. A second call finds no
// writer and skips that work.
void ReplayCapture::stop() {
  if (writer_) {
    if (recording_ && segment_number_ != 0) {
      bool ok = true;
      // The gap marker precedes the end line; if it can't be written, the end line is left out
      // too.
      if (gap_marker_pending_) ok = push_line_with_retry("G\n");
      gap_marker_pending_ = false;
      if (ok) push_line_with_retry("E " + std::to_string(frame()) + "\n");
    }
    awaiting_fingerprint_ = false;
    if (segment_open_) writer_->push_close();
    segment_open_ = false;
    // The error text is used before writer_ is reset below, as it may belong to the writer.
    const char* error = writer_->finish();
    if (recording_) {
      if (error == nullptr && segment_number_ != 0) {
        diagnostics_message("replay saved: %s-*.replay (segments %u..%u, gaps=%llu)", base_path_.c_str(),
                            oldest_segment_, segment_number_, static_cast<unsigned long long>(gaps_));
      } else if (error != nullptr) {
        diagnostics_message("replay capture incomplete: %s", error);
      }
    }
    writer_.reset();
  }
  recording_ = false;
  if (reader_) reader_->close();
}

// Saves the whole machine for frames in the requested range, for recording and replay alike. The
// two suffixes differ, so the same frame can be compared between the runs.
void ReplayCapture::dump_frame() {
  const DumpRange& range = dump_range();
  if (!range.on || base_path_.empty()) return;
  const uint64_t now = frame();
  if (now < range.first || now > range.last) return;
  // A buffer of its own, because last_checkpoint_ holds the size that record_input uses to decide
  // on a new segment.
  std::vector<uint8_t> bytes;
  std::string error;
  if (!hooks_.save_machine(bytes, error)) return;
  const std::string path =
      base_path_ + "-frame-" + std::to_string(now) + (replaying_ ? ".replay.state" : ".record.state");
  // Mode 0600 lets the owner alone read and write the file.
  platform::replace_with_new_file(path, bytes.data(), bytes.size(), 0600);
}

}  // namespace tessel
