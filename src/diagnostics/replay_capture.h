// Replay capture and bit-exact replay verification of a session. Recording
// keeps a sliding window of up to one hour: per frame the input and a
// fingerprint of the machine, per 600-frame segment a checkpoint, and an extra
// checkpoint whenever the session replaces the machine state; the background
// writer takes every file operation off the frame loop. Verification re-runs
// a recording and compares every fingerprint.
//
// Every call runs on the thread that runs the session's frames. Messages go
// to stderr with "[tessel:diagnostics] "; nothing here throws to the frame
// loop. Not copyable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/replay_disk_writer.h"
#include "diagnostics/replay_hooks.h"
#include "platform/open_file.h"

namespace tessel {

struct ReplayCompanionFile {
  std::string source;  // a path (copies) or the text itself (writes)
  std::string suffix;  // appended to the segment file name
};

struct ReplayCaptureSettings {
  std::string dir;  // empty: "diagnostics/replays" under the working folder
  std::string name;  // empty: "tessel"
  std::string rom;
  std::string build_id;
  std::string build_fingerprint;
  std::string title;
  std::vector<ReplayCompanionFile> copy_files;
  std::vector<ReplayCompanionFile> write_files;
  uint64_t checkpoint_budget = 268435456;
};

// The open recording while verifying.
struct ReplayReader {
  ReplayReader() = default;
  ~ReplayReader() { close(); }
  ReplayReader(const ReplayReader&) = delete;
  ReplayReader& operator=(const ReplayReader&) = delete;
  void close();

  std::string base;
  uint32_t segment = 0;
  bool opened = false;  // a segment was opened: what cannot be read later ends the replay incomplete
  // The open segment's text file, read whole, and the position of its next line.
  std::vector<uint8_t> text;
  size_t text_at = 0;
  platform::OpenFile checkpoints;
  bool expect_checkpoint = true;
  bool gap = true;
  bool checkpoint_pending = false;
  char checkpoint_kind = 'C';
  std::vector<uint8_t> checkpoint_bytes;
  uint64_t last_checkpoint_frame = 0;
  std::string timing_text;
  std::string native_text;
  bool native_full_seen = false;
  bool native_delta_seen = false;
  uint32_t last_checkpoint_segment = 0;
};

class ReplayCapture {
 public:
  static constexpr uint32_t kFramesPerSegment = 600;
  static constexpr uint32_t kMaxSegments = 360;
  static constexpr uint64_t kCheckpointLimit = 16777216;
  static constexpr uint64_t kResumeRoom = 16777216;
  static constexpr uint32_t kMaxHostRegions = 11;

  ReplayCapture() = default;
  ~ReplayCapture();
  ReplayCapture(const ReplayCapture&) = delete;
  ReplayCapture& operator=(const ReplayCapture&) = delete;

  // Begins recording; false (after its message) when it cannot.
  bool start(const ReplayCaptureSettings& settings, DiagnosticHooks hooks);
  // Prepares verification of the recording that `path` (a segment file)
  // belongs to; false when it cannot start.
  bool replay(const std::string& path, const ReplayCaptureSettings& settings, DiagnosticHooks hooks);

  // Once per new frame: end_frame, then record_input with 'h' from the
  // present hook or 'l' from the runner loop.
  void end_frame();
  void record_input(char call_site);
  // Recording or replaying, and the frame about to be closed produced no new
  // picture since the last record_input.
  bool state_unchanged() const;
  // Ends recording or verification; safe when idle.
  void stop();

  bool recording() const { return recording_; }
  bool replaying() const { return replaying_; }
  bool replay_finished() const { return replay_finished_; }
  // Refused at the start, the machine differed from the recording, or the recorded final frame
  // never completed.
  bool replay_failed() const { return replay_failed_; }
  // Finished without a divergence, but without checking the whole recording: no end record,
  // a segment missing, not read or named unlike its header, a record, checkpoint or fingerprint
  // that could not be read or used in this build, or no frame compared.
  bool replay_incomplete() const { return replay_incomplete_; }
  uint64_t matched_frames() const { return matched_frames_; }
  uint64_t gaps() const { return gaps_; }
  const std::string& base_path() const { return base_path_; }
  uint32_t segment_number() const { return segment_number_; }
  uint32_t oldest_segment() const { return oldest_segment_; }

 private:
  // Recording.
  bool open_segment();
  bool write_checkpoint(char letter);
  bool drop_oldest_segment();
  void write_failed();
  void stop_capturing();
  bool push_line_with_retry(const std::string& text);
  void dump_frame();
  uint64_t frame() const { return hooks_.ppu_frame_count(); }

  // Verification.
  bool open_replay_segment(uint32_t n);
  // The next line, or false at the end of the segment's text. An empty line with records after
  // it sets *blank (the rest of the segment cannot be read in order).
  bool read_line(std::string& line, bool* blank = nullptr);
  // Nothing but line ends is left of the open segment's text.
  bool rest_is_blank() const;
  void replay_input(char call_site);
  void handle_input_record(const std::string& line, char call_site);
  bool read_checkpoint_record(const std::string& line);
  void verify_frame();
  void fail_replay(const std::string& message);
  void finish_incomplete(const std::string& message);
  // A recording that cannot be read from here on: before the first segment opened, a refusal
  // (replay_failed); afterwards not a divergence but an incomplete check.
  void unreadable(const std::string& message);
  void print_matched_end();
  void end_of_recording();
  // Why the recording goes on past segment n although it was not read past it: "segment n+1 was
  // not read", or that it is missing and the next one there was not read; empty when no later
  // segment exists.
  std::string later_segment_text(uint32_t n) const;
  std::string empty_line_text() const;

  ReplayCaptureSettings settings_;
  DiagnosticHooks hooks_;
  std::unique_ptr<ReplayDiskWriter> writer_;
  std::unique_ptr<ReplayReader> reader_;
  bool recording_ = false;
  bool replaying_ = false;
  bool replay_finished_ = false;
  bool replay_failed_ = false;
  bool replay_incomplete_ = false;
  bool segment_open_ = false;
  bool awaiting_fingerprint_ = false;
  bool resync_pending_ = false;
  bool gap_marker_pending_ = false;
  bool full_save_pending_ = true;
  bool last_frame_valid_ = false;
  bool skip_next_input_ = false;
  uint64_t last_frame_ = 0;
  std::string base_path_;
  std::string dir_path_;
  uint32_t segment_number_ = 0;
  uint32_t oldest_segment_ = 1;
  uint32_t frames_in_segment_ = 0;
  uint64_t restore_count_at_input_ = 0;
  uint64_t save_generation_at_fingerprint_ = 0;
  uint64_t gaps_ = 0;
  uint64_t matched_frames_ = 0;
  uint64_t bookkeeping_notes_ = 0;
  uint64_t segment_checkpoint_bytes_ = 0;
  uint64_t checkpoint_bytes_kept_ = 0;
  uint64_t segment_bytes_[kMaxSegments] = {};
  std::vector<uint8_t> last_checkpoint_;
  std::vector<uint8_t> save_buffer_;
  std::vector<DiagnosticRegion> regions_;  // reused every frame
};

}  // namespace tessel
