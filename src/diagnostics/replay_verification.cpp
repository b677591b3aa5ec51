// The replay side of ReplayCapture: reads a recording, feeds its inputs and
// checkpoints to the session and compares every fingerprint.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "diagnostics/replay_capture.h"
#include "diagnostics/replay_format.h"
#include "diagnostics/replay_messages.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

const char* call_site_name(char site) { return site == 'h' ? "present hook" : "runner loop"; }

std::string from_third(const std::string& line) { return line.size() >= 3 ? line.substr(2) : std::string(); }

}  // namespace

void ReplayReader::close() {
  if (text != nullptr) std::fclose(text);
  if (checkpoints != nullptr) std::fclose(checkpoints);
  text = nullptr;
  checkpoints = nullptr;
}

bool ReplayCapture::replay(const std::string& path, const ReplayCaptureSettings& settings, DiagnosticHooks hooks) {
  settings_ = settings;
  hooks_ = std::move(hooks);
  reader_ = std::make_unique<ReplayReader>();
  replaying_ = true;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const std::string full = ec ? path : absolute.string();
  static const std::regex kSegment("^(.*)-([0-9]{6})\\.replay$");
  std::smatch match;
  if (!std::regex_match(full, match, kSegment)) {
    fail_replay("replay path must name a <stem>-NNNNNN.replay segment");
    return false;
  }
  reader_->base = match[1].str();
  base_path_ = reader_->base;
  const uint32_t n = static_cast<uint32_t>(std::strtoul(match[2].str().c_str(), nullptr, 10));
  if (!open_replay_segment(n)) return false;
  diagnostics_message("replaying %s", full.c_str());
  return true;
}

bool ReplayCapture::open_replay_segment(uint32_t n) {
  ReplayReader& r = *reader_;
  const std::string path = replay_segment_path(r.base, n);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  r.close();
  r.text = std::fopen(path.c_str(), "rb");
  r.checkpoints = std::fopen((path + ".state").c_str(), "rb");
  if (r.text == nullptr || r.checkpoints == nullptr) {
    fail_replay("cannot open " + path + " and its .state checkpoint file");
    return false;
  }
  r.segment = n;
  std::string lines[4];
  bool ok = true;
  for (std::string& line : lines) ok = ok && read_line(line);
  if (!ok || lines[0] != kReplayFormatTag || lines[1].rfind("BUILD ", 0) != 0 || lines[2].rfind("ROM ", 0) != 0 ||
      lines[3].rfind("SEGMENT ", 0) != 0) {
    fail_replay("invalid or truncated replay header in " + path);
    return false;
  }
  const std::string recorded_rom = lines[2].substr(4);
  if (!settings_.rom.empty() && recorded_rom != settings_.rom) {
    fail_replay("recorded ROM " + recorded_rom + " differs from the loaded ROM " + settings_.rom);
    return false;
  }
  const std::string build = settings_.build_id + " " + settings_.build_fingerprint;
  if (lines[1].compare(6, build.size(), build) != 0) {
    diagnostics_message("WARNING: recorded %s; replaying with BUILD %s %s. A divergence may be a build difference.",
                        lines[1].c_str(), settings_.build_id.c_str(), settings_.build_fingerprint.c_str());
  }
  return true;
}

