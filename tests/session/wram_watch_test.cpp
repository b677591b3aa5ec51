// The write watch (TESSEL_WRAM_TRACE) in every mode a session runs in:
// headless and windowed, each with and without present-in-place, a
// product's native_main and TCP-driven. Each ticks once per new frame.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/debug_client.h"
#include "session/serving_child.h"
#include "session/native_frame_control.h"
#include "session/run_game.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Shared by the --frames argument, the native main and the TCP command, so one pair of bounds fits
// every mode.
constexpr int kFrames = 12;

// Computed from the file's present bytes, so the digest arguments match whatever fixtures were
// built.
std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Plays the part of a product's own main. It sets the session's length itself, which is why the
// native case passes no --frames; a frame that cannot run ends it with a nonzero result.
int run_native_frames(NativeFrameControl& control) {
  for (int i = 0; i < kFrames; ++i) {
    if (!control.run_frame(0x3FF)) return 3;
  }
  return 0;
}

// The tick numbers ("f") of the watch's lines.
std::set<uint64_t> ticks_in(const std::string& path) {
  // A set, so several lines written in the same tick count once and its size is the number of
  // distinct ticks.
  std::set<uint64_t> ticks;
  for (const std::string& line : test::read_lines(path)) {
    unsigned long long f = 0;
    // Lines that do not open with a tick number are passed over.
    if (std::sscanf(line.c_str(), "{\"f\":%llu,", &f) == 1) ticks.insert(f);
  }
  return ticks;
}

// Runs the same demo once per mode, each with a trace file of its own, and then asks of each trace
// that its ticks run from 1 without a gap. The sessions share one process, so the variables set
// for one case are cleared before the next.
TEST(WramWatchModes, TicksOncePerFrameInEveryMode) {
#ifdef TESSEL_NO_GENERATED_UNITS
  GTEST_SKIP() << "no generated units";
#endif
  const std::string fixtures = TESSEL_FIXTURE_DIR;
  const std::string bios = fixtures + "/test_bios.bin";
  const std::string rom = fixtures + "/demo.gba";
  if (!fs::exists(bios) || !fs::exists(rom)) GTEST_SKIP() << "fixtures not built";
  test::ScratchDir dir;
  ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
  ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string frames = std::to_string(kFrames);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // False sets TESSEL_PRESENT_IN_PLACE to 0; true leaves it unset, so those cases run on the
    // default.
    bool present_in_place;
    bool native;
    bool tcp;
  };
  const Case cases[] = {
      {"headless, present-in-place", {"--no-window", "--frames", frames}, true, false, false},
      {"headless, unwinding", {"--no-window", "--frames", frames}, false, false, false},
      {"windowed, present-in-place", {"--window", "--uncapped", "--frames", frames}, true, false, false},
      {"windowed, unwinding", {"--window", "--uncapped", "--frames", frames}, false, false, false},
      {"native_main", {"--no-window"}, true, true, false},
      {"TCP-driven", {}, true, false, true},
  };
  for (const Case& c : cases) {
    // The case's index in the array, 0 to 5, names the file. This works only while the loop
    // variable is a reference into the array.
    const std::string trace = dir.file(std::string("trace-") + std::to_string(&c - cases) + ".jsonl");
    ::setenv("TESSEL_WRAM_TRACE", trace.c_str(), 1);
    if (!c.present_in_place) ::setenv("TESSEL_PRESENT_IN_PLACE", "0", 1);
    std::vector<std::string> args{dir.file("prog"), "--bios",   bios, "--bios-sha1", file_sha1(bios),
                                  "--rom",          rom,        "--rom-sha1", file_sha1(rom), "--save",
                                  dir.file("g.sav"), "--config", dir.file("none.toml")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    if (c.native) options.native_main = run_native_frames;
    int code = -1;
    std::string err;
    // One session; a TCP-driven one is driven by a client of its own once it listens.
    const auto run_session = [&](const std::vector<std::string>& session_args, uint16_t port) {
      // A TCP session may be tried again on another port; lines from the earlier attempt must not
      // count.
      std::remove(trace.c_str());
      // Shared with the client thread. It stays valid for the thread because the client is joined
      // before the lambda returns.
      std::atomic<bool> ended{false};
      std::thread client;
      if (port != 0) {
        client = std::thread([&ended, port, frames] {
          test::DebugClient tcp;
          if (!test::connect_when_listening(port, tcp, [&ended] { return ended.load(); })) return;
          // The TCP case has no frame count among its arguments: the client asks for the frames
          // and then ends the session with quit.
          tcp.ask("{\"cmd\":\"run_frames\",\"n\":" + frames + "}");
          tcp.ask("{\"cmd\":\"quit\"}");
        });
      }
      test::Argv argv(session_args);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      code = run_game(argv.argc(), argv.argv(), options);
      err = testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      // Set before the join: a client still waiting for a port that never opened gives up on
      // seeing it, whereas otherwise the join could wait on it.
      ended = true;
      if (client.joinable()) client.join();
    };
    if (c.tcp) {
      test::serve_on_some_port([&](uint16_t port) {
        // A fresh copy per attempt, so a second port does not add another --tcp to the arguments
        // of the first.
        std::vector<std::string> served = args;
        served.insert(served.end(), {"--tcp", std::to_string(port)});
        run_session(served, port);
        return test::says_port_taken(err, port) ? test::Offer::port_taken : test::Offer::serving;
      });
    } else {
      run_session(args, 0);
    }
    ::unsetenv("TESSEL_WRAM_TRACE");
    ::unsetenv("TESSEL_PRESENT_IN_PLACE");
    EXPECT_EQ(code, 0) << c.what << "\n" << err;
    // The demo redraws part of its picture in every frame; the first tick only
    // fills the shadows.
    const std::set<uint64_t> ticks = ticks_in(trace);
    // The checks below dereference the first and last tick, which an empty set does not have.
    // Moving on, instead of ending the test, still lets the other modes run.
    if (ticks.empty()) {
      ADD_FAILURE() << c.what << ": no line written";
      continue;
    }
    EXPECT_EQ(*ticks.begin(), 1u) << c.what;
    // Distinct ticks starting at 1 are as many as the largest only if none is missing: 1, 2, 4
    // gives three ticks against a largest of 4.
    EXPECT_EQ(ticks.size(), *ticks.rbegin()) << c.what << ": a frame without a tick";
    // A trace that stops early has no gap, so the count is bounded as well: 10 to 12 ticks for 12
    // frames.
    EXPECT_GE(ticks.size(), static_cast<size_t>(kFrames - 2)) << c.what;
    EXPECT_LE(ticks.size(), static_cast<size_t>(kFrames)) << c.what;
  }
  // These were set for the whole test and would otherwise carry over into later tests of the same
  // process.
  for (const char* v : {"TESSEL_MISS_FRAG", "TESSEL_COVERAGE_JSON", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER"}) {
    ::unsetenv(v);
  }
}

}  // namespace
}  // namespace tessel
