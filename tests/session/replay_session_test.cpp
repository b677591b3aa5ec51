// Replay capture of windowed test-host sessions (on a private X server) and
// their verification, headless and windowed: a match, a damaged checkpoint,
// an edited input, a slowed writer, and the refusals of the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host/xvfb_server.h"
#include "session/debug_client.h"
#include "session/host_runner.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

using test::contains;
using test::read_lines;

// Writes text back in the shape read_lines took it apart: a '\n' follows each entry, the last one
// included, and binary mode keeps those bytes as they are on any platform. An existing file is
// truncated, so a shortened list leaves no old tail behind.
void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& l : lines) out << l << '\n';
}

// Segment files of the one recording in `dir`, in order.
std::vector<std::string> segments_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code form, a folder that does not exist yields an empty list instead of an
  // exception. The callers check for that themselves and print the host's stderr.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string p = e.path().string();
    // regex_match needs the whole path to fit, so the side files next to a segment, such as
    // "x-000001.replay.state", are left out, and so is a number with fewer or more than six
    // digits.
    if (std::regex_match(p, std::regex(".*-[0-9]{6}\\.replay$"))) out.push_back(p);
  }
  // Directory iteration has no defined order. The zero-padded numbers make the text order equal to
  // the numeric order, so index 0 is segment 1; the tests below rely on this.
  std::sort(out.begin(), out.end());
  return out;
}

// A copy of the recording's folder, its segments renamed nowhere.
std::vector<std::string> copy_recording(const std::string& from, const std::string& to) {
  // The side files are copied along with the segments, since a replay also needs the checkpoints.
  // Each damage case changes its own copy, so the original recording stays intact for the next
  // case.
  fs::copy(from, to, fs::copy_options::recursive);
  return segments_in(to);
}

// Entries follow the rule of start_process: a bare name removes the variable. Diagnostics settings
// inherited from the caller's shell therefore can't switch recording on or off, or slow the
// writer, behind the test's back.
std::vector<std::string> window_env(const test::XvfbServer& x) {
  return {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy", "TESSEL_DIAGNOSTICS", "TESSEL_DIAGNOSTICS_DIR",
          "TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US", "TESSEL_DIAGNOSTICS_TEST_WRITER_HOLD"};
}

// A windowed session that records into `dir`.
std::vector<std::string> recording_env(const test::XvfbServer& x, const std::string& dir) {
  // The order matters, because entries are applied from first to last. window_env removes the two
  // variables and the entries appended here set them again; the other way round, nothing would be
  // recorded.
  std::vector<std::string> env = window_env(x);
  env.push_back("TESSEL_DIAGNOSTICS=1");
  env.push_back("TESSEL_DIAGNOSTICS_DIR=" + dir);
  return env;
}

