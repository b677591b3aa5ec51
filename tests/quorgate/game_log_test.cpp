// "Launch game" with something other than a writable regular file where the game log goes: the
// launch is refused at once, and the status line names the log and what is wrong with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/host_test_support.h"
#include "platform/call_guards.h"
#include "platform/digest.h"
#include "platform/file_digest.h"
#include "platform/process_runner.h"
#include "quorgate/launcher.h"

namespace quor {
namespace {

using tessel::test::ScratchDir;

std::string digest_of(const std::string& path, tessel::platform::DigestAlgorithm algorithm) {
  std::string hex;
  EXPECT_TRUE(tessel::platform::file_digest_hex(path, algorithm, &hex)) << path;
  return hex;
}

// Three images the launcher accepts and a stand-in game host that would write to the log.
void lay_out_game_folder(const ScratchDir& dir, LauncherState& s) {
  dir.write("us.gba", std::string(4194304, 'u'));
  dir.write("jp.gba", std::string(8388608, 'j'));
  dir.write("bios.bin", std::string(16384, 'b'));
  set_expected_digest(kUsCartridge, digest_of(dir.file("us.gba"), tessel::platform::DigestAlgorithm::sha256));
  set_expected_digest(kJpCartridge, digest_of(dir.file("jp.gba"), tessel::platform::DigestAlgorithm::sha256));
  set_expected_digest(kGbaBios, digest_of(dir.file("bios.bin"), tessel::platform::DigestAlgorithm::sha1));
  dir.write("quorhost", "#!/bin/sh\necho the game ran\n");
  ::chmod(dir.file("quorhost").c_str(), 0755);
  s.folder = dir.path();
  s.files[kUsCartridge].path = "us.gba";
  s.files[kJpCartridge].path = "jp.gba";
  s.files[kGbaBios].path = "bios.bin";
}

struct LaunchOutcome {
  std::string status;
  bool status_error = false;
  bool game_running = false;
  int game_pid = 0;
  std::string pending_join_code;
};

// The FIFO has no reader, so an open that waited for one would hang "Launch game"; here it comes
// back interrupted with another status instead.
TEST(LauncherGameLog, ALaunchRefusedByTheLogNamesItAndWhy) {
  const struct {
    const char* what;
    std::function<void(const ScratchDir&)> arrange;
    const char* reason;
    bool unprivileged;
  } cases[] = {
      {"a FIFO", [](const ScratchDir& d) { ASSERT_EQ(::mkfifo(d.file("last-game.log").c_str(), 0600), 0); },
       "it is a FIFO (a named pipe), not a regular file", false},
      {"a folder", [](const ScratchDir& d) { ASSERT_EQ(::mkdir(d.file("last-game.log").c_str(), 0700), 0); },
       "a folder is in its place", false},
      {"a link to /dev/zero",
       [](const ScratchDir& d) { ASSERT_EQ(::symlink("/dev/zero", d.file("last-game.log").c_str()), 0); },
       "it is a link to a device, not a regular file", false},
      {"a game folder the player cannot write", [](const ScratchDir& d) { ::chmod(d.path().c_str(), 0555); },
       "the folder is not writable", true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    LauncherState s;
    lay_out_game_folder(dir, s);
    s.pending_join_code = "QUOR1-waiting";
    c.arrange(dir);
    bool lowered = true;
    const LaunchOutcome got = tessel::test::call_interrupted(
        [&] {
          launch_game(s);
          return LaunchOutcome{s.status, s.status_error, s.game_running, s.game_pid, s.pending_join_code};
        },
        c.unprivileged, &lowered);
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(lowered) << c.what << ": could not run as an ordinary user";
    if (got.game_pid != 0) {
      int code = 0;
      while (!tessel::platform::poll_process(got.game_pid, &code)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(got.status, "Cannot create the game log in the launcher folder. " + dir.file("last-game.log") + ": " +
                              c.reason + ".")
        << c.what;
    EXPECT_TRUE(got.status_error) << c.what;
    EXPECT_FALSE(got.game_running) << c.what;
    EXPECT_EQ(got.game_pid, 0) << c.what << ": nothing started";
    EXPECT_EQ(got.pending_join_code, "QUOR1-waiting") << c.what << ": kept for the next attempt";
  }
}

}  // namespace
}  // namespace quor
