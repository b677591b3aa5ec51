// What stands where a settings or save file is expected, told without waiting on it, and the
// copy kept of a damaged file before it is replaced.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/damaged_copy.h"
#include "platform/regular_file.h"
#include "session/session_test_support.h"
#include "unreadable_file.h"

namespace tessel::platform {
namespace {

// Opening the FIFO for a blocking read would wait for a writer that never comes, so a check that
// opened its path would hang here.
TEST(RegularFileProblem, NamesWhatStandsThereWithoutOpeningIt) {
  test::ScratchDir dir;
  const auto at = [&](const char* name) { return dir.file(name); };
  test::write_file(at("file"), "bytes");
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(at("file").c_str(), at("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("to-zero").c_str()), 0);
  ASSERT_EQ(::symlink(at("fifo").c_str(), at("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink(at("folder").c_str(), at("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(at("gone").c_str(), at("dangling").c_str()), 0);
  // The link names itself, so following it ends in ELOOP, whose text appears in the expected
  // problem.
  ASSERT_EQ(::symlink(at("loop").c_str(), at("loop").c_str()), 0);
  // Binding is enough to create the socket entry; it needs no listener to be recognised.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is left alone, so the path stays terminated even
  // if it is cut short.
  std::strncpy(address.sun_path, at("socket").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const struct {
    std::string path;
    std::string problem;
    // True only where the name has no entry at all: a dangling link is a problem but not missing,
    // because the link itself is there.
    bool missing;
  } cases[] = {
      {at("file"), "", false},
      {at("to-file"), "", false},
      {at("nothing"), "", true},
      {at("folder"), "is a folder", false},
      {at("fifo"), "is a FIFO (a named pipe)", false},
      {"/dev/zero", "is a device", false},
      {at("socket"), "is a socket", false},
      {at("to-zero"), "links to a device", false},
      {at("to-fifo"), "links to a FIFO (a named pipe)", false},
      {at("to-folder"), "links to a folder", false},
      {at("dangling"), "is a link to nothing", false},
      {at("loop"), "is a link that cannot be followed (Too many levels of symbolic links)", false},
      {at("file/below"), "cannot be looked at (Not a directory)", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so a call that leaves the flag unwritten fails
    // the check.
    bool missing = !c.missing;
    EXPECT_EQ(regular_file_problem(c.path, &missing), c.problem) << c.path;
    EXPECT_EQ(missing, c.missing) << c.path;
  }
  ::close(sock);

  const std::string unreadable = test::run_where_unreadable(at("file"), dir.path().string(), [&] {
    // Starts true, so a flag left unwritten shows up as " (missing)" in the compared text.
    bool missing = true;
    const std::string problem = regular_file_problem(at("file"), &missing);
    return problem + (missing ? " (missing)" : "");
  });
  EXPECT_EQ(unreadable, "cannot be read (Permission denied)");
}

// A settings file that is there but is not read says why, in the words that follow its name; a
// path where nothing is says nothing, as it is no problem.
TEST(SettingsFileRead, SaysWhyAFileThatIsThereIsNotRead) {
  test::ScratchDir dir;
  const auto at = [&](const char* name) { return dir.file(name); };
  test::write_file(at("file"), "[KeyMap]\n");
  // Ten bytes against the limit of 9 passed below, while "[KeyMap]\n" is exactly nine: a file at
  // the limit is read and one byte more is refused.
  test::write_file(at("large"), "0123456789");
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("to-zero").c_str()), 0);
  const struct {
    std::string path;
    bool read;
    std::string problem;
  } cases[] = {
      {at("file"), true, ""},
      {at("nothing"), false, ""},
      {at("folder"), false, "is a folder"},
      {at("fifo"), false, "is a FIFO (a named pipe)"},
      {at("to-zero"), false, "links to a device"},
      {at("large"), false, "is too large for a settings file (10 bytes)"},
  };
  for (const auto& c : cases) {
    // Both strings start with old content to show that each call replaces it: the text is empty
    // after a failure, and the problem is empty after a success or when nothing is there.
    std::string text = "old";
    std::string problem = "old";
    EXPECT_EQ(read_settings_file(c.path, text, 9, &problem), c.read) << c.path;
    EXPECT_EQ(problem, c.problem) << c.path;
    EXPECT_EQ(text, c.read ? "[KeyMap]\n" : "") << c.path;
  }
  const std::string unreadable = test::run_where_unreadable(at("file"), dir.path().string(), [&] {
    std::string text;
    std::string problem;
    // The sum takes problem by reference and reads it after both operands are evaluated, so it
    // holds what the call wrote.
    return std::string(read_settings_file(at("file"), text, kSettingsFileLimit, &problem) ? "read" : "not read: ") +
           problem;
  });
  EXPECT_EQ(unreadable, "not read: cannot be read (Permission denied)");
}

// The copy holds the file's bytes exactly, a large one included; the same damage again names the
// copy made before, other damage takes the next name, and without a free name nothing is made.
TEST(DamagedCopy, KeepsTheFileAsItIsUnderAFreeName) {
  test::ScratchDir dir;
  const std::string path = dir.file("controls.ini");
  std::string large(3 << 20, '\0');
  // Fills the 3 MiB with varying bytes, zeros among them: the first three are 0, 247 and the low
  // byte of 494, which is 238. A copy that stopped at a zero byte would differ.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  // The steps share one folder and depend on their order. The third finds its bytes in the first
  // copy, the fourth has to look past that copy to the second, and the fifth differs from the
  // second only in its last byte, so comparing sizes or leading bytes would not be enough.
  const struct {
    std::string text;
    const char* copy;
  } steps[] = {
      {"first", "controls.ini.bad"},
      {large, "controls.ini.bad.2"},
      {"first", "controls.ini.bad"},
      {large, "controls.ini.bad.2"},
      {large.substr(0, large.size() - 1) + "x", "controls.ini.bad.3"},
  };
  for (const auto& s : steps) {
    test::write_file(path, s.text);
    EXPECT_EQ(keep_damaged_copy(path), dir.file(s.copy));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(test::read_file(dir.file(s.copy)) == s.text) << s.copy;
    EXPECT_TRUE(test::read_file(path) == s.text) << "the file itself is left as it is";
  }
  // With no file at the path there is nothing to keep, and the empty result says that no copy was
  // made.
  EXPECT_EQ(keep_damaged_copy(dir.file("nothing")), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A FIFO is turned down the same way, without waiting for a writer.
  EXPECT_EQ(keep_damaged_copy(dir.file("fifo")), "");

  test::ScratchDir full;
  test::write_file(full.file("a.ini"), "damaged");
  // Folders take a.ini.bad and then a.ini.bad.2 up to a.ini.bad.100; the first name carries no
  // number. A folder cannot be an earlier copy with the same bytes, so no candidate can be reused
  // either.
  for (int n = 1; n <= 100; ++n) {
    ASSERT_EQ(::mkdir(full.file("a.ini.bad" + (n == 1 ? std::string() : "." + std::to_string(n))).c_str(), 0700), 0);
  }
  EXPECT_EQ(keep_damaged_copy(full.file("a.ini")), "");
}

}  // namespace
}  // namespace tessel::platform
