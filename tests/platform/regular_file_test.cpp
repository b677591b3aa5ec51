// Opening a file for writing only when it is a regular file: what else stands in its place is
// refused at once, named, and left as it is.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "host/host_test_support.h"
#include "platform/call_guards.h"

namespace tessel::platform {
namespace {

using test::ScratchDir;

// Runs one table of path arrangements through open_regular_file_for_writing, each in a scratch
// folder of its own. A row arranges the folder, the open runs inside call_interrupted, and the
// descriptor and the reason come back together as one value. Rows with a reason must fail and
// leave the entry's type, and a regular file's text, as they were. Rows without one must yield an
// empty file, whose descriptor flags, written bytes and type are then checked.
struct Opened {
  int fd = -1;
  std::string reason;
};

// lstat does not follow links, so a link reports S_IFLNK whatever it points to. An entry that
// cannot be examined, such as a missing one, gives 0, which matches no file type.
mode_t entry_type(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

TEST(RegularFileForWriting, OpensOnlyARegularFileAndSaysWhyNot) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> arrange;
    const char* name;     // the path opened, in the scratch folder
    const char* reason;   // null: opened
    const char* written;  // the file the bytes reach when opened
    // Permission bits do not stop root, so these rows need an ordinary user to meet the refusal.
    bool unprivileged;
  };
  const Case cases[] = {
      {"nothing there: created", [](const ScratchDir&) {}, "log", nullptr, "log", false},
      {"an old file: emptied", [](const ScratchDir& d) { d.write("log", "an old log\n"); }, "log", nullptr, "log",
       false},
      {"a link to a file: followed",
       [](const ScratchDir& d) {
         d.write("kept.txt", "an old log\n");
         ASSERT_EQ(::symlink(d.file("kept.txt").c_str(), d.file("log").c_str()), 0);
       },
       "log", nullptr, "kept.txt", false},
      {"a folder", [](const ScratchDir& d) { ASSERT_EQ(::mkdir(d.file("log").c_str(), 0700), 0); }, "log",
       "a folder is in its place", nullptr, false},
      {"a FIFO nobody reads",
       [](const ScratchDir& d) { ASSERT_EQ(::mkfifo(d.file("log").c_str(), 0600), 0); }, "log",
       "it is a FIFO (a named pipe), not a regular file", nullptr, false},
      {"a link to a device", [](const ScratchDir& d) { ASSERT_EQ(::symlink("/dev/zero", d.file("log").c_str()), 0); },
       "log", "it is a link to a device, not a regular file", nullptr, false},
      {"a link to a FIFO",
       [](const ScratchDir& d) {
         ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink(d.file("fifo").c_str(), d.file("log").c_str()), 0);
       },
       "log", "it is a link to a FIFO (a named pipe), not a regular file", nullptr, false},
      {"a link to a folder",
       [](const ScratchDir& d) { ASSERT_EQ(::symlink(d.path().c_str(), d.file("log").c_str()), 0); }, "log",
       "it is a link to a folder", nullptr, false},
      {"a folder that is not there", [](const ScratchDir&) {}, "gone/log", "its folder does not exist", nullptr, false},
      {"a folder the user cannot write", [](const ScratchDir& d) { ::chmod(d.path().c_str(), 0555); }, "log",
       "the folder is not writable", nullptr, true},
      {"a file the user cannot write",
       [](const ScratchDir& d) {
         d.write("log", "an old log\n");
         ::chmod(d.file("log").c_str(), 0444);
       },
       "log", "the file is not writable", nullptr, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);  // reachable by the unprivileged cases
    c.arrange(dir);
    const std::string path = dir.file(c.name);
    const mode_t before = entry_type(path);
    // Only a plain file is read back: reading a FIFO could wait for a writer, and /dev/zero has no
    // end.
    const std::string old_text = before == S_IFREG ? dir.read(c.name) : "";
    bool lowered = true;
    const Opened got = test::call_interrupted(
        [&] {
          Opened o;
          o.fd = open_regular_file_for_writing(path, 0600, &o.reason);
          return o;
        },
        c.unprivileged, &lowered);
    ::chmod(dir.path().c_str(), 0755);
    // The row is skipped rather than the test ended, so the remaining rows still run.
    if (!lowered) {
      ADD_FAILURE() << c.what << ": could not run as an ordinary user";
      continue;
    }
    if (c.reason != nullptr) {
      EXPECT_EQ(got.fd, -1) << c.what;
      EXPECT_EQ(got.reason, c.reason) << c.what;
      // For "gone/log" the type before is 0, so this also checks that the refusal created nothing.
      EXPECT_EQ(entry_type(path), before) << c.what << ": left as it was";
      if (before == S_IFREG) {
        EXPECT_EQ(dir.read(c.name), old_text) << c.what;
      }
      // The expectations above do not stop the row, so a descriptor opened against them is still
      // closed.
      if (got.fd >= 0) ::close(got.fd);
      continue;
    }
    ASSERT_GE(got.fd, 0) << c.what << ": " << got.reason;
    EXPECT_EQ(got.reason, "") << c.what;
    EXPECT_EQ(dir.read(c.written), "") << c.what << ": emptied";
    // Masking O_NONBLOCK together with the access mode lets one comparison show both that the
    // descriptor is write-only and that the flag is clear.
    EXPECT_EQ(::fcntl(got.fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY) << c.what << ": blocking writes";
    EXPECT_NE(::fcntl(got.fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
    ASSERT_EQ(::write(got.fd, "new\n", 4), 4) << c.what;
    ::close(got.fd);
    EXPECT_EQ(dir.read(c.written), "new\n") << c.what;
    // Only a file the call created takes its mode from the 0600 passed in; an old file or a link
    // has permissions of its own.
    if (before == 0) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << c.what << ": created for its owner alone";
    }
    EXPECT_EQ(entry_type(path), before == 0 ? S_IFREG : before) << c.what << ": a link stays a link";
  }
}

}  // namespace
}  // namespace tessel::platform