// Makes one recording and replays it in six ways: whole, from its second segment, cut off by a
// frame limit, and from three altered copies. The exit codes tell the outcomes apart: 0 for a full
// match, 3 for a divergence, and 4 for a replay that could not verify the recording whole.
TEST(ReplaySession, AWindowedRunIsRecordedInSegmentsAndReplayedBitForBit) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  // Here the config file alone turns capture on, because window_env takes TESSEL_DIAGNOSTICS out
  // of the environment. The same text is compared later with the copy kept beside each segment.
  test::write_file(host.dir.file("config.ini"), "[Diagnostics]\nreplay_capture = 1\n");
  const std::vector<std::string> args = {"--window", "--uncapped", "--frames", "1250"};
  const test::ProcessResult rec = host.run("irq", args, window_env(x));
  ASSERT_EQ(rec.code, 0) << rec.err;
  const std::string replays = host.dir.file("diagnostics/replays");
  const std::vector<std::string> segments = segments_in(replays);
  // Has to stop the test here, since segments[0] and segments.back() are used below without
  // another check.
  ASSERT_FALSE(segments.empty()) << rec.err;
  EXPECT_TRUE(contains(rec.err, "[tessel:diagnostics] recording " + segments[0] +
                                    " (background writer; up to one hour, 256 MiB checkpoint budget; attach every "
                                    "file of this session; TESSEL_DIAGNOSTICS=0 opts out)\n"))
      << rec.err;
  // The groups are the path stem shared by the segments, the number of the last segment and the
  // number of gaps. The smatch refers into rec.err, so rec must stay alive and unchanged while
  // saved is in use.
  std::smatch saved;
  ASSERT_TRUE(std::regex_search(rec.err, saved, std::regex("replay saved: (.*)-\\*\\.replay \\(segments 1\\.\\.([0-9]+), "
                                                           "gaps=([0-9]+)\\)")))
      << rec.err;
  EXPECT_EQ(fs::path(saved[1].str()).parent_path(), fs::path(replays));
  // A gap closes a segment early and opens another, so the segment count is fixed just for a run
  // without gaps. A slow machine may produce gaps, and the exact numbers are then skipped.
  if (saved[3] == "0") {
    EXPECT_EQ(saved[2], "3");
    EXPECT_EQ(segments.size(), 3u);
  }
  for (const std::string& seg : segments) {
    EXPECT_TRUE(fs::exists(seg + ".state")) << seg;
    EXPECT_EQ(test::read_file(seg + ".config.ini"), "[Diagnostics]\nreplay_capture = 1\n") << seg;
    EXPECT_FALSE(fs::exists(seg + ".game.toml")) << "no game.toml here";
    // The arguments are stored one per line. The test looks at the start and the end of the list
    // and leaves out the middle, where the paths depend on the machine.
    const std::string argv = test::read_file(seg + ".args.txt");
    EXPECT_TRUE(contains(argv, "/tessel_run\n--bios\n")) << argv;
    EXPECT_TRUE(argv.ends_with("--window\n--uncapped\n--frames\n1250\n")) << argv;
  }
  // The end record closes the last segment and carries the final frame number, which is the value
  // given to --frames.
  EXPECT_EQ(read_lines(segments.back()).back(), "E 1250");

  // Naming the first segment is enough: the replay moves on through the following ones by itself,
  // as the count of 1249 frames over three segments shows.
  const test::ProcessResult headless = host.run("irq", {"--no-window", "--replay-diagnostic", segments[0]}, {});
  EXPECT_EQ(headless.code, 0) << headless.err;
  EXPECT_TRUE(contains(headless.err, "[tessel:diagnostics] replaying " + segments[0] + "\n")) << headless.err;
  EXPECT_TRUE(contains(headless.err, "[tessel:diagnostics] replay synchronized to checkpoint (segment 1, frame 1)\n"));
  EXPECT_TRUE(std::regex_search(headless.err, std::regex("replay MATCHED: all [0-9]+ recorded frames reproduced "
                                                         "bit-identically; the session ended normally\n")))
      << headless.err;
  // The first checkpoint is taken at frame 1 and the session ends at frame 1250, so the compared
  // frames are 2 to 1250, which makes 1249. With gaps the number is lower, and the looser pattern
  // above has to do.
  if (saved[3] == "0") {
    EXPECT_TRUE(contains(headless.err, "replay MATCHED: all 1249 recorded frames reproduced bit-identically; the "
                                       "session ended normally\n"))
        << headless.err;
  }

  // A replay may begin at a later segment, because each one has its own checkpoint to start from.
  // This needs a second segment, hence the guard.
  if (segments.size() >= 2) {
    const test::ProcessResult windowed =
        host.run("irq", {"--window", "--uncapped", "--replay-diagnostic", segments[1]}, window_env(x));
    EXPECT_EQ(windowed.code, 0) << windowed.err;
    EXPECT_TRUE(contains(windowed.err, "replay synchronized to checkpoint (segment 2, frame ")) << windowed.err;
    EXPECT_TRUE(contains(windowed.err, "; the session ended normally\n")) << windowed.err;
  }

  // The frame limit ends the replay long before the recording does. Although the frames compared
  // so far matched, the result is 4 and not 0, so a partial check can't pass for a full one.
  const test::ProcessResult early =
      host.run("irq", {"--no-window", "--frames", "10", "--replay-diagnostic", segments[0]}, {});
  EXPECT_EQ(early.code, 4) << early.err;
  EXPECT_TRUE(std::regex_search(early.err, std::regex("\\[tessel:diagnostics\\] replay stopped early after [0-9]+ "
                                                      "matched frames\n")))
      << early.err;

  // Cut after a fingerprint, without the end record: not a match.
  {
    const std::vector<std::string> copy = copy_recording(replays, host.dir.file("cut"));
    std::vector<std::string> lines = read_lines(copy.back());
    // Keeps the subtraction below from wrapping around on a very short file, and makes sure that
    // frames are left to replay after the cut.
    ASSERT_GT(lines.size(), 10u);
    // Drops the end record and the line before it, so that the file stops at a complete line. The
    // reader then meets an ordinary end of file, not a malformed record.
    lines.resize(lines.size() - 2);
    write_lines(copy.back(), lines);
    const test::ProcessResult r = host.run("irq", {"--no-window", "--replay-diagnostic", copy[0]}, {});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "ends without the end record (the recording was cut short); the recording was not "
                         "verified whole\n"))
        << r.err;
  }
  // One flipped byte in the first checkpoint.
  {
    const std::vector<std::string> copy = copy_recording(replays, host.dir.file("damaged"));
    std::string state = test::read_file(copy[0] + ".state");
    // XOR with a non-zero value is sure to change the byte, whatever it was. The file keeps its
    // length, so the damage has to be noticed from the content.
    state[state.size() / 2] = static_cast<char>(state[state.size() / 2] ^ 0x10);
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the host opens it.
    std::ofstream(copy[0] + ".state", std::ios::binary | std::ios::trunc) << state;
    const test::ProcessResult r = host.run("irq", {"--no-window", "--replay-diagnostic", copy[0]}, {});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[tessel:diagnostics\\] replay INCOMPLETE after [0-9]+ matched "
                                                    "frames: missing or damaged machine checkpoint in segment 1; the "
                                                    "recording was not verified whole\n")))
        << r.err;
  }
  // An edited input: the keys of frame 100.
  {
    const std::vector<std::string> copy = copy_recording(replays, host.dir.file("edited"));
    std::vector<std::string> lines = read_lines(copy[0]);
    bool edited = false;
    for (std::string& l : lines) {
      // The trailing space ends the key field, and the one after 100 keeps out frames such as
      // 1000. Searching backwards from position 0 is a plain "starts with" test.
      if (l.rfind("I 100 03ff ", 0) == 0) {
        // "I 100 " takes up positions 0 to 5, so the four hex digits of the key mask begin at 6.
        // Key bits are active low: going from 03ff to 03fe presses one key that was up in the
        // recording.
        l.replace(6, 4, "03fe");
        edited = true;
      }
    }
    // Without an edit the replay would match, and the failures below would point at the comparison
    // instead of the missing record.
    ASSERT_TRUE(edited);
    write_lines(copy[0], lines);
    const test::ProcessResult r = host.run("irq", {"--no-window", "--replay-diagnostic", copy[0]}, {});
    EXPECT_EQ(r.code, 3) << r.err;
    // The numbers follow from the checkpoint at frame 1: frames 2 to 100 agree, which makes 99,
    // and the input recorded for frame 100 first shows in the state after frame 101.
    EXPECT_TRUE(contains(r.err, "[tessel:diagnostics] FIRST DIVERGENCE after recorded frame 101 (machine frame 101, "
                                "99 frames matched; last checkpoint segment 1 frame 1):"))
        << r.err;
    // The key register lies in the I/O area, so the edited mask makes that region differ.
    EXPECT_TRUE(contains(r.err, " IO=DIFFERS ")) << r.err;
    EXPECT_TRUE(contains(r.err, "saved the divergent machine to replay-divergence.state\n"));
    EXPECT_TRUE(contains(r.err, "replay FAILED at frame 101: checkpoint mismatch\n"));
    EXPECT_GT(fs::file_size(host.dir.file("replay-divergence.state")), 0u);
  }
}

