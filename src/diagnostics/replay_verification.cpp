// The replay side of ReplayCapture: reads a recording, feeds its inputs and
// checkpoints to the session and compares every fingerprint.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "diagnostics/replay_capture.h"
#include "diagnostics/replay_format.h"
#include "diagnostics/replay_messages.h"
#include "platform/new_file.h"
#include "platform/regular_file.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

const char* call_site_name(char site) { return site == 'h' ? "present hook" : "runner loop"; }

// Drops the record letter and the space after it: "T abc" gives "abc". A bare letter gives an
// empty text, where substr(2) on a single character would throw.
std::string from_third(const std::string& line) { return line.size() >= 3 ? line.substr(2) : std::string(); }

// The refusal of a segment's file that is not a bounded regular file, or empty when it is.
std::string unreadable_text(platform::FileReadResult result, const std::string& path) {
  switch (result) {
    case platform::FileReadResult::ok: return {};
    case platform::FileReadResult::directory:
    case platform::FileReadResult::not_regular: return "cannot read " + path + ": not a regular file";
    case platform::FileReadResult::too_large: return "cannot read " + path + ": larger than any replay segment";
    default: return "cannot read " + path;
  }
}

}  // namespace

// Releases the loaded text, which can be as large as 64 MiB, but leaves base, segment and opened
// in place. Messages still use them, and read_line() on the emptied text simply reports its end.
void ReplayReader::close() {
  text.clear();
  text.shrink_to_fit();
  text_at = 0;
  checkpoints.close();
}

// Starts at the segment the path names, whatever its number. Once its header is accepted,
// replay_input() consumes records up to the next input and verify_frame() the line after that
// input.
bool ReplayCapture::replay(const std::string& path, const ReplayCaptureSettings& settings, DiagnosticHooks hooks) {
  settings_ = settings;
  hooks_ = std::move(hooks);
  reader_ = std::make_unique<ReplayReader>();
  replaying_ = true;
  std::error_code ec;
  // Made absolute because later_segment_text() lists base.parent_path(), which is empty for a bare
  // file name. If the conversion fails, the path is used as given.
  const fs::path absolute = fs::absolute(path, ec);
  const std::string full = ec ? path : absolute.string();
  uint32_t n = 0;
  if (!parse_replay_segment_path(full, &reader_->base, &n)) {
    fail_replay("replay path must name a <stem>-NNNNNN.replay segment");
    return false;
  }
  base_path_ = reader_->base;
  if (!open_replay_segment(n)) return false;
  diagnostics_message("replaying %s", full.c_str());
  return true;
}

// Loads the text of segment n, opens its .state file and consumes the four header lines, which
// leaves the cursor at the first record. When the segment does not exist it returns false without
// a message, and replay_input() takes that as the end of the recording; the other refusals are
// reported here.
bool ReplayCapture::open_replay_segment(uint32_t n) {
  ReplayReader& r = *reader_;
  const std::string path = replay_segment_path(r.base, n);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  r.close();
  // Bounded regular files: a FIFO, a device or a link to one is refused, never waited on.
  const platform::FileReadResult text = platform::read_regular_file(path, r.text, kReplayMaxSegmentText);
  const platform::FileReadResult checkpoints = r.checkpoints.open(path + ".state");
  if (text == platform::FileReadResult::cannot_open || checkpoints == platform::FileReadResult::cannot_open) {
    unreadable("cannot open " + path + " and its .state checkpoint file");
    return false;
  }
  for (const std::string& why : {unreadable_text(text, path), unreadable_text(checkpoints, path + ".state")}) {
    if (!why.empty()) {
      unreadable(why);
      return false;
    }
  }
  r.segment = n;
  std::string lines[4];
  bool ok = true;
  for (std::string& line : lines) ok = ok && read_line(line);
  if (!ok || lines[0] != kReplayFormatTag || lines[1].rfind("BUILD ", 0) != 0 || lines[2].rfind("ROM ", 0) != 0 ||
      lines[3].rfind("SEGMENT ", 0) != 0) {
    unreadable("invalid or truncated replay header in " + path);
    return false;
  }
  const std::string named = std::to_string(n);
  // The space after the number is compared too, so a file named as segment 1 does not accept
  // "SEGMENT 12 ". This catches a renamed or copied segment, whose inputs would otherwise be
  // replayed out of order.
  if (lines[3].compare(8, named.size() + 1, named + " ") != 0) {
    finish_incomplete(path + " holds " + lines[3].substr(0, lines[3].find(' ', 8)) +
                      ", not the segment its name gives");
    return false;
  }
  const std::string recorded_rom = lines[2].substr(4);
  // Another ROM stops the replay, while an empty settings_.rom skips this check. A different
  // build, below, only warns and leaves the decision to the fingerprints.
  if (!settings_.rom.empty() && recorded_rom != settings_.rom) {
    unreadable("recorded ROM " + recorded_rom + " differs from the loaded ROM " + settings_.rom);
    return false;
  }
  const std::string build = settings_.build_id + " " + settings_.build_fingerprint;
  if (lines[1].compare(6, build.size(), build) != 0) {
    diagnostics_message("WARNING: recorded %s; replaying with BUILD %s %s. A divergence may be a build difference.",
                        lines[1].c_str(), settings_.build_id.c_str(), settings_.build_fingerprint.c_str());
  }
  // close() does not reset this, so damage in a later segment is still judged by unreadable() as
  // coming after an accepted start.
  r.opened = true;
  return true;
}