bool ReplayCapture::read_line(std::string& line) {
  line.clear();
  std::FILE* f = reader_ ? reader_->text : nullptr;
  if (f == nullptr) return false;
  char piece[512];
  while (std::fgets(piece, sizeof piece, f) != nullptr) {
    line += piece;  // a NUL byte ends the piece early
    if (!line.empty() && line.back() == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return !line.empty();
}

void ReplayCapture::fail_replay(const std::string& message) {
  if (replay_failed_) return;
  replay_failed_ = true;
  awaiting_fingerprint_ = false;
  diagnostics_message("replay FAILED at frame %llu: %s", static_cast<unsigned long long>(frame()), message.c_str());
  std::fflush(stderr);
  if (reader_) reader_->close();
}

void ReplayCapture::print_matched_end() {
  replay_finished_ = true;
  reader_->close();
  diagnostics_message("replay MATCHED: all %llu recorded frames reproduced bit-identically; the session ended normally",
                      static_cast<unsigned long long>(matched_frames_));
}

void ReplayCapture::replay_input(char call_site) {
  if (replay_finished_ || replay_failed_) return;
  ReplayReader& r = *reader_;
  std::string line;
  for (;;) {
    if (!read_line(line)) {
      if (r.text != nullptr && std::ferror(r.text)) {
        fail_replay("replay read failed");
        return;
      }
      if (open_replay_segment(r.segment + 1)) continue;
      if (!replay_failed_) {
        replay_finished_ = true;
        r.close();
        diagnostics_message("replay MATCHED: all %llu recorded frames reproduced bit-identically (last segment %u)",
                            static_cast<unsigned long long>(matched_frames_), r.segment);
      }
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
        r.native_text += " " + from_third(line);
        r.native_delta_seen = true;
        continue;
      case 'I':
        handle_input_record(line, call_site);
        return;
      default:
        fail_replay("unexpected record: " + line);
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
    fail_replay("invalid input record: " + line);
    return;
  }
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
    if (r.checkpoint_kind == 'R' || r.gap) {
      std::string error;
      if (!hooks_.load_machine(r.checkpoint_bytes, error)) {
        fail_replay("checkpoint does not load in this build: " + error);
        return;
      }
      if (!r.timing_text.empty() && !hooks_.restore_timing(r.timing_text)) {
        fail_replay("invalid scheduling record for the checkpoint");
        return;
      }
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
    fail_replay("segment " + std::to_string(r.segment) + " does not begin with a machine checkpoint");
    return;
  }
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
  if (std::sscanf(line.c_str(), "S %llu %llu %llx %c", &offset, &length, &hash, &kind) != 4 ||
      (kind != 'C' && kind != 'R') || length < 1 || length > kReplayMaxCheckpointRead) {
    fail_replay("invalid checkpoint record: " + line);
    return false;
  }
  r.checkpoint_bytes.resize(length);
  bool complete = r.checkpoints != nullptr && offset <= static_cast<unsigned long long>(INT64_MAX) &&
                  ::fseeko(r.checkpoints, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                  std::fread(r.checkpoint_bytes.data(), 1, length, r.checkpoints) == length;
  if (complete && stream_hash64(r.checkpoint_bytes.data(), length) == hash) {
    r.checkpoint_pending = true;
    r.checkpoint_kind = kind;
    return true;
  }
  fail_replay("missing or damaged machine checkpoint in segment " + std::to_string(r.segment));
  return false;
}

void ReplayCapture::verify_frame() {
  if (!awaiting_fingerprint_ || replay_failed_ || replay_finished_) return;
  awaiting_fingerprint_ = false;
  ReplayReader& r = *reader_;
  std::string line;
  if (!read_line(line)) {
    std::error_code ec;
    if (fs::exists(replay_segment_path(r.base, r.segment + 1), ec)) {
      r.gap = true;
    } else {
      fail_replay(
          "INCOMPLETE: the final recorded input has no fingerprint, so the recorded frame never completed (hang, "
          "crash or kill). The replay executed that input; this frame is where to look");
    }
    return;
  }
  switch (line[0]) {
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
    fail_replay("invalid fingerprint record: " + line);
    return;
  }
  std::vector<uint64_t> hashes;
  const char* p = line.c_str() + 1;
  while (*p == ' ') ++p;
  while (*p != '\0' && *p != ' ') ++p;  // the frame
  while (*p == ' ') {
    char* end = nullptr;
    const unsigned long long h = std::strtoull(p + 1, &end, 16);
    if (end == p + 1) break;
    hashes.push_back(h);
    p = end;
  }
  hooks_.memory_regions(regions_);
  hooks_.save_memory(save_buffer_);
  regions_.push_back(DiagnosticRegion{"save", save_buffer_.data(), save_buffer_.size(), false});
  if (hashes.size() != regions_.size()) {
    fail_replay("fingerprint layout differs from this build (" + std::to_string(hashes.size()) +
                " recorded regions, " + std::to_string(regions_.size()) + " here)");
    return;
  }
  bool ok = frame() == recorded;
  std::string report, bookkeeping;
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
  std::vector<uint8_t> bytes;
  std::string error;
  if (hooks_.save_machine(bytes, error)) {
    bool written = false;
    if (std::FILE* f = std::fopen("replay-divergence.state", "wb")) {
      written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      written = std::fclose(f) == 0 && written;
    }
    if (written) diagnostics_message("saved the divergent machine to replay-divergence.state");
  }
  fail_replay("checkpoint mismatch");
}

}  // namespace tessel