TEST(ReplaySession, ASlowedWriterLeavesAGapAndTheRecordingResumesFromANewCheckpoint) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  const std::string dir = host.dir.file("rec");
  // The writer takes nothing until the ring is full, so the session outruns it however slowly
  // a loaded machine runs the uncapped loop.
  std::vector<std::string> env = {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy", "TESSEL_DIAGNOSTICS=1",
                                  "TESSEL_DIAGNOSTICS_DIR=" + dir, "TESSEL_DIAGNOSTICS_TEST_WRITER_HOLD=1"};
  const test::ProcessResult rec = host.run("irq", {"--window", "--uncapped", "--frames", "1500"}, env);
  ASSERT_EQ(rec.code, 0) << rec.err;
  EXPECT_TRUE(std::regex_search(rec.err, std::regex("\\[tessel:diagnostics\\] storage fell behind at frame [0-9]+; "
                                                    "replay resumes with a new checkpoint \\(gaps=1\\)\n")))
      << rec.err;
  const std::vector<std::string> segments = segments_in(dir);
  ASSERT_GE(segments.size(), 2u) << rec.err;
  // The held writer falls behind in the first segment; look for the gap all the same.
  size_t gap = 0;
  while (gap + 1 < segments.size() && read_lines(segments[gap]).back() != "G") ++gap;
  ASSERT_LT(gap + 1, segments.size()) << "no segment ends with the gap\n" << rec.err;
  const std::vector<std::string> resumed = read_lines(segments[gap + 1]);
  ASSERT_GE(resumed.size(), 5u);
  // The fifth line is the opening checkpoint of the resumed segment. It ends in 'C', while a
  // checkpoint that stems from a loaded savestate ends in 'R', as the next test counts them.
  EXPECT_EQ(resumed[4].rfind("S 0 ", 0), 0u) << resumed[4];
  EXPECT_EQ(resumed[4].back(), 'C');

  // The replay starts from the segment before the gap and still returns 0: a gap by itself is not
  // a mismatch, as long as the recorded parts reproduce.
  const test::ProcessResult r = host.run("irq", {"--no-window", "--replay-diagnostic", segments[0]}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  // gap counts from 0 and the message counts from 1, and the segment wanted is the one after the
  // gap. With gap = 0 that gives segment 2.
  EXPECT_TRUE(contains(r.err, "replay synchronized to checkpoint (segment " + std::to_string(gap + 2) + ", frame "))
      << r.err;
  EXPECT_TRUE(contains(r.err, "; the session ended normally\n")) << r.err;
}