// Cuts the next line from the loaded text, moves text_at past it and strips its line end; the last
// line needs no newline. False means the end of the text or an empty line. Trailing empty lines
// count as the end, but if records come after one, *blank is set so that the caller reports damage
// instead of moving on to the next segment.
bool ReplayCapture::read_line(std::string& line, bool* blank) {
  line.clear();
  if (blank != nullptr) *blank = false;
  if (!reader_) return false;
  ReplayReader& r = *reader_;
  if (r.text_at >= r.text.size()) return false;
  const uint8_t* start = r.text.data() + r.text_at;
  const size_t left = r.text.size() - r.text_at;
  const void* newline = std::memchr(start, '\n', left);
  const size_t length =
      newline != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - start) + 1 : left;
  line.assign(reinterpret_cast<const char*>(start), length);
  r.text_at += length;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) return true;
  // An empty line ends the text; records after it would go unread.
  if (blank != nullptr) *blank = !rest_is_blank();
  return false;
}

bool ReplayCapture::rest_is_blank() const {
  const ReplayReader& r = *reader_;
  for (size_t i = r.text_at; i < r.text.size(); ++i) {
    if (r.text[i] != '\n' && r.text[i] != '\r') return false;
  }
  return true;
}

// The first failure wins and later ones are dropped. The flag makes replay_input() and
// verify_frame() return at once. The reader is closed but not destroyed, because callers up the
// stack still hold a reference to it.
void ReplayCapture::fail_replay(const std::string& message) {
  if (replay_failed_) return;
  replay_failed_ = true;
  awaiting_fingerprint_ = false;
  diagnostics_message("replay FAILED at frame %llu: %s", static_cast<unsigned long long>(frame()), message.c_str());
  std::fflush(stderr);
  if (reader_) reader_->close();
}

// Ends a run that found no divergence but could not check the whole recording: it counts as
// finished and incomplete, not as failed. A verdict already given is kept.
void ReplayCapture::finish_incomplete(const std::string& message) {
  if (replay_failed_ || replay_finished_) return;
  replay_finished_ = true;
  replay_incomplete_ = true;
  awaiting_fingerprint_ = false;
  diagnostics_message("replay INCOMPLETE after %llu matched frames: %s; the recording was not verified whole",
                      static_cast<unsigned long long>(matched_frames_), message.c_str());
  std::fflush(stderr);
  if (reader_) reader_->close();
}

// Picks the verdict for a recording that cannot be used. Before a header has been accepted nothing
// was replayed, so the replay fails; after that the frames matched so far still stand, and the run
// is only incomplete.
void ReplayCapture::unreadable(const std::string& message) {
  if (reader_ && reader_->opened) {
    finish_incomplete(message);
  } else {
    fail_replay(message);
  }
}

std::string ReplayCapture::empty_line_text() const {
  return "segment " + std::to_string(reader_->segment) + " has an empty line before its last record";
}

