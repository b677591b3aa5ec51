// TESSEL_DIAGNOSTICS_DUMP_FRAMES: per-frame machine dumps of a recording and
// of its replay. The variable is read once per process, so it is set before
// any capture runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "diagnostics/fake_replay_machine.h"
#include "diagnostics/replay_capture.h"
#include "diagnostics/replay_format.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// As a namespace-scope initialiser this runs ahead of the test body. The stored result lets the
// test stop at once if setenv failed.
const bool kDumpsWanted = ::setenv("TESSEL_DIAGNOSTICS_DUMP_FRAMES", "100-102", 1) == 0;

TEST(ReplayFrameDumps, FramesInTheRangeAreDumpedWhenRecordingAndWhenReplaying) {
  ASSERT_TRUE(kDumpsWanted);
  test::ScratchDir dir;
  ReplayCaptureSettings settings;
  settings.dir = dir.file("rec");
  test::FakeMachine m;
  testing::internal::CaptureStderr();
  std::string base;
  {
    // The inner scope destroys the recording capture before its segment is replayed, so the base
    // path is copied out first.
    ReplayCapture capture;
    ASSERT_TRUE(capture.start(settings, m.hooks()));
    for (int i = 0; i < 110; ++i) {
      m.step();
      capture.end_frame();
      m.keys = test::keys_for(m.frame);
      capture.record_input('h');
    }
    base = capture.base_path();
  }
  test::FakeMachine again;
  {
    ReplayCapture capture;
    ASSERT_TRUE(capture.replay(replay_segment_path(base, 1), settings, again.hooks()));
    // The replay loop sets no keys itself. The bound of 200 frames turns a replay that never ends
    // into a failed check instead of a hang.
    while (!capture.replay_finished() && !capture.replay_failed() && again.frame < 200) {
      again.step();
      capture.end_frame();
      capture.record_input('h');
    }
    EXPECT_TRUE(capture.replay_finished());
  }
  testing::internal::GetCapturedStderr();
  for (const char* kind : {".record.state", ".replay.state"}) {
    // Frames 99 and 103 lie just outside the range, which shows that 100 and 102 are both included
    // and nothing beyond them is dumped.
    for (int frame = 99; frame <= 103; ++frame) {
      const std::string path = base + "-frame-" + std::to_string(frame) + kind;
      EXPECT_EQ(fs::exists(path), frame >= 100 && frame <= 102) << path;
    }
  }
  const std::string dump = test::read_file(base + "-frame-101.record.state");
  EXPECT_EQ(dump, test::read_file(base + "-frame-101.replay.state"));
  // Two empty strings would also compare equal above, so the dump must have content.
  EXPECT_FALSE(dump.empty());
}

}  // namespace
}  // namespace tessel
