// The invitation channel: a private folder and socket, one listener per game executable, stale
// sockets replaced, frames answered, and a game that does not answer counted as not taking it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/invite_channel.h"

namespace tessel::platform {
namespace {

// Points XDG_RUNTIME_DIR at a scratch folder before a listener starts, because the socket folder
// is made beneath it. The executable only has to exist as a file; its content is a single byte.
class InviteChannel : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/invite-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    exe_ = dir_ + "/game";
    std::ofstream(exe_) << "x";
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_, exe_;
};

TEST_F(InviteChannel, PrivateSocketOneListenerAndReplies) {
  InviteListener a;
  std::string error;
  // The byte the handler returns is the answer the sender gets: 1 for "hi" arrives as
  // kInviteTaken, and 0 for other text as kInviteNotTaken.
  ASSERT_TRUE(a.start(exe_, [](const std::string& b) { return static_cast<uint8_t>(b == "hi" ? 1 : 0); }, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/quor-invite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(send_invitation(exe_, "hi", 750), kInviteTaken);
  EXPECT_EQ(send_invitation(exe_, "other", 750), kInviteNotTaken);
  // One byte over the limit gives the same result as having no listener, although one is running.
  EXPECT_EQ(send_invitation(exe_, std::string(kInviteMaxBytes + 1, 'x'), 750), kInviteNoGame);
  InviteListener b;
  // The same executable leads to the same socket, so the second listener is refused as long as the
  // first one runs.
  EXPECT_FALSE(b.start(exe_, [](const std::string&) { return uint8_t{1}; }, &error));
  EXPECT_EQ(error, "another copy of the game takes invitations");
  a.stop();
  EXPECT_NE(::access(a.path().c_str(), F_OK), 0) << "stopping removes the socket";
  EXPECT_EQ(send_invitation(exe_, "hi", 750), kInviteNoGame);
}

TEST_F(InviteChannel, StaleSocketIsReplacedAndOpenFoldersRefused) {
  std::string path, error;
  // This call also makes the private folder, which bind needs to exist below.
  ASSERT_TRUE(invite_socket_path(exe_, true, &path, &error)) << error;
  // A socket file left by a crashed game: bound once, never listening now.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Bind creates the socket file and closing the descriptor leaves it behind, so the name exists
  // but a connection is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(send_invitation(exe_, "hi", 750), kInviteNoGame);
  InviteListener l;
  ASSERT_TRUE(l.start(exe_, [](const std::string&) { return uint8_t{2}; }, &error)) << error;
  EXPECT_EQ(send_invitation(exe_, "hi", 750), kInviteTakenBusy);
  l.stop();
  ::chmod((dir_ + "/quor-invite").c_str(), 0755);
  // Mode 0755 lets others read but not write, and that is already enough for the folder to be
  // refused.
  EXPECT_FALSE(invite_socket_path(exe_, true, &path, &error));
  EXPECT_NE(error.find("is not a private folder"), std::string::npos) << error;
  EXPECT_FALSE(invite_socket_path(dir_ + "/missing", true, &path, &error));
}

}  // namespace
}  // namespace tessel::platform
