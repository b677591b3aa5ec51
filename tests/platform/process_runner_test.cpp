// A child started with its output in a log: the log is a regular file or nothing is started.
#include "platform/process_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/host_test_support.h"
#include "platform/call_guards.h"

namespace tessel::platform {
namespace {

using test::ScratchDir;

int wait_for(int pid) {
  int code = -1;
  while (!poll_process(pid, &code)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return code;
}

// Output and error go to the log, input comes from /dev/null, the child works in its folder;
// without a log the output goes nowhere.
TEST(SpawnProcess, OutputGoesToTheLogOrNowhere) {
  ScratchDir dir;
  dir.write("game.log", "an old log that must go\n");
  // Where its descriptors 1 and 2 lead goes to the file named by $0; the rest to the log.
  const std::string script =
      "exec 3>&1 4>&2; readlink /proc/$$/fd/3 /proc/$$/fd/4 > \"$0\"; echo out; echo err >&2; "
      "readlink /proc/$$/fd/0; pwd";
  int pid = 0;
  std::string error;
  bool refused = true;
  ASSERT_TRUE(spawn_process({"/bin/sh", "-c", script, dir.file("fds.txt")}, dir.file("game.log"), dir.path(), &pid,
                            &error, &refused))
      << error;
  EXPECT_FALSE(refused);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(dir.read("game.log"), "out\nerr\n/dev/null\n" + dir.path() + "\n");
  EXPECT_EQ(dir.read("fds.txt"), dir.file("game.log") + "\n" + dir.file("game.log") + "\n");

  ASSERT_TRUE(spawn_process({"/bin/sh", "-c", script, dir.file("fds.txt")}, "", dir.path(), &pid, &error)) << error;
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(dir.read("fds.txt"), "/dev/null\n/dev/null\n");

  // A program that cannot start still leaves the new log, and says why.
  EXPECT_FALSE(spawn_process({dir.file("absent")}, dir.file("game.log"), dir.path(), &pid, &error, &refused));
  EXPECT_FALSE(refused);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(dir.read("game.log"), "");
}

// Whatever stands in the log's place that is not a regular file is refused before anything starts,
// by its path and what is wrong, and left as it is. The FIFO has no reader: an open that waited for
// one would come back interrupted with another reason, not hang.
TEST(SpawnProcess, ALogThatIsNoRegularFileIsRefusedByPathAndReason) {
  const struct {
    const char* what;
    std::function<void(const ScratchDir&)> arrange;
    const char* reason;
    bool unprivileged;
  } cases[] = {
      {"a FIFO", [](const ScratchDir& d) { ASSERT_EQ(::mkfifo(d.file("game.log").c_str(), 0600), 0); },
       "it is a FIFO (a named pipe), not a regular file", false},
      {"a folder", [](const ScratchDir& d) { ASSERT_EQ(::mkdir(d.file("game.log").c_str(), 0700), 0); },
       "a folder is in its place", false},
      {"a link to /dev/zero",
       [](const ScratchDir& d) { ASSERT_EQ(::symlink("/dev/zero", d.file("game.log").c_str()), 0); },
       "it is a link to a device, not a regular file", false},
      {"a folder the user cannot write", [](const ScratchDir& d) { ::chmod(d.path().c_str(), 0555); },
       "the folder is not writable", true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    c.arrange(dir);
    struct stat before {};
    const bool existed = ::lstat(dir.file("game.log").c_str(), &before) == 0;
    struct Outcome {
      bool started = false;
      bool refused = false;
      int pid = 0;
      std::string error;
    };
    bool lowered = true;
    const Outcome got = test::call_interrupted(
        [&] {
          Outcome o;
          o.started = spawn_process({"/bin/sh", "-c", "exit 0"}, dir.file("game.log"), dir.path(), &o.pid, &o.error,
                                    &o.refused);
          return o;
        },
        c.unprivileged, &lowered);
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(lowered) << c.what << ": could not run as an ordinary user";
    if (got.started) wait_for(got.pid);
    EXPECT_FALSE(got.started) << c.what;
    EXPECT_EQ(got.pid, 0) << c.what;
    EXPECT_TRUE(got.refused) << c.what;
    EXPECT_EQ(got.error, dir.file("game.log") + ": " + c.reason) << c.what;
    struct stat after {};
    EXPECT_EQ(::lstat(dir.file("game.log").c_str(), &after) == 0, existed) << c.what;
    if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode) << c.what << ": left as it was";
    }
  }
}

}  // namespace
}  // namespace tessel::platform
