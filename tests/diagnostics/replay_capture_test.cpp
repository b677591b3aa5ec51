// Replay capture and verification over a small fake machine: segments,
// checkpoints, restores, budgets, gaps, failures, and the verdicts of a
// replay of what was recorded.
#include "diagnostics/replay_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/fake_replay_machine.h"
#include "diagnostics/replay_format.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::FakeMachine;
using test::keys_for;
using test::read_file;
using test::read_lines;
using test::ScratchDir;
using test::write_file;


// Runs a fake machine through a real capture, then checks the files left on disk and the text
// printed to stderr. record() writes a session and returns its base path; replay() feeds a segment
// to a fresh machine and returns the outcome. Most tests record once, edit or replace segment
// files, and replay the result. Both helpers call step, end_frame and record_input in that order,
// so the input recorded after frame N drives frame N + 1. A recording starts with an input for
// frame 1, and its first fingerprint is for frame 2.
struct Recording {
  std::string err;
  std::string base;
};

// The expected header lines in the tests are built from these fixed values. The "rec" folder is
// not created here, so starting a capture has to make it.
ReplayCaptureSettings settings_in(const ScratchDir& dir) {
  ReplayCaptureSettings s;
  s.dir = dir.file("rec");
  s.name = "fake";
  s.rom = "romsha";
  s.build_id = "0123456789ab";
  s.build_fingerprint = "00112233445566778899";
  s.title = "Fake Title";
  return s;
}

