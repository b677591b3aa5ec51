// The observe server of a windowed session of the test host (on a private X
// server): run_status, queued savestates served at a frame boundary, reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "session/debug_client.h"
#include "session/serving_child.h"
#include "session/host_runner.h"
#include "host/xvfb_server.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

// Runs the host as a child process and talks to its observe server while the window is open. The
// steps build on each other: the savestate must be written before it can be loaded, and the
// failing load comes last to show that the session still ends normally.
TEST(ObserveMode, WindowedSessionAnswersAndQueuesSavestates) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  const std::string states = host.dir.file("states");
  test::DebugClient client;
  test::ProcessResult early;
  const pid_t pid = host.start_serving("demo", {"--window", "--frames", "240", "--state-dir", states, "--tcp-observe", "{port}"},
                                       {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy", "TESSEL_FORCE_INTERP=1"},
                                       client, &early);
  // A child that stopped before serving leaves its output in early. Two known messages mean that
  // the build lacks a feature and lead to a skip; anything else is a failure.
  if (pid < 0) {
    if (contains(early.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked";
    if (contains(early.err, "not available in this build")) GTEST_SKIP() << "no windowed mode";
    FAIL() << "no observe server\n" << early.err;
  }
  const std::string status = client.ask("{\"cmd\":\"run_status\"}");
  // Matches only up to the start of the program counter, because its value depends on when the
  // request arrives.
  EXPECT_TRUE(contains(status, "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x")) << status;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"step\"}"), "callback not wired"));
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"w.state\"}"), "{\"ok\":true,\"saved\":\"w.state\"}");
  // The request gave a bare file name, so the file must appear under the directory passed with
  // --state-dir.
  EXPECT_TRUE(fs::exists(fs::path(states) / "w.state"));
  const std::string loaded = client.ask("{\"cmd\":\"savestate_load\",\"path\":\"w.state\"}");
  EXPECT_TRUE(contains(loaded, "{\"ok\":true,\"pc\":")) << loaded;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"read_iwram\",\"addr\":0,\"len\":2}"), "\"ok\":true"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"savestate_load\",\"path\":\"missing.state\"}"), "\"ok\":false"));
  client.close();
  const test::ProcessResult r = host.finish(pid);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace tessel