// Keeps the lowest number above n with the same stem, since a directory lists its entries in no
// fixed order. Zero can mean "none" because a number above n is at least 1. With n = 3 and
// segments 5 and 7 present, the text says that segment 4 is missing and segment 5 was not read. A
// folder that cannot be opened gives an empty text, as if nothing followed.
std::string ReplayCapture::later_segment_text(uint32_t n) const {
  const fs::path base(reader_->base);
  const std::string stem = base.filename().string();
  std::error_code ec;
  uint32_t later = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(base.parent_path(), ec)) {
    std::string entry_base;
    uint32_t number = 0;
    const std::string name = entry.path().filename().string();
    if (parse_replay_segment_path(name, &entry_base, &number) && entry_base == stem && number > n &&
        (later == 0 || number < later)) {
      later = number;
    }
  }
  if (later == 0) return {};
  if (later == n + 1) return "segment " + std::to_string(later) + " was not read";
  return "segment " + std::to_string(n + 1) + " is missing and segment " + std::to_string(later) + " was not read";
}

// Decides what an 'E' record is worth. text_at is already past it, so rest_is_blank() looks at
// what follows. Left-over records, a later segment or zero matched frames make the run incomplete;
// without them the replay counts as matched.
void ReplayCapture::print_matched_end() {
  const uint32_t segment = reader_->segment;
  std::string unread = rest_is_blank() ? std::string() : "records follow its end record";
  if (const std::string later = later_segment_text(segment); !later.empty()) {
    unread += (unread.empty() ? "" : " and ") + later;
  }
  if (!unread.empty()) {
    finish_incomplete("the session ended in segment " + std::to_string(segment) + ", yet " + unread);
    return;
  }
  if (matched_frames_ == 0) {
    finish_incomplete("no recorded frame has a fingerprint to compare");
    return;
  }
  replay_finished_ = true;
  reader_->close();
  diagnostics_message("replay MATCHED: all %llu recorded frames reproduced bit-identically; the session ended normally",
                      static_cast<unsigned long long>(matched_frames_));
}

// Reached when the text is used up between frames and the next segment does not exist, so the
// verdict is incomplete. A recording that stops between an input and its fingerprint is handled in
// verify_frame() instead, as a failure.
void ReplayCapture::end_of_recording() {
  const uint32_t segment = reader_->segment;
  const std::string later = later_segment_text(segment);
  finish_incomplete(!later.empty() ? later
                                   : "segment " + std::to_string(segment) +
                                         " ends without the end record (the recording was cut short)");
}

// Consumes records until an input record, which ends the call. Checkpoint, timing and native-set
// records on the way are only stored in the reader and take effect in handle_input_record(). At
// the end of a segment the loop opens the next one and carries on.
void ReplayCapture::replay_input(char call_site) {
  if (replay_finished_ || replay_failed_) return;
  ReplayReader& r = *reader_;
  std::string line;
  bool blank = false;
  for (;;) {
    if (!read_line(line, &blank)) {
      if (blank) {
        unreadable(empty_line_text());
        return;
      }
      if (open_replay_segment(r.segment + 1)) continue;
      if (!replay_failed_ && !replay_finished_) end_of_recording();
      return;
    }
    switch (line[0]) {
      case 'G':
        r.gap = true;
        continue;
      case 'E':
        print_matched_end();
        return;
      case 'S':
        if (!read_checkpoint_record(line)) return;
        // A timing record belongs to the checkpoint before it, so the text of an older checkpoint
        // must not be restored with this one.
        r.timing_text.clear();
        continue;
      case 'T':
        r.timing_text = from_third(line);
        continue;
      case 'N':
        r.native_text = from_third(line);
        r.native_full_seen = true;
        continue;
      case 'O':
        // Additions pile up: N with "a" and then O with "b" give "a b". Without an N the text
        // keeps its leading space, ready to be appended to what native_set_text_b() returns.
        r.native_text += " " + from_third(line);
        r.native_delta_seen = true;
        continue;
      case 'I':
        handle_input_record(line, call_site);
        return;
      default:
        unreadable("unexpected record: " + line);
        return;
    }
  }
}

