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
#include <random>
#include <string>

#include "session/debug_client.h"
#include "session/host_runner.h"

extern char** environ;

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

class XServer {
 public:
  XServer() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "640x480x24",
                          "-nolisten",     "tcp",        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    char buf[32] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {
      const ssize_t n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', got) != nullptr) break;
    }
    ::close(fds[0]);
    if (got > 0) display_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

TEST(ObserveMode, WindowedSessionAnswersAndQueuesSavestates) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  XServer x;
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  std::mt19937 rng(static_cast<unsigned>(::getpid()) * 104729u);
  const uint16_t port = static_cast<uint16_t>(20000 + rng() % 30000);
  const std::string states = host.dir.file("states");
  const pid_t pid = host.start("demo", {"--window", "--frames", "240", "--state-dir", states, "--tcp-observe",
                                        std::to_string(port)},
                               {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy", "TESSEL_FORCE_INTERP=1"});
  test::DebugClient client;
  if (!client.connect_to(port)) {
    ::kill(pid, SIGKILL);
    const test::ProcessResult r = host.finish(pid);
    if (contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked";
    if (contains(r.err, "not available in this build")) GTEST_SKIP() << "no windowed mode";
    FAIL() << "no observe server on " << port << "\n" << r.err;
  }
  const std::string status = client.ask("{\"cmd\":\"run_status\"}");
  EXPECT_TRUE(contains(status, "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x")) << status;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"step\"}"), "callback not wired"));
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"w.state\"}"), "{\"ok\":true,\"saved\":\"w.state\"}");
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