TEST(ReplaySession, SavestateLoadsWhileRecordingBecomeRestoreCheckpointsTheReplayLoads) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  const std::string dir = host.dir.file("rec");
  std::vector<std::string> env = recording_env(x, dir);
  // One save and two loads of the same slot, so two restore checkpoints are expected. The save
  // must come first, or the loads would find nothing in the fresh state folder.
  env.push_back("TESSEL_ASSIST_SCRIPT=100:save3;300:load3;500:load3");
  const test::ProcessResult rec = host.run(
      "irq", {"--window", "--uncapped", "--frames", "800", "--state-dir", host.dir.file("states")}, env);
  ASSERT_EQ(rec.code, 0) << rec.err;
  const std::vector<std::string> segments = segments_in(dir);
  ASSERT_FALSE(segments.empty()) << rec.err;
  // A loaded machine may make the writer fall behind: the loads then sit in a later segment.
  size_t restores = 0;
  for (const std::string& segment : segments) {
    // Each comparison adds 0 or 1. An empty line is harmless: its l[0] is the terminating zero, so
    // back() is not evaluated.
    for (const std::string& l : read_lines(segment)) restores += l[0] == 'S' && l.back() == 'R';
  }
  EXPECT_EQ(restores, 2u) << rec.err;

  const test::ProcessResult r = host.run("irq", {"--no-window", "--replay-diagnostic", segments[0]}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  size_t loaded = 0;
  // Counts the messages by searching on from one character past the last hit, until find reports
  // npos. The number must agree with the restore records in the segments.
  for (size_t at = r.err.find("replay restored recorded checkpoint (segment "); at != std::string::npos;
       at = r.err.find("replay restored recorded checkpoint (segment ", at + 1)) {
    ++loaded;
  }
  EXPECT_EQ(loaded, 2u) << r.err;
  EXPECT_TRUE(contains(r.err, "; the session ended normally\n")) << r.err;
}

TEST(ReplaySession, ACartridgeWithSramIsRecordedWithItsSaveAndReplayed) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  std::vector<std::string> env = window_env(x);
  env.push_back("TESSEL_DIAGNOSTICS=1");
  // The first session leaves the battery save that the second one records beside its segments.
  env.push_back("TESSEL_DIAGNOSTICS_DIR=" + host.dir.file("first"));
  ASSERT_EQ(host.run("sram", {"--window", "--uncapped", "--frames", "60"}, env).code, 0);
  ASSERT_TRUE(fs::exists(host.dir.file("g.sav")));
  // Replaces the folder entry, which must therefore be the last one pushed. The second run shares
  // the working folder with the first, so it starts with g.sav in place.
  env.back() = "TESSEL_DIAGNOSTICS_DIR=" + host.dir.file("second");
  const test::ProcessResult rec = host.run("sram", {"--window", "--uncapped", "--frames", "300"}, env);
  ASSERT_EQ(rec.code, 0) << rec.err;
  const std::vector<std::string> segments = segments_in(host.dir.file("second"));
  ASSERT_EQ(segments.size(), 1u) << rec.err;
  // Compares with g.sav as it stands after the second session, so this also expects that run to
  // leave the same save contents as the first.
  EXPECT_EQ(test::read_file(segments[0] + ".sav"), test::read_file(host.dir.file("g.sav")));
  const std::vector<std::string> lines = read_lines(segments[0]);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_NE(lines[8].substr(lines[8].size() - 16), "b8cb396de59eab6a") << "the save region holds the SRAM";

  const test::ProcessResult r = host.run("sram", {"--no-window", "--replay-diagnostic", segments[0]}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "recorded frames reproduced bit-identically; the session ended normally\n")) << r.err;
}