void ReplayCapture::handle_input_record(const std::string& line, char call_site) {
  ReplayReader& r = *reader_;
  uint64_t recorded = 0;
  DiagnosticFrameInput input;
  char site = 0;
  if (!parse_input_record(line, recorded, input, site)) {
    unreadable("invalid input record: " + line);
    return;
  }
  // With no checkpoint in between, the machine must ask for input at the same place as in the
  // recording. Another place is already a divergence, found before any fingerprint is compared.
  if (!r.checkpoint_pending && site != call_site) {
    fail_replay("FIRST DIVERGENCE: frame " + std::to_string(recorded) + " reached at the " +
                call_site_name(call_site) + " but recorded at the " + call_site_name(site));
    return;
  }
  hooks_.apply_input(input);
  const bool expected_checkpoint = r.expect_checkpoint;
  if (r.checkpoint_pending) {
    r.checkpoint_pending = false;
    r.expect_checkpoint = false;
    // A 'C' checkpoint without a gap has passed its hash check but is not loaded: the machine runs
    // on with the state it reached by itself, and the fingerprints keep testing that state. Kind
    // 'R' or a gap breaks this continuity, so the recorded state is loaded.
    if (r.checkpoint_kind == 'R' || r.gap) {
      std::string error;
      if (!hooks_.load_machine(r.checkpoint_bytes, error)) {
        unreadable("checkpoint does not load in this build: " + error);
        return;
      }
      if (!r.timing_text.empty() && !hooks_.restore_timing(r.timing_text)) {
        unreadable("invalid scheduling record for the checkpoint");
        return;
      }
      // The same input is applied a second time because load_machine() has just replaced the state
      // the first call worked on.
      hooks_.apply_input(input);
      hooks_.request_resync();
      diagnostics_message("replay %s checkpoint (segment %u, frame %llu)",
                          r.checkpoint_kind == 'R' && !expected_checkpoint ? "restored recorded" : "synchronized to",
                          r.segment, static_cast<unsigned long long>(frame()));
    }
    r.last_checkpoint_segment = r.segment;
    r.last_checkpoint_frame = frame();
    r.gap = false;
  } else if (expected_checkpoint) {
    unreadable("segment " + std::to_string(r.segment) + " does not begin with a machine checkpoint");
    return;
  }
  // A full list stands alone, while additions without one extend the present set. A set that
  // cannot be restored gives a warning and the replay goes on.
  if ((r.native_full_seen || r.native_delta_seen) && hooks_.restore_native_set) {
    const std::string expected =
        r.native_full_seen ? r.native_text
                           : (hooks_.native_set_text_b ? hooks_.native_set_text_b() : std::string()) + r.native_text;
    std::string error;
    if (!hooks_.restore_native_set(expected, error)) {
      diagnostics_message("WARNING: %s; native-code coverage differs from the recording", error.c_str());
    }
  }
  r.native_text.clear();
  r.native_full_seen = false;
  r.native_delta_seen = false;
  // Compared after the checkpoint step, since a load can move the machine to another frame.
  // Equality is what arms verify_frame().
  if (recorded == frame()) {
    awaiting_fingerprint_ = true;
  } else {
    fail_replay("FIRST DIVERGENCE: recorded input for frame " + std::to_string(recorded) +
                " but the machine reached frame " + std::to_string(frame()));
  }
}

bool ReplayCapture::read_checkpoint_record(const std::string& line) {
  ReplayReader& r = *reader_;
  unsigned long long offset = 0, length = 0, hash = 0;
  char kind = 0;
  // The length is bounded before the resize, so a damaged record cannot ask for more than 64 MiB.
  // checkpoint_pending is set after the hash check, so handle_input_record() is not handed bytes
  // that failed it.
  if (std::sscanf(line.c_str(), "S %llu %llu %llx %c", &offset, &length, &hash, &kind) != 4 ||
      (kind != 'C' && kind != 'R') || length < 1 || length > kReplayMaxCheckpointRead) {
    unreadable("invalid checkpoint record: " + line);
    return false;
  }
  r.checkpoint_bytes.resize(length);
  const bool complete = offset <= static_cast<unsigned long long>(INT64_MAX) &&
                        r.checkpoints.read_at(offset, r.checkpoint_bytes.data(), length);
  if (complete && stream_hash64(r.checkpoint_bytes.data(), length) == hash) {
    r.checkpoint_pending = true;
    r.checkpoint_kind = kind;
    return true;
  }
  unreadable("missing or damaged machine checkpoint in segment " + std::to_string(r.segment));
  return false;
}