// Records `frames` frames, or until segment `until_segment` is open; `each`
// runs after the step and before end_frame.
template <typename Each>
Recording record(FakeMachine& m, const ReplayCaptureSettings& settings, uint64_t frames, Each&& each,
                 uint32_t until_segment = 0) {
  Recording run;
  // googletest allows one stderr capture at a time, so a caller must not have its own capture open
  // around this helper.
  testing::internal::CaptureStderr();
  {
    // The inner scope destroys the capture before the captured text is collected, so whatever it
    // prints on its way out is included in err.
    ReplayCapture capture;
    EXPECT_TRUE(capture.start(settings, m.hooks()));
    // With until_segment at 0 only the frame count limits the loop. Otherwise the loop ends as
    // soon as that segment is open, and frames is just an upper bound.
    for (uint64_t i = 0; i < frames && (until_segment == 0 || capture.segment_number() < until_segment); ++i) {
      m.step();
      each(m, capture);
      capture.end_frame();
      // The keys change after end_frame and before record_input, so the recorded input holds what
      // the next step will use. Setting them earlier would put them into a checkpoint taken in
      // end_frame.
      m.keys = keys_for(m.frame);
      capture.record_input('h');
    }
    // Read while the capture is alive, because the tests need the path after it is gone.
    run.base = capture.base_path();
    capture.stop();
  }
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

// Overload for sessions that need nothing done between the step and the end of the frame.
Recording record(FakeMachine& m, const ReplayCaptureSettings& settings, uint64_t frames) {
  return record(m, settings, frames, [](FakeMachine&, ReplayCapture&) {});
}

// What a replay reported, copied out before the capture is destroyed. finished and incomplete can
// both be true: the replay ended in order but did not check the whole recording. failed is kept
// apart for a divergence.
struct Verdict {
  bool started = false;
  bool finished = false;
  bool failed = false;
  bool incomplete = false;
  uint64_t matched = 0;
  std::string err;
};

// Replays on a fresh machine until the capture says it is over.
Verdict replay(const std::string& path, ReplayCaptureSettings settings, char site = 'h',
               std::function<void(FakeMachine&)> tamper = {}, size_t ram_size = 4096) {
  Verdict v;
  FakeMachine m;
  // A checkpoint loads only into a machine with enough matching RAM, so a recording made with
  // another RAM size needs that size here too.
  m.ram.resize(ram_size);
  m.ram[0] = 0x77;  // starts unlike the recording: only a checkpoint can make it match
  testing::internal::CaptureStderr();
  {
    ReplayCapture capture;
    v.started = capture.replay(path, settings, m.hooks());
    // The frame limit keeps a replay that never reports an end from hanging the test. When
    // replay() refuses the file, started is false and no frame runs.
    for (int i = 0; v.started && i < 100000 && !capture.replay_finished() && !capture.replay_failed(); ++i) {
      m.step();
      // Tampering happens after the step and before end_frame, so the changed state is what gets
      // compared for this frame.
      if (tamper) tamper(m);
      capture.end_frame();
      // The site letter is part of each recorded input. Passing another one than the recording
      // used makes the replay fail, which one test relies on.
      capture.record_input(site);
    }
    // The results are read before stop(), so they describe the replay itself and not the shutdown.
    v.finished = capture.replay_finished();
    v.failed = capture.replay_failed();
    v.incomplete = capture.replay_incomplete();
    v.matched = capture.matched_frames();
    capture.stop();
  }
  v.err = testing::internal::GetCapturedStderr();
  return v;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// TMPDIR names `folder` while this lives.
class TemporaryFolderSetting {
 public:
  explicit TemporaryFolderSetting(const fs::path& folder) {
    // The pointer belongs to the environment and may become invalid once setenv runs, so the value
    // is copied into saved_ first.
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    saved_ = had_ ? old : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  // Puts back the earlier value, or removes the variable if there was none. Later tests in the
  // same process then see the environment they started with.
  ~TemporaryFolderSetting() {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Tells an unset variable from one set to an empty string, which saved_ alone cannot do.
  bool had_ = false;
  std::string saved_;
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// With 1250 frames the fingerprints run from frame 2 to frame 1250, which is 1249 in total.
// Segment 1 holds frames 2 to 601, segment 2 holds 602 to 1201, and segment 3 the remaining 49.
TEST(ReplayCapture, RecordsSegmentsOfSixHundredFramesWithHeaderCheckpointAndBanner) {
  ScratchDir dir;
  FakeMachine m;
  ReplayCaptureSettings settings = settings_in(dir);
  settings.build_fingerprint.clear();  // an unreadable executable
  // The second source file does not exist. It must be skipped without stopping the recording, and
  // no .mods.toml may appear beside a segment.
  settings.copy_files = {{dir.file("config.ini"), ".config.ini"}, {dir.file("absent"), ".mods.toml"}};
  settings.write_files = {{"--frames\n1250\n", ".args.txt"}};
  write_file(dir.file("config.ini"), "[Diagnostics]\nreplay_capture=1\n");
  const Recording run = record(m, settings, 1250);
  // The banner must appear exactly once although three segments are opened.
  EXPECT_EQ(count_of(run.err, "[tessel:diagnostics] recording " + run.base + "-000001.replay (background writer; up "
                              "to one hour, 256 MiB checkpoint budget; attach every file of this session; "
                              "TESSEL_DIAGNOSTICS=0 opts out)\n"),
            1u)
      << run.err;
  EXPECT_TRUE(contains(run.err, "replay saved: " + run.base + "-*.replay (segments 1..3, gaps=0)")) << run.err;
  EXPECT_TRUE(fs::path(run.base).is_absolute());
  EXPECT_EQ(fs::path(run.base).parent_path(), fs::path(dir.file("rec")));
  // The numbers must stop at 3, since nothing but a full segment opened a new one here.
  EXPECT_FALSE(fs::exists(replay_segment_path(run.base, 4)));
  size_t fingerprints = 0;
  for (uint32_t n = 1; n <= 3; ++n) {
    const std::string seg = replay_segment_path(run.base, n);
    const std::vector<std::string> lines = read_lines(seg);
    ASSERT_GE(lines.size(), 8u) << seg;
    EXPECT_EQ(lines[0], "TESSEL-REPLAY 1");
    // The cleared fingerprint is written as "unknown", so the field keeps its place in the line.
    EXPECT_EQ(lines[1], "BUILD 0123456789ab unknown Fake Title");
    EXPECT_EQ(lines[2], "ROM romsha");
    EXPECT_EQ(lines[3].rfind("SEGMENT " + std::to_string(n) + " ", 0), 0u) << lines[3];
    // Each segment has its own .state file, so the first checkpoint of every segment starts at
    // offset 0.
    EXPECT_EQ(lines[4].rfind("S 0 ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[4].back(), 'C');
    EXPECT_EQ(lines[5].rfind("T ", 0), 0u);
    EXPECT_EQ(lines[6], "N ");
    EXPECT_EQ(lines[7].rfind("I ", 0), 0u);
    size_t in_segment = 0;
    for (const std::string& l : lines) in_segment += l[0] == 'H';
    // The last segment has 49 because its opening checkpoint belongs to frame 1201 and the session
    // ends at 1250.
    EXPECT_EQ(in_segment, n < 3 ? 600u : 49u) << seg;
    fingerprints += in_segment;
    // The companion files are repeated beside every segment, so a later segment can still be used
    // when the first ones have been deleted.
    EXPECT_EQ(read_file(seg + ".config.ini"), "[Diagnostics]\nreplay_capture=1\n");
    EXPECT_FALSE(fs::exists(seg + ".mods.toml"));
    EXPECT_EQ(read_file(seg + ".args.txt"), "--frames\n1250\n");
  }
  EXPECT_EQ(fingerprints, 1249u);
  const std::vector<std::string> last = read_lines(replay_segment_path(run.base, 3));
  EXPECT_EQ(last.back(), "E 1250");
  // keys_for(1250) clears bit 0, which gives 03fe. The fake hook fills in only the keys, so the
  // other fields are not from the machine; the final h is the site passed to record_input.
  EXPECT_EQ(last[last.size() - 2], "I 1250 " + std::string("03fe") + " 0 -1 -9223372036854775808 240 160 0 0 0 0 h");
  // The first fingerprint of a segment carries the save; later ones repeat it until it changes.
  const std::vector<std::string> first = read_lines(replay_segment_path(run.base, 1));
  // Index 8 is the line right after the first input. It names frame 2 because the state of frame 1
  // is covered by the checkpoint itself.
  EXPECT_EQ(first[8].rfind("H 2 ", 0), 0u) << first[8];
}

// Each segment opens with a full checkpoint, so a replay can begin at any of them. The fresh
// machine starts with different RAM, so a match also shows that the checkpoint was really loaded.
TEST(ReplayCapture, AReplayOfTheRecordingMatchesFromAnySegment) {
  ScratchDir dir;
  FakeMachine m;
  const ReplayCaptureSettings settings = settings_in(dir);
  const Recording run = record(m, settings, 1250);
  const Verdict whole = replay(replay_segment_path(run.base, 1), settings);
  EXPECT_TRUE(whole.finished) << whole.err;
  EXPECT_FALSE(whole.failed);
  EXPECT_EQ(whole.matched, 1249u);
  EXPECT_TRUE(contains(whole.err, "replaying " + replay_segment_path(run.base, 1) + "\n")) << whole.err;
  EXPECT_TRUE(contains(whole.err, "replay synchronized to checkpoint (segment 1, frame 1)\n")) << whole.err;
  EXPECT_TRUE(contains(whole.err, "replay MATCHED: all 1249 recorded frames reproduced bit-identically; the session "
                                  "ended normally\n"))
      << whole.err;
  // The single occurrence is the synchronization at the start. Reloading the machine at segments 2
  // and 3 would add lines and could hide a divergence that had built up by then.
  EXPECT_EQ(count_of(whole.err, "checkpoint (segment"), 1u) << "C checkpoints at segment boundaries only noted";

  const Verdict from_two = replay(replay_segment_path(run.base, 2), settings);
  EXPECT_TRUE(from_two.finished) << from_two.err;
  EXPECT_TRUE(contains(from_two.err, "replay synchronized to checkpoint (segment 2, frame 601)")) << from_two.err;
  // Starting at frame 601 leaves frames 602 to 1250 to compare, which is 649.
  EXPECT_EQ(from_two.matched, 649u);
}

TEST(ReplayCapture, RestoresBecomeXLinesAndRCheckpointsThatOpenASegmentPastTheLimit) {
  ScratchDir dir;
  FakeMachine m;
  // A checkpoint is 5 MiB plus 4170 bytes, or 5,247,050 bytes. Three take 15,741,150, below the
  // 16,777,216 of 16 MiB, and a fourth would take 20,988,200.
  m.checkpoint_padding = 5 << 20;  // three checkpoints fit in min(budget, 16 MiB), four do not
  const ReplayCaptureSettings settings = settings_in(dir);
  const Recording run = record(m, settings, 40, [](FakeMachine& fm, ReplayCapture&) {
    // The machine loads its own current state, so its contents stay the same and only the restore
    // count moves. That count is what tells the capture a restore took place.
    if (fm.frame == 10 || fm.frame == 20 || fm.frame == 30) fm.load(fm.serialize());  // a load while the frame ran
  });
  const std::vector<std::string> one = read_lines(replay_segment_path(run.base, 1));
  std::string text;
  for (const std::string& l : one) text += l + "\n";
  EXPECT_TRUE(contains(text, "\nX 10\n")) << text;
  // The X line marks a frame during which a restore happened. It stands where a fingerprint would,
  // so these frames have none to compare.
  EXPECT_TRUE(contains(text, "\nX 20\n"));
  // Segment 1: C, R (after frame 10), R (after frame 20) = three checkpoints.
  EXPECT_EQ(count_of(text, " R\n"), 2u) << text;
  const std::vector<std::string> two = read_lines(replay_segment_path(run.base, 2));
  ASSERT_GE(two.size(), 5u);
  // The opening checkpoint and two restores fill segment 1. The restore at frame 30 is the fourth
  // checkpoint, so it starts the next segment instead.
  EXPECT_EQ(two[4].back(), 'R') << "the third restore opens segment 2 with its R checkpoint";
  EXPECT_EQ(two[4].rfind("S 0 ", 0), 0u);

  const Verdict v = replay(replay_segment_path(run.base, 1), settings);
  EXPECT_TRUE(v.finished) << v.err;
  // The replaying machine never calls load() itself. The capture has to apply the recorded R
  // checkpoints at the three frames, including the one that lies across the segment boundary.
  EXPECT_EQ(count_of(v.err, "replay restored recorded checkpoint"), 3u) << v.err;
}

// Calls end_frame twice for the same machine frame, as a host loop does when no picture was
// produced. The frame counter is the only sign that something new happened.
TEST(ReplayCapture, AFrameWithoutANewPictureWritesNothingAndSkipsTheNextInput) {
  ScratchDir dir;
  FakeMachine m;
  testing::internal::CaptureStderr();
  std::string base;
  {
    ReplayCapture capture;
    ASSERT_TRUE(capture.start(settings_in(dir), m.hooks()));
    // No frame has been recorded yet, so there is nothing the state could be unchanged from.
    EXPECT_FALSE(capture.state_unchanged());
    m.step();
    capture.end_frame();
    capture.record_input('h');
    EXPECT_TRUE(capture.state_unchanged());
    capture.end_frame();  // no new frame
    // The differing site letter makes this input recognizable. If it were written, an l line would
    // turn up among the records checked below.
    capture.record_input('l');
    m.step();
    EXPECT_FALSE(capture.state_unchanged());
    capture.end_frame();
    capture.record_input('h');
    // There is no explicit stop() in this test. Leaving the scope has to finish the file,
    // including its E record.
    base = capture.base_path();
  }
  testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = read_lines(replay_segment_path(base, 1));
  // Skips the four header lines and the S, T and N records, leaving the inputs, the fingerprint
  // and the end record.
  std::vector<std::string> records(lines.begin() + 7, lines.end());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].rfind("I 1 ", 0), 0u);
  EXPECT_EQ(records[1].rfind("H 2 ", 0), 0u);
  EXPECT_EQ(records[2].rfind("I 2 ", 0), 0u);
  EXPECT_EQ(records[2].back(), 'h');
  EXPECT_EQ(records[3], "E 2");
}

// Covers two separate limits. Large checkpoints with a small budget reach the byte limit first,
// and tiny checkpoints reach the limit on the number of segments.
TEST(ReplayCapture, OldSegmentsGoWhenTheCheckpointBudgetOrTheSegmentCountIsExceeded) {
  ScratchDir dir;
  {
    FakeMachine m;
    m.checkpoint_padding = 5 << 20;
    ReplayCaptureSettings settings = settings_in(dir);
    // One checkpoint of a little over 5 MiB fits in 8 MiB and two do not, so opening a segment
    // pushes out the one before it and just the newest is left.
    settings.checkpoint_budget = 8 << 20;
    settings.write_files = {{"args\n", ".args.txt"}};
    // A loaded machine may make the writer fall behind: the rule holds across gaps.
    const Recording run = record(m, settings, 100000, [](FakeMachine&, ReplayCapture&) {}, 4);
    EXPECT_TRUE(contains(run.err, "(segments 4..4, gaps=")) << run.err;
    for (uint32_t n = 1; n <= 3; ++n) {
      EXPECT_FALSE(fs::exists(replay_segment_path(run.base, n)));
      // The checkpoint and companion files must go with their segment. Left behind, they would
      // take up space the budget no longer counts.
      EXPECT_FALSE(fs::exists(replay_segment_path(run.base, n) + ".state"));
      EXPECT_FALSE(fs::exists(replay_segment_path(run.base, n) + ".args.txt"));
    }
    EXPECT_TRUE(fs::exists(replay_segment_path(run.base, 4) + ".state"));
  }
  {
    ReplayCaptureSettings settings = settings_in(dir);
    settings.copy_files = {{dir.file("companion"), ".game.toml"}};
    write_file(dir.file("companion"), "x");
    // Runs until segment 361 opens: a writer that falls behind on a loaded machine only adds gaps,
    // and the pause once a segment's worth of frames lets it catch up and the recording resume.
    FakeMachine m;
    // With 16 bytes of RAM a checkpoint is 8 + 2 + 16 + 64 = 90 bytes. Even 361 of them stay far
    // below the budget, so only the segment count can remove anything.
    m.ram.resize(16);
    const Recording run = record(
        m, settings, 20000000,
        [](FakeMachine& f, ReplayCapture&) {
          if (f.frame % 600 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        361);
    // Segments 2 to 361 are 360 segments, the number that is kept. Opening number 361 removes
    // number 1.
    EXPECT_TRUE(contains(run.err, "(segments 2..361, gaps=")) << run.err;
    EXPECT_FALSE(fs::exists(replay_segment_path(run.base, 1)));
    EXPECT_FALSE(fs::exists(replay_segment_path(run.base, 1) + ".state"));
    EXPECT_FALSE(fs::exists(replay_segment_path(run.base, 1) + ".game.toml"));
    EXPECT_TRUE(fs::exists(replay_segment_path(run.base, 2) + ".game.toml"));
    EXPECT_TRUE(fs::exists(replay_segment_path(run.base, 361)));
  }
}

// Slows the writer through an environment variable and makes checkpoints of about 1 MiB. The queue
// then fills while the machine keeps running, and frames are dropped instead of blocking it.
TEST(ReplayCapture, ASlowWriterMakesGapsAndTheRecordingResumesInANewSegment) {
  ScratchDir dir;
  FakeMachine m;
  m.ram.resize(1 << 20);
  ::setenv("TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US", "3000", 1);
  // Declared outside the scope because the counts are compared after the capture has been
  // destroyed and its messages collected.
  uint64_t gaps = 0;
  uint32_t segments = 0;
  testing::internal::CaptureStderr();
  std::string base;
  {
    ReplayCapture capture;
    ASSERT_TRUE(capture.start(settings_in(dir), m.hooks()));
    ::unsetenv("TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US");
    // Runs until a gap has occurred and a later segment is open, since a gap alone does not show
    // that recording resumed. The limit of 5000 frames ends the loop if the writer keeps up.
    for (int i = 0; i < 5000 && (capture.gaps() == 0 || capture.segment_number() < 2); ++i) {
      m.step();
      capture.end_frame();
      m.keys = keys_for(m.frame);
      capture.record_input('h');
      // Leaves the writer some time per frame. It still falls behind, but it can catch up enough
      // to resume.
      usleep(200);
    }
    // Adds frames after the resumption, so the new segment can hold more than its opening
    // checkpoint.
    for (int i = 0; i < 20; ++i) {
      m.step();
      capture.end_frame();
      capture.record_input('h');
    }
    gaps = capture.gaps();
    segments = capture.segment_number();
    base = capture.base_path();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GE(gaps, 1u) << err;
  ASSERT_GE(segments, 2u);
  EXPECT_TRUE(contains(err, "storage fell behind at frame ")) << err;
  EXPECT_TRUE(contains(err, "; replay resumes with a new checkpoint (gaps=1)")) << err;
  size_t messages = count_of(err, "storage fell behind");
  size_t powers = 0;
  // A message is printed for gap counts that are powers of two, which keeps a slow disk from
  // flooding the log. With 5 gaps the loop counts 1, 2 and 4, so three messages are expected.
  for (uint64_t p = 1; p <= gaps; p <<= 1) ++powers;
  EXPECT_EQ(messages, powers);
  const std::vector<std::string> first = read_lines(replay_segment_path(base, 1));
  // G ends a segment that was broken off by a gap, where a normal ending would have E.
  EXPECT_EQ(first.back(), "G");
  const std::vector<std::string> second = read_lines(replay_segment_path(base, 2));
  ASSERT_GE(second.size(), 5u);
  EXPECT_EQ(second[4].rfind("S 0 ", 0), 0u);
  EXPECT_EQ(second[4].back(), 'C');

  // The replay needs the same 1 MiB of RAM, or the checkpoint would be refused. It crosses the gap
  // by loading the checkpoint of segment 2, because the frames between cannot be reproduced.
  const Verdict v = replay(replay_segment_path(base, 1), settings_in(dir), 'h', {}, m.ram.size());
  EXPECT_TRUE(v.finished) << v.err;
  EXPECT_TRUE(contains(v.err, "replay synchronized to checkpoint (segment 2, frame ")) << v.err;
}

// In both cases start() succeeds and the failure comes with the first frames, when a checkpoint is
// needed. The game loop keeps calling the capture afterwards, and that must stay harmless and
// quiet.
TEST(ReplayCapture, CaptureFailuresStopRecordingWithTheirReasonAndNoSummary) {
  const struct {
    const char* what;
    bool refuse;
    size_t padding;
    const char* message;
  } cases[] = {
      {"unsaveable machine", true, 0,
       "replay capture stopped: cannot serialize machine checkpoint: boom\n"},
      {"checkpoint of 16 MiB", false, 16 << 20, "replay capture stopped: machine checkpoint exceeds the replay queue\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    FakeMachine m;
    m.refuse_save = c.refuse;
    // With padding of exactly 16 MiB the machine's own 4170 bytes put the checkpoint over the
    // limit.
    m.checkpoint_padding = c.padding;
    bool reset = false;
    testing::internal::CaptureStderr();
    {
      ReplayCapture capture;
      DiagnosticHooks hooks = m.hooks();
      // Replaces one hook to observe that a failed capture still resets the native set. The flag
      // is declared outside the scope, so it outlives the hook that refers to it.
      hooks.reset_native_set = [&reset] { reset = true; };
      ASSERT_TRUE(capture.start(settings_in(dir), hooks));
      // Several frames are run to check that the message is printed once and not again on each
      // frame.
      for (int i = 0; i < 5; ++i) {
        m.step();
        capture.end_frame();
        capture.record_input('h');
      }
      EXPECT_FALSE(capture.recording()) << c.what;
      capture.stop();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, c.message), 1u) << c.what << "\n" << err;
    // A recording that stopped on an error must not be announced as saved, even though stop() is
    // called on it.
    EXPECT_FALSE(contains(err, "replay saved")) << c.what;
    EXPECT_FALSE(contains(err, "replay capture incomplete")) << c.what;
    EXPECT_TRUE(reset) << c.what;
  }
}

TEST(ReplayCapture, AnUnwritableDirectoryFallsBackToTheTemporaryFolder) {
  ScratchDir dir;
  ScratchDir temp;
  std::string base;
  {
    const TemporaryFolderSetting tmpdir(temp.path());
    write_file(dir.file("file"), "not a folder");
    ReplayCaptureSettings settings = settings_in(dir);
    // The parent is a regular file, so this folder cannot be created by any user. Removing write
    // permission would not hold back root.
    settings.dir = dir.file("file/replays");
    // An empty name is replaced by "tessel", both in the folder path and at the start of the file
    // names.
    settings.name.clear();
    FakeMachine m;
    testing::internal::CaptureStderr();
    ReplayCapture capture;
    EXPECT_TRUE(capture.start(settings, m.hooks()));
    // The capture is declared after the TMPDIR setting, so it is destroyed first and still sees
    // the temporary folder while it finishes.
    base = capture.base_path();
    testing::internal::GetCapturedStderr();
  }
  // The effective user id is part of the folder name, so users who share a temporary folder do not
  // share a recording folder.
  const fs::path own = temp.path() / ("tessel-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::path(base).parent_path(), own / "tessel" / "replays");
  EXPECT_EQ(fs::path(base).filename().string().rfind("tessel-", 0), 0u) << base;
  // The process id at the end of the name keeps two running sessions apart.
  EXPECT_TRUE(fs::path(base).filename().string().ends_with("-" + std::to_string(::getpid())));
}

// Recording files are made new in a folder no other user can change: a link planted where a
// later segment's file goes is never written through, copies keep the player's permissions,
// and a folder others can write to is passed over for this user's own temporary one.
TEST(ReplayCapture, FilesAreCreatedNewInAFolderOfTheUsersOwn) {
  ScratchDir dir;
  ReplayCaptureSettings settings = settings_in(dir);
  write_file(dir.file("game.sav"), "save bytes");
  write_file(dir.file("config.ini"), "[Diagnostics]\n");
  ::chmod(dir.file("game.sav").c_str(), 0600);
  ::chmod(dir.file("config.ini").c_str(), 0644);
  // One source is private and the other is readable by everyone, so the mode checks below can tell
  // copied permissions from a fixed mode.
  settings.copy_files = {{dir.file("game.sav"), ".sav"}, {dir.file("config.ini"), ".config.ini"}};
  settings.write_files = {{"--frames\n700\n", ".args.txt"}};
  write_file(dir.file("victim"), "keep me");
  FakeMachine m;
  testing::internal::CaptureStderr();
  std::string base;
  {
    ReplayCapture capture;
    ASSERT_TRUE(capture.start(settings, m.hooks()));
    base = capture.base_path();
    // The base path is known only after start(), so the link is planted now, well before segment 2
    // opens at frame 601. Following it would overwrite the victim file with the argument text.
    fs::create_symlink(dir.file("victim"), replay_segment_path(base, 2) + ".args.txt");
    // 700 frames reach past the boundary at frame 601, so the writer has to deal with the planted
    // link.
    for (int i = 0; i < 700; ++i) {
      m.step();
      capture.end_frame();
      capture.record_input('h');
    }
    capture.stop();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir.file("victim")), "keep me");
  // The writer fails at segment 2; the capture reports it at a later frame or when it stops.
  EXPECT_TRUE(contains(err, "replay file write failed\n")) << err;
  // A write failure in a later segment must suppress the closing summary, although segment 1 is
  // complete on disk.
  EXPECT_FALSE(contains(err, "replay saved")) << err;
  const std::string one = replay_segment_path(base, 1);
  const struct {
    std::string file;
    unsigned mode;
  } modes[] = {{one, 0600},
               {one + ".state", 0600},
               {one + ".args.txt", 0600},
               {one + ".sav", 0600},
               {one + ".config.ini", 0644}};
  for (const auto& f : modes) {
    // The mask leaves only the mode bits, so the value can be compared with the octal numbers
    // above.
    EXPECT_EQ(static_cast<unsigned>(fs::status(f.file).permissions() & fs::perms::mask), f.mode) << f.file;
  }
  EXPECT_EQ(read_file(one + ".sav"), "save bytes");

  // Folders another user could change are not recorded into.
  ScratchDir temp;
  const TemporaryFolderSetting tmpdir(temp.path());
  const std::string own = (temp.path() / ("tessel-" + std::to_string(::geteuid()))).string();
  // The inner folder has normal permissions and only its parent is opened to others. The check
  // therefore has to look at the folders above as well, since whoever can write to the parent can
  // swap the inner one.
  fs::create_directories(dir.file("shared/rec"));
  ::chmod(dir.file("shared").c_str(), 0777);
  settings = settings_in(dir);
  settings.dir = dir.file("shared/rec");
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string folder;  // empty: recording refused
  } cases[] = {
      {"a folder above is writable by others", [] {}, own + "/fake/replays"},
      {"the fallback folder is another user's",
       [&own] {
         // The first case has already created this folder and recorded into it, so it is removed
         // and made anew before its owner changes.
         fs::remove_all(own);
         fs::create_directories(own);
         // Only root can give a folder away. For other users the folder stays their own, so the
         // expected result switches from a refusal to a normal recording in the fallback.
         if (::geteuid() == 0 && ::chown(own.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       },
       ::geteuid() == 0 ? std::string() : own + "/fake/replays"},
  };
  for (const auto& c : cases) {
    c.arrange();
    testing::internal::CaptureStderr();
    ReplayCapture capture;
    const bool started = capture.start(settings, m.hooks());
    const std::string text = testing::internal::GetCapturedStderr();
    // An empty folder in the table means start() must return false, and a filled one that it must
    // succeed in exactly that place.
    EXPECT_EQ(started, !c.folder.empty()) << c.what << "\n" << text;
    if (c.folder.empty()) {
      EXPECT_TRUE(contains(text, "replay capture disabled: no writable diagnostics directory")) << c.what;
    } else {
      EXPECT_EQ(fs::path(capture.base_path()).parent_path(), fs::path(c.folder)) << c.what;
    }
  }
}

// A verification that did not check the whole recording says so and is not a match.
TEST(ReplayVerification, IncompleteRecordingsAreNotMatches) {
  ScratchDir dir;
  FakeMachine m;
  const ReplayCaptureSettings settings = settings_in(dir);
  const Recording run = record(m, settings, 1250);
  auto seg = [&run](uint32_t n) { return replay_segment_path(run.base, n); };
  // Holds text and checkpoint file alternately: segment n has its text at 2n - 2 and its state at
  // 2n - 1, so segment 3 uses 4 and 5.
  std::vector<std::string> pristine;
  for (uint32_t n = 1; n <= 3; ++n) {
    pristine.push_back(read_file(seg(n)));
    pristine.push_back(read_file(seg(n) + ".state"));
  }
  // Reads a segment as lines, lets the caller change them, and writes them back with a newline
  // after each. The .state file is not touched, so the checkpoints still fit their records.
  auto edit_lines = [&seg](uint32_t n, const std::function<void(std::vector<std::string>&)>& edit) {
    std::vector<std::string> lines = read_lines(seg(n));
    edit(lines);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file(seg(n), text);
  };
  auto remove_segment = [&seg](uint32_t n) {
    fs::remove(seg(n));
    fs::remove(seg(n) + ".state");
  };
  const struct {
    const char* what;
    std::function<void()> edit;
    uint64_t matched;
    std::string message;
  } cases[] = {
      {"a middle segment removed", [&] { remove_segment(2); }, 600, "segment 2 is missing and segment 3 was not read"},
      {"every fingerprint an X",
       [&] {
         for (uint32_t n = 1; n <= 3; ++n) {
           edit_lines(n, [](std::vector<std::string>& lines) {
             for (std::string& l : lines) {
               // Keeps the frame number and drops the rest of the line: an H line for frame 602
               // becomes "X 602". No frame then has anything to compare, and an empty comparison
               // must not pass as a match.
               if (l[0] == 'H') l = "X" + l.substr(1, l.find(' ', 2) - 1);
             }
           });
         }
       },
       0, "no recorded frame has a fingerprint to compare"},
      {"a header and an end record alone",
       [&] {
         edit_lines(1, [](std::vector<std::string>& lines) {
           lines = {lines[0], lines[1], lines[2], lines[3], "E 1"};
         });
         remove_segment(2);
         remove_segment(3);
       },
       0, "no recorded frame has a fingerprint to compare"},
      {"the last segment cut at a line boundary",
       [&] { edit_lines(3, [](std::vector<std::string>& lines) { lines.resize(lines.size() - 100); }); }, 1200,
       "segment 3 ends without the end record (the recording was cut short)"},
      {"a segment whose header gives another number",
       [&] { edit_lines(2, [](std::vector<std::string>& lines) { lines[3].replace(8, 1, "7"); }); }, 600,
       seg(2) + " holds SEGMENT 7, not the segment its name gives"},
      {"a segment after the end",
       [&] {
         // Segment 4 stays missing. The replay has to look beyond the end record to notice that
         // another segment exists.
         fs::copy_file(seg(3), seg(5));
         fs::copy_file(seg(3) + ".state", seg(5) + ".state");
       },
       1249, "the session ended in segment 3, yet segment 4 is missing and segment 5 was not read"},
  };
  for (const auto& c : cases) {
    // Every case starts from the unedited files, because earlier cases removed or rewrote some of
    // them.
    for (uint32_t n = 1; n <= 3; ++n) {
      write_file(seg(n), pristine[2 * n - 2]);
      write_file(seg(n) + ".state", pristine[2 * n - 1]);
    }
    c.edit();
    // A replay that ran out of recording counts as finished. incomplete is what keeps it from
    // being taken for a match.
    const Verdict v = replay(seg(1), settings);
    EXPECT_TRUE(v.finished && v.incomplete && !v.failed) << c.what << "\n" << v.err;
    EXPECT_EQ(v.matched, c.matched) << c.what;
    EXPECT_TRUE(contains(v.err, "replay INCOMPLETE after " + std::to_string(c.matched) +
                                    " matched frames: " + c.message + "; the recording was not verified whole\n"))
        << c.what << "\n"
        << v.err;
    EXPECT_FALSE(contains(v.err, "MATCHED")) << c.what;
    // Segment 5 is not among the saved files, so restoring them would not remove it. Removing a
    // file that does not exist is not an error here.
    fs::remove(seg(5));
    fs::remove(seg(5) + ".state");
  }
}

// A recording that cannot be read past some point is not a divergence: the replay ends
// incomplete with the reason (exit code 4); only a machine that differs fails it (3).
TEST(ReplayVerification, WhatCannotBeReadEndsIncompleteAndOnlyADifferenceFails) {
  ScratchDir dir;
  FakeMachine m;
  const ReplayCaptureSettings settings = settings_in(dir);
  const Recording run = record(m, settings, 1250);
  auto seg = [&run](uint32_t n) { return replay_segment_path(run.base, n); };
  const std::string two = seg(2);
  std::vector<std::string> pristine;
  for (uint32_t n = 1; n <= 3; ++n) {
    pristine.push_back(read_file(seg(n)));
    pristine.push_back(read_file(seg(n) + ".state"));
  }
  auto edit_two = [&](const std::function<void(std::vector<std::string>&)>& edit) {
    std::vector<std::string> lines = read_lines(two);
    edit(lines);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file(two, text);
  };
  // Removes the old entry before making the new one. Writing straight to the path would block on a
  // FIFO, follow a link to its target, or fail on a folder.
  auto replace = [](const std::string& path, const std::function<void()>& make) {
    fs::remove_all(path);
    make();
  };
  const std::string not_regular = ": not a regular file";
  // A divergence saves the machine into the working folder.
  ScratchDir cwd;
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end, before the scratch folder is deleted.
  const fs::path back = fs::current_path();
  fs::current_path(cwd.path());
  const struct {
    const char* what;
    std::function<void()> edit;
    uint64_t matched;
    std::string message;  // after "replay INCOMPLETE after N matched frames: ", or after "replay FAILED"
    bool diverges = false;
    // Given only by the case that replays on a machine with more RAM than was recorded. The others
    // leave it and diverges at their defaults.
    size_t ram_size = 4096;
  } cases[] = {
      {"a FIFO as segment 2", [&] { replace(two, [&] { ASSERT_EQ(::mkfifo(two.c_str(), 0600), 0); }); }, 600,
       "cannot read " + two + not_regular},
      {"a folder as segment 2", [&] { replace(two, [&] { fs::create_directory(two); }); }, 600,
       "cannot read " + two + not_regular},
      {"segment 2 empty", [&] { write_file(two, ""); }, 600, "invalid or truncated replay header in " + two},
      {"segment 2 linked to /dev/zero", [&] { replace(two, [&] { fs::create_symlink("/dev/zero", two); }); }, 600,
       "cannot read " + two + not_regular},
      {"a checkpoint copied over segment 2", [&] { write_file(two, pristine[1]); }, 600,
       "invalid or truncated replay header in " + two},
      {"segment 2's checkpoint file linked to /dev/zero",
       [&] { replace(two + ".state", [&] { fs::create_symlink("/dev/zero", two + ".state"); }); }, 600,
       "cannot read " + two + ".state" + not_regular},
      {"another checkpoint copied over segment 2's", [&] { write_file(two + ".state", pristine[5]); }, 600,
       "missing or damaged machine checkpoint in segment 2"},
      {"segment 2 without its fingerprints",
       [&] {
         edit_two([](std::vector<std::string>& lines) {
           // After I 601 the reader expects a fingerprint and finds I 602. That is a defect of the
           // recording, so it must not count as a divergence.
           std::erase_if(lines, [](const std::string& l) { return l[0] == 'H'; });
         });
       },
       600, "invalid fingerprint record: I 602 "},
      {"an empty line early in segment 2",
       [&] { edit_two([](std::vector<std::string>& lines) { lines.insert(lines.begin() + 7, ""); }); }, 600,
       "segment 2 has an empty line before its last record"},
      {"an end record early in segment 2",
       [&] { edit_two([](std::vector<std::string>& lines) { lines.insert(lines.begin() + 7, "E 601"); }); }, 600,
       "the session ended in segment 2, yet records follow its end record and segment 3 was not read"},
      {"an unknown record in segment 2",
       [&] { edit_two([](std::vector<std::string>& lines) { lines.insert(lines.begin() + 9, "Z"); }); }, 601,
       "unexpected record: Z"},
      {"a machine its checkpoints do not fit", [] {}, 0, "checkpoint does not load in this build: short checkpoint",
       false, 8192},
      // The machine itself differs: the keys of one input in segment 2 are changed.
      {"an edited input in segment 2",
       [&] {
         edit_two([](std::vector<std::string>& lines) {
           // Index 41 is the input of frame 618, as index 7 is that of 601 and each frame takes
           // two lines. Frames 602 to 618 still match, 17 more than the 600 before. The changed
           // keys first act in frame 619.
           std::string& l = lines[41];
           // The keys are the four digits after the second space. They become 0000, or 0001 if
           // they already were 0000, so the edit always changes something.
           l.replace(l.find(' ', 2) + 1, 4, l.compare(l.find(' ', 2) + 1, 4, "0000") == 0 ? "0001" : "0000");
         });
       },
       617, "checkpoint mismatch", true},
  };
  for (const auto& c : cases) {
    for (uint32_t n = 1; n <= 3; ++n) {
      // Restoring also goes through replace, since the previous case may have left a FIFO, a
      // folder or a link at this path.
      replace(seg(n), [&] { write_file(seg(n), pristine[2 * n - 2]); });
      replace(seg(n) + ".state", [&] { write_file(seg(n) + ".state", pristine[2 * n - 1]); });
    }
    c.edit();
    const Verdict v = replay(seg(1), settings, 'h', {}, c.ram_size);
    EXPECT_TRUE(v.started) << c.what;
    EXPECT_EQ(v.matched, c.matched) << c.what << "\n" << v.err;
    if (c.diverges) {
      EXPECT_TRUE(v.failed && !v.incomplete) << c.what << "\n" << v.err;
      EXPECT_TRUE(contains(v.err, "FIRST DIVERGENCE")) << c.what << "\n" << v.err;
      EXPECT_TRUE(contains(v.err, ": " + c.message + "\n")) << c.what << "\n" << v.err;
    } else {
      EXPECT_TRUE(v.finished && v.incomplete && !v.failed) << c.what << "\n" << v.err;
      EXPECT_TRUE(contains(v.err, "replay INCOMPLETE after " + std::to_string(c.matched) + " matched frames: " +
                                      c.message))
          << c.what << "\n"
          << v.err;
      EXPECT_FALSE(contains(v.err, "replay FAILED")) << c.what;
    }
  }
  fs::current_path(back);
}

// Names and files handed to the verifier: a long name is refused, not matched with a
// backtracking pattern; a FIFO or a device is refused, not waited on or read forever.
TEST(ReplayVerification, HostileSegmentFilesAreRefused) {
  ScratchDir dir;
  FakeMachine m;
  const ReplayCaptureSettings settings = settings_in(dir);
  const Recording run = record(m, settings, 20);
  const std::string one = replay_segment_path(run.base, 1);
  const std::string text = read_file(one);
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    std::string message;
  } cases[] = {
      // A segment's name, but no file can have it: refused as a missing first segment is.
      {"a 30,000-character name", [] {}, dir.file(std::string(30000, 'a') + "-000001.replay"), ""},
      {"a name of 30,000 dashes", [] {}, dir.file(std::string(30000, '-') + ".replay"),
       "replay path must name a <stem>-NNNNNN.replay segment"},
      {"a FIFO as the checkpoint file",
       [&] {
         fs::remove(one + ".state");
         ASSERT_EQ(::mkfifo((one + ".state").c_str(), 0600), 0);
       },
       one, "cannot read " + one + ".state: not a regular file"},
      {"a segment linked to /dev/zero",
       [&] {
         fs::remove(one);
         fs::create_symlink("/dev/zero", one);
       },
       one, "cannot read " + one + ": not a regular file"},
      {"a folder as the segment",
       [&] {
         fs::remove(one);
         fs::create_directory(one);
       },
       one, "cannot read " + one + ": not a regular file"},
  };
  // Nothing is restored between the cases. Each one removes whatever the one before left at the
  // path it needs, so their order matters.
  for (const auto& c : cases) {
    c.arrange();
    const Verdict v = replay(c.path, settings);
    EXPECT_FALSE(v.started) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(v.err, "") << c.what;
    } else {
      EXPECT_TRUE(contains(v.err, "replay FAILED at frame 0: " + c.message + "\n")) << c.what << "\n" << v.err;
    }
  }
  EXPECT_FALSE(text.empty());
}

// One recording, edited copies of it, and what their replays say.
class ReplayVerdicts : public testing::Test {
 protected:
  // Records 700 frames before each test: 600 fingerprints in segment 1 and 99 in segment 2. A test
  // may edit the files freely, as the next one gets its own folder and recording.
  void SetUp() override {
    FakeMachine m;
    run_ = record(m, settings_in(dir_), 700);
  }
  std::string seg(uint32_t n) const { return replay_segment_path(run_.base, n); }
  // Changes only the text of a segment and leaves its checkpoint file alone. Edits add up when a
  // test calls this more than once.
  void rewrite(uint32_t n, const std::function<void(std::vector<std::string>&)>& edit) {
    std::vector<std::string> lines = read_lines(seg(n));
    edit(lines);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file(seg(n), text);
  }

  // Owned by the fixture and not by SetUp(), so the recorded files last until the test has
  // finished.
  ScratchDir dir_;
  Recording run_;
};

TEST_F(ReplayVerdicts, ADamagedCheckpointEndsTheReplayWhenItIsRead) {
  std::string state = read_file(seg(1) + ".state");
  // Flips one bit in the middle of the file. The size stays right, so only the hash in the S
  // record can reveal the damage.
  state[state.size() / 2] ^= 0x40;
  write_file(seg(1) + ".state", state);
  const Verdict v = replay(seg(1), settings_in(dir_));
  EXPECT_TRUE(v.finished && v.incomplete && !v.failed) << v.err;
  EXPECT_TRUE(contains(v.err, "replay INCOMPLETE after 0 matched frames: missing or damaged machine checkpoint in "
                              "segment 1; the recording was not verified whole\n"))
      << v.err;
}

TEST_F(ReplayVerdicts, AnEditedInputIsTheFirstDivergenceAndTheMachineIsSaved) {
  rewrite(1, [](std::vector<std::string>& lines) {
    for (std::string& l : lines) {
      // "I 100 " is six characters long, so the keys begin at index 6. They drive frame 101, which
      // makes that the first frame to differ, after the 99 matches of frames 2 to 100.
      if (l.rfind("I 100 ", 0) == 0) l.replace(6, 4, "0000");
    }
  });
  ScratchDir cwd;
  const fs::path back = fs::current_path();
  fs::current_path(cwd.path());
  // A file left by an earlier divergence must be replaced, or the saved machine would not belong
  // to this failure.
  write_file(cwd.file("replay-divergence.state"), "older");
  const Verdict v = replay(seg(1), settings_in(dir_));
  fs::current_path(back);
  EXPECT_TRUE(v.failed);
  // Only RAM differs: the keys never reach the save, and the call stack is constant in this
  // machine.
  EXPECT_TRUE(contains(v.err, "FIRST DIVERGENCE after recorded frame 101 (machine frame 101, 99 frames matched; last "
                              "checkpoint segment 1 frame 1): RAM=DIFFERS call-stack=match save=match\n"))
      << v.err;
  EXPECT_TRUE(contains(v.err, "saved the divergent machine to replay-divergence.state\n"));
  EXPECT_TRUE(contains(v.err, "replay FAILED at frame 101: checkpoint mismatch\n"));
  EXPECT_NE(read_file(cwd.file("replay-divergence.state")), "older");
  EXPECT_EQ(v.matched, 99u);
}

TEST_F(ReplayVerdicts, OnlyHostBookkeepingDifferingStillMatchesWithThreeNotes) {
  // The stack region is marked as host bookkeeping by its last field in memory_regions. It is not
  // part of a checkpoint, so a difference there is noted without failing the replay.
  const Verdict v = replay(seg(1), settings_in(dir_), 'h', [](FakeMachine& m) { m.stack[0] = 9; });
  EXPECT_TRUE(v.finished) << v.err;
  EXPECT_EQ(v.matched, 699u);
  // The stack differs in all 699 compared frames, but the note is printed for just three of them.
  EXPECT_EQ(count_of(v.err, "host bookkeeping differs (call-stack), as expected after a resync"), 3u);
  EXPECT_TRUE(contains(v.err, "note: frame 2 matches; host bookkeeping differs (call-stack)"));
}

TEST_F(ReplayVerdicts, EndingsOfARecording) {
  // Ending in an input without its fingerprint.
  rewrite(2, [](std::vector<std::string>& lines) { lines.pop_back(); });
  Verdict v = replay(seg(1), settings_in(dir_));
  EXPECT_TRUE(v.failed);
  EXPECT_TRUE(contains(v.err, "INCOMPLETE: the final recorded input has no fingerprint, so the recorded frame never "
                              "completed (hang, crash or kill). The replay executed that input; this frame is where to "
                              "look\n"))
      << v.err;
  // Ending after a fingerprint, without "E": cut short, so not verified whole.
  rewrite(2, [](std::vector<std::string>& lines) { lines.pop_back(); });
  v = replay(seg(1), settings_in(dir_));
  EXPECT_TRUE(v.finished && v.incomplete) << v.err;
  EXPECT_TRUE(contains(v.err,
                       "replay INCOMPLETE after 699 matched frames: segment 2 ends without the end record (the "
                       "recording was cut short); the recording was not verified whole\n"))
      << v.err;
}

TEST_F(ReplayVerdicts, HeaderAndRecordProblems) {
  ReplayCaptureSettings other_rom = settings_in(dir_);
  // Another ROM makes any comparison pointless, so the replay is refused before it starts.
  other_rom.rom = "another";
  Verdict v = replay(seg(1), other_rom);
  EXPECT_FALSE(v.started);
  EXPECT_TRUE(contains(v.err, "replay FAILED at frame 0: recorded ROM romsha differs from the loaded ROM another\n"))
      << v.err;

  ReplayCaptureSettings other_build = settings_in(dir_);
  // Another build is only warned about and the replay goes on, because comparing two builds can be
  // the purpose of the replay.
  other_build.build_id = "fedcba987654";
  v = replay(seg(1), other_build);
  EXPECT_TRUE(v.finished) << v.err;
  EXPECT_TRUE(contains(v.err, "WARNING: recorded BUILD 0123456789ab 00112233445566778899 Fake Title; replaying with "
                              "BUILD fedcba987654 00112233445566778899. A divergence may be a build difference.\n"))
      << v.err;

  // The recording used h for its inputs. Reaching the frame from the other site is a divergence in
  // its own right, even though the machine state is equal.
  v = replay(seg(1), settings_in(dir_), 'l');
  EXPECT_TRUE(v.failed);
  EXPECT_TRUE(contains(v.err, "FIRST DIVERGENCE: frame 2 reached at the runner loop but recorded at the present hook"))
      << v.err;

  // Seven digits do not fit the six-digit form, so the name is refused without looking for a file.
  v = replay(run_.base + "-1000000.replay", settings_in(dir_));
  EXPECT_FALSE(v.started);
  EXPECT_TRUE(contains(v.err, "replay path must name a <stem>-NNNNNN.replay segment")) << v.err;

  v = replay(run_.base + "-000009.replay", settings_in(dir_));
  EXPECT_FALSE(v.started);
  EXPECT_EQ(v.err, "") << "a missing first segment is refused silently";

  // Index 21 falls after a fingerprint and before the next input, so the unknown record stands
  // where a new record may begin.
  rewrite(1, [](std::vector<std::string>& lines) { lines.insert(lines.begin() + 21, "Z what"); });
  v = replay(seg(1), settings_in(dir_));
  EXPECT_TRUE(v.finished && v.incomplete && !v.failed) << v.err;
  EXPECT_TRUE(contains(v.err, "unexpected record: Z what; the recording was not verified whole\n")) << v.err;
}

TEST_F(ReplayVerdicts, ASegmentMustBeginWithACheckpoint) {
  // Removes the S and T records, so the segment goes straight from its header to N. Without a
  // checkpoint there is no known state to start from.
  rewrite(1, [](std::vector<std::string>& lines) { lines.erase(lines.begin() + 4, lines.begin() + 6); });
  const Verdict v = replay(seg(1), settings_in(dir_));
  EXPECT_TRUE(v.finished && v.incomplete && !v.failed) << v.err;
  EXPECT_TRUE(contains(v.err, "segment 1 does not begin with a machine checkpoint")) << v.err;
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// Outside input: damaged recordings end the replay with a FAILED, INCOMPLETE or
// MATCHED line, and a checkpoint reaches the machine only when its bytes hash
// to what the "S" record says.
TEST(ReplayReaderRobustness, MalformedRecordingsEndTheReplayAndLoadOnlyCheckedBytes) {
  ScratchDir dir;
  FakeMachine source;
  const Recording run = record(source, settings_in(dir), 120);
  const std::string seg = replay_segment_path(run.base, 1);
  const std::vector<std::string> original = read_lines(seg);
  const std::string state = read_file(seg + ".state");
  // Each of these 15 lines is tried in two places, which fills the first 30 rounds. The remaining
  // 130 use random edits.
  const std::vector<std::string> targeted = {
      "S 0 67108865 0000000000000000 C", "S 0 0 b8cb396de59eab6a C",    "S 18446744073709551615 5 0 C",
      "S 0 5 zz C",                      "S 0 5 0 Q",                     "I 1 ffff 0 -1 0 240 160 0 0 0 0 h",
      "I",                               "H",                             "H 2 x",
      "T",                               "N not hex",                     "O",
      std::string(3000, 'I'),            "E",                             "G",
  };
  // A divergence saves the machine into the working folder.
  ScratchDir cwd;
  const fs::path back = fs::current_path();
  fs::current_path(cwd.path());
  // The fixed seed produces the same edits on every run, so the round number in a failure message
  // is enough to repeat it.
  std::mt19937 rng(2024);
  for (int round = 0; round < 160; ++round) {
    // Starts from the original lines in each round, so damage does not add up and a failure comes
    // from a single edit.
    std::vector<std::string> lines = original;
    if (round < static_cast<int>(targeted.size()) * 2) {
      const size_t at = 4 + static_cast<size_t>(round % 2) * 4;  // replace the checkpoint or an input
      lines[at] = targeted[static_cast<size_t>(round / 2)];
    } else {
      // The four header lines are never picked, so the edits reach the record reader and are not
      // stopped at the header.
      const size_t at = 4 + rng() % (lines.size() - 4);
      std::string& l = lines[at];
      switch (rng() % 4) {
        case 0:
          // Cuts the line at a random length. This can leave it empty or, at full length,
          // unchanged.
          l = l.substr(0, rng() % (l.size() + 1));
          break;
        case 1:
          // Any byte value can appear, including a newline, which splits the record in two.
          if (!l.empty()) l[rng() % l.size()] = static_cast<char>(rng());
          break;
        case 2:
          lines.erase(lines.begin() + static_cast<long>(at));
          break;
        default:
          // Inserts a longer copy in front of the original line, so the reader meets both an extra
          // field and a repeated record.
          lines.insert(lines.begin() + static_cast<long>(at), l + " " + std::to_string(rng()));
          break;
      }
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file(seg, text);

    FakeMachine m;
    DiagnosticHooks hooks = m.hooks();
    bool unchecked = false;
    // Wraps the machine's own load to inspect the bytes first. Anything that is not a run of bytes
    // from the untouched .state file sets the flag, which is checked after the capture is gone.
    hooks.load_machine = [&m, &unchecked, &state](const std::vector<uint8_t>& bytes, std::string& error) {
      // Every checkpoint of the unchanged .state file lies at some offset of it.
      const std::string b(bytes.begin(), bytes.end());
      if (state.find(b) == std::string::npos) unchecked = true;
      // A successful load ends the expression. Otherwise the comma operator stores the error text
      // and yields false.
      return m.load(bytes) || (error = "short", false);
    };
    testing::internal::CaptureStderr();
    bool over = false;
    {
      ReplayCapture capture;
      if (capture.replay(seg, settings_in(dir), hooks)) {
        // 400 frames are well above the 120 recorded, so a replay still running at the end of the
        // loop has failed to notice that its recording is over.
        for (int i = 0; i < 400 && !capture.replay_finished() && !capture.replay_failed(); ++i) {
          m.step();
          capture.end_frame();
          capture.record_input('h');
        }
      }
      // A refused recording is over as well, and replaying() covers that case. The value must be
      // read before the capture is destroyed.
      over = !capture.replaying() || capture.replay_finished() || capture.replay_failed();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(over) << "round " << round << "\n" << text.substr(0, 400);
    EXPECT_FALSE(unchecked) << "round " << round;
    // MATCHED is allowed because an edit can leave the line as it was, for example a cut at its
    // full length.
    EXPECT_TRUE(contains(err, "replay MATCHED") || contains(err, "replay FAILED") || contains(err, "replay INCOMPLETE"))
        << "round " << round << "\n"
        << err;
  }
  // Leaves the scratch folder before its destructor removes it, and gives later tests the working
  // folder they expect.
  fs::current_path(back);
}

}  // namespace
}  // namespace tessel