// A recorded frame input may carry any valid view (240 + left + right wide);
// the replaying window takes the view the picture unit can hold, so a record
// wider than its margin limits is shown at 1280 columns instead of crashing
// the presenter.
TEST(ReplaySession, ARecordedViewWiderThanThePictureUnitHoldsIsShownClamped) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  const std::string dir = host.dir.file("rec");
  const test::ProcessResult rec = host.run("irq", {"--window", "--uncapped", "--frames", "60"}, recording_env(x, dir));
  ASSERT_EQ(rec.code, 0) << rec.err;
  const std::vector<std::string> segments = segments_in(dir);
  // A single segment is required because the edit and the replay below handle just this one file.
  ASSERT_EQ(segments.size(), 1u) << rec.err;
  std::vector<std::string> lines = read_lines(segments[0]);
  bool edited = false;
  for (std::string& l : lines) {
    // The recorded view is 240 by 160 without margins. The replacement keeps the sum that a valid
    // view must satisfy: 240 + 880 + 880 = 2000.
    const std::string plain = " 240 160 0 0 0 0 ";
    const size_t view = l.find(plain);
    if (l.rfind("I 30 ", 0) == 0 && view != std::string::npos) {
      l.replace(view, plain.size(), " 2000 160 880 880 0 0 ");
      edited = true;
    }
  }
  ASSERT_TRUE(edited);
  write_lines(segments[0], lines);
  const test::ProcessResult r =
      host.run("irq", {"--window", "--uncapped", "--replay-diagnostic", segments[0]}, window_env(x));
  // The view changes what the window shows and not the emulated machine, so the fingerprints still
  // agree and the replay ends with 0.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "host_window: render surface logical=1280x160 internal=1280x160 ")) << r.err;
  EXPECT_TRUE(contains(r.err, "; the session ended normally\n")) << r.err;
}

// Needs no X server, because each case runs without a window. A refused replay returns 2; a
// session that merely doesn't record runs to its end and returns 0.
TEST(ReplaySession, RefusedReplaysAndSessionsThatDoNotRecord) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  const std::string seven = host.dir.file("s-1000000.replay");
  // The file exists and has a header line, which leaves the seven digits in its name as the reason
  // for the refusal, not a missing file.
  test::write_file(seven, "TESSEL-REPLAY 1\n");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* message;  // empty: no diagnostics line at all
  } cases[] = {
      {"replay without present-in-place",
       {"--no-window", "--replay-diagnostic", host.dir.file("a-000001.replay")},
       {"TESSEL_PRESENT_IN_PLACE=0"},
       2,
       "[tessel:diagnostics] --replay-diagnostic needs present-in-place and no --tcp\n"},
      {"seven-digit segment", {"--no-window", "--replay-diagnostic", seven}, {}, 2,
       "replay path must name a <stem>-NNNNNN.replay segment\n"},
      {"missing first segment", {"--no-window", "--replay-diagnostic", host.dir.file("a-000001.replay")}, {}, 2, ""},
      {"headless never records", {"--no-window", "--frames", "3"}, {"TESSEL_DIAGNOSTICS=1"}, 0, ""},
      {"cheats block capture",
       {"--no-window", "--frames", "3"},
       {"TESSEL_DIAGNOSTICS=1", "TESSEL_CHEATS=02000100:8:1"},
       0,
       "[tessel:diagnostics] replay capture disabled while TESSEL_CHEATS is active\n"},
  };
  for (const auto& c : cases) {
    const test::ProcessResult r = host.run("irq", c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    if (c.message[0] != '\0') {
      EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
    } else {
      EXPECT_FALSE(contains(r.err, "[tessel:diagnostics]")) << c.what << "\n" << r.err;
    }
    // The cases share one folder, so a diagnostics folder made by one of them would also fail the
    // cases after it.
    EXPECT_FALSE(fs::exists(host.dir.file("diagnostics"))) << c.what;
  }
}

}  // namespace
}  // namespace tessel