// Checks the frame run with the last accepted input against the line that follows that input. The
// flag is cleared first, so each input is checked at most once, and a call with no input waiting
// does nothing.
void ReplayCapture::verify_frame() {
  if (!awaiting_fingerprint_ || replay_failed_ || replay_finished_) return;
  awaiting_fingerprint_ = false;
  ReplayReader& r = *reader_;
  std::string line;
  bool blank = false;
  if (!read_line(line, &blank)) {
    std::error_code ec;
    if (blank) {
      unreadable(empty_line_text());
    } else if (fs::exists(replay_segment_path(r.base, r.segment + 1), ec)) {
      // The segment stops after an input but the next one exists, so this frame stays unchecked.
      // The gap makes handle_input_record() load the next checkpoint even when its kind is 'C'.
      r.gap = true;
    } else if (const std::string later = later_segment_text(r.segment); !later.empty()) {
      finish_incomplete(later);
    } else {
      fail_replay(
          "INCOMPLETE: the final recorded input has no fingerprint, so the recorded frame never completed (hang, "
          "crash or kill). The replay executed that input; this frame is where to look");
    }
    return;
  }
  switch (line[0]) {
    // Stands in place of a fingerprint: the frame passes unchecked and is not added to
    // matched_frames_.
    case 'X':
      return;
    case 'G':
      r.gap = true;
      return;
    case 'E':
      print_matched_end();
      return;
    default:
      break;
  }
  unsigned long long recorded = 0;
  if (std::sscanf(line.c_str(), "H %llu", &recorded) != 1) {
    unreadable("invalid fingerprint record: " + line);
    return;
  }
  std::vector<uint64_t> hashes;
  const char* p = line.c_str() + 1;
  while (*p == ' ') ++p;
  while (*p != '\0' && *p != ' ') ++p;  // the frame
  while (*p == ' ') {
    char* end = nullptr;
    // p stands on the space before a hash. "H 120 0a 0b" skips the frame 120 and yields 10 and 11;
    // text that is not hexadecimal ends the list.
    const unsigned long long h = std::strtoull(p + 1, &end, 16);
    if (end == p + 1) break;
    hashes.push_back(h);
    p = end;
  }
  hooks_.memory_regions(regions_);
  hooks_.save_memory(save_buffer_);
  // Hashes are matched by position, so memory_regions() must give the regions in recorded order,
  // with this one last. It points into save_buffer_, which must not change until the loop below is
  // done.
  regions_.push_back(DiagnosticRegion{"save", save_buffer_.data(), save_buffer_.size(), false});
  if (hashes.size() != regions_.size()) {
    unreadable("fingerprint layout differs from this build (" + std::to_string(hashes.size()) +
                " recorded regions, " + std::to_string(regions_.size()) + " here)");
    return;
  }
  bool ok = frame() == recorded;
  std::string report, bookkeeping;
  // Runs through all regions even after a difference, so the report names each one. A
  // host_bookkeeping region that differs is noted but leaves ok alone; a wrong frame number fails
  // the frame even if all hashes match.
  for (size_t i = 0; i < regions_.size(); ++i) {
    const DiagnosticRegion& region = regions_[i];
    const bool same = stream_hash64(region.data, region.size) == hashes[i];
    report += std::string(" ") + region.name + (same ? "=match" : "=DIFFERS");
    if (region.host_bookkeeping) {
      if (!same) bookkeeping += (bookkeeping.empty() ? "" : ",") + std::string(region.name);
    } else {
      ok = ok && same;
    }
  }
  if (ok) {
    ++matched_frames_;
    // The counter moves only on matched frames whose bookkeeping differs, and the first three of
    // them print a note.
    if (!bookkeeping.empty() && ++bookkeeping_notes_ <= 3) {
      diagnostics_message("note: frame %llu matches; host bookkeeping differs (%s), as expected after a resync",
                          recorded, bookkeeping.c_str());
    }
    return;
  }
  diagnostics_message(
      "FIRST DIVERGENCE after recorded frame %llu (machine frame %llu, %llu frames matched; last checkpoint segment %u "
      "frame %llu):%s",
      recorded, static_cast<unsigned long long>(frame()), static_cast<unsigned long long>(matched_frames_),
      r.last_checkpoint_segment, static_cast<unsigned long long>(r.last_checkpoint_frame), report.c_str());
  // Best effort: if the state cannot be saved or written, the divergence still ends in the failure
  // below. Mode 0600 limits the file to its owner.
  std::vector<uint8_t> bytes;
  std::string error;
  // Replaced, never written through: a link in the working folder is not followed.
  if (hooks_.save_machine(bytes, error) &&
      platform::replace_with_new_file("replay-divergence.state", bytes.data(), bytes.size(), 0600)) {
    diagnostics_message("saved the divergent machine to replay-divergence.state");
  }
  fail_replay("checkpoint mismatch");
}

}  // namespace tessel
