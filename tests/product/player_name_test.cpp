#include "product/player_name.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file_replace.h"
#include "session/session_test_support.h"
#include "unreadable_file.h"

namespace {

using quor::sanitize_player_name;
using tessel::test::read_file;
using tessel::test::ScratchDir;
using tessel::test::write_file;

TEST(PlayerName, Sanitizing) {
  const std::string e_acute = "\xC3\xA9";
  const std::string kanji = "\xE5\x90\x8D";  // 3 bytes
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"spaces and a control byte", "  Ann\x01" "e  ", "Anne"},
      {"empty", "", "Player"},
      {"only spaces and controls", " \t\x7F\x1F ", "Player"},
      {"tabs are control bytes, not trimmed spaces", "\tBo b\t", "Bo b"},
      {"UTF-8 kept", "Z" + e_acute + "o", "Z" + e_acute + "o"},
      {"60 ASCII bytes", std::string(60, 'x'), std::string(48, 'x')},
      {"exactly 48", std::string(48, 'y'), std::string(48, 'y')},
      // Byte 49 (index 48) is the middle byte of a 3-byte character starting at index 47.
      {"cut inside a 3-byte character", std::string(47, 'a') + kanji + "b", std::string(47, 'a')},
      {"cut right after a character", std::string(45, 'a') + kanji + "bc", std::string(45, 'a') + kanji},
      {"a space exposed by the cut stays", std::string(47, 'a') + " " + kanji, std::string(47, 'a') + " "},
      {"lone continuation byte", "ab\x80", "Player"},
      {"truncated sequence", "ab\xE5\x90", "Player"},
      {"overlong slash", "a\xC0\xAF", "Player"},
      {"encoded surrogate", "a\xED\xA0\x80", "Player"},
      {"above U+10FFFF", "a\xF4\x90\x80\x80", "Player"},
      {"0xFF", "\xFF", "Player"},
      {"NUL bytes dropped", std::string("N\0ame", 5), "Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_player_name(c.in), c.out) << c.what;
  EXPECT_FALSE(quor::is_valid_player_name(""));
  EXPECT_FALSE(quor::is_valid_player_name(" Ann"));
  EXPECT_FALSE(quor::is_valid_player_name(std::string(49, 'x')));
  EXPECT_TRUE(quor::is_valid_player_name("Player"));
}

TEST(PlayerName, EveryByteStringSanitizesToAValidName) {
  // Deterministic hostile strings: always 1 to 48 bytes without control bytes, valid unless
  // the cut exposed a trailing space.
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; ++round) {
    std::string s(next() % 80, '\0');
    // Mostly printable ASCII so that long valid names (and their cut) come up too.
    for (char& c : s) {
      const uint32_t r = next() >> 16;
      c = static_cast<char>(r % 4 == 0 ? r >> 4 : 32 + (r >> 4) % 95);
    }
    const std::string name = sanitize_player_name(s);
    ASSERT_GE(name.size(), 1u) << round;
    ASSERT_LE(name.size(), 48u) << round;
    for (char c : name) ASSERT_TRUE(static_cast<unsigned char>(c) >= 32 && c != 127) << round;
    ASSERT_TRUE(quor::is_valid_player_name(name) || name.back() == ' ') << round;
  }
}

TEST(PlayerName, LoadsTheSanitizedFile) {
  ScratchDir dir;
  const std::string folder = dir.path().string();
  EXPECT_EQ(quor::load_player_name(folder), "Player");  // missing
  write_file(dir.file("player-name.txt"), "");
  EXPECT_EQ(quor::load_player_name(folder), "Player");  // empty
  write_file(dir.file("player-name.txt"), "Mira");       // no line end
  EXPECT_EQ(quor::load_player_name(folder), "Mira");
  write_file(dir.file("player-name.txt"), "Mira\r\n");
  EXPECT_EQ(quor::load_player_name(folder), "Mira");
  write_file(dir.file("player-name.txt"), "\xFE\xFF");
  EXPECT_EQ(quor::load_player_name(folder), "Player");
  // Only the first 256 bytes are read: invalid UTF-8 after them does not matter.
  write_file(dir.file("player-name.txt"), std::string(256, 'k') + "\xFF");
  EXPECT_EQ(quor::load_player_name(folder), std::string(48, 'k'));
  // A folder or a FIFO in the file's place reads as nothing, without blocking.
  std::filesystem::remove(dir.file("player-name.txt"));
  ASSERT_EQ(::mkfifo(dir.file("player-name.txt").c_str(), 0600), 0);
  EXPECT_EQ(quor::load_player_name(folder), "Player");
  std::filesystem::remove(dir.file("player-name.txt"));
  std::filesystem::create_directory(dir.file("player-name.txt"));
  EXPECT_EQ(quor::load_player_name(folder), "Player");
}

TEST(PlayerName, SavesThroughADurableReplace) {
  ScratchDir dir;
  const std::string folder = dir.path().string();
  std::string error;
  ASSERT_TRUE(quor::save_player_name(folder, "  Old\x02 ", &error)) << error;
  EXPECT_EQ(read_file(dir.file("player-name.txt")), "Old");
  ASSERT_TRUE(quor::save_player_name(folder, "New name", &error)) << error;
  EXPECT_EQ(read_file(dir.file("player-name.txt")), "New name");  // raw bytes, no line end
  EXPECT_FALSE(std::filesystem::exists(dir.file("player-name.txt.tmp")));
  EXPECT_EQ(quor::load_player_name(folder), "New name");
}

// A name that cannot be saved says which file or folder is in the way and what to do about it;
// what stood there stays and no temporary file is left.
TEST(PlayerName, ASaveThatFailsNamesWhatIsInTheWay) {
  ScratchDir dir;
  const std::string folder = dir.path().string();
  const std::string target = dir.file("player-name.txt");
  const std::string lead = "Could not save your player name in this folder. ";
  const struct {
    const char* what;
    std::string folder;
    void (*plant)(const ScratchDir&);
    std::string reason;
  } cases[] = {
      {"a folder in the file's place", folder,
       [](const ScratchDir& d) { std::filesystem::create_directories(d.file("player-name.txt") + "/inside"); },
       target + " is a folder: move it away or rename it, and try again."},
      {"an empty folder in the file's place", folder,
       [](const ScratchDir& d) { std::filesystem::create_directory(d.file("player-name.txt")); },
       target + " is a folder: move it away or rename it, and try again."},
      {"a folder in the temporary file's place", folder,
       [](const ScratchDir& d) { std::filesystem::create_directories(d.file("player-name.txt.tmp") + "/inside"); },
       target + ".tmp is a folder: move it away or rename it, and try again."},
      {"a game folder that does not exist", dir.file("absent"), [](const ScratchDir&) {},
       dir.file("absent") + " is not a folder that exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(target);
    std::filesystem::remove_all(target + ".tmp");
    c.plant(dir);
    const bool folder_planted = std::filesystem::is_directory(target);
    std::string error;
    EXPECT_FALSE(quor::save_player_name(c.folder, "Y", &error));
    EXPECT_EQ(error, lead + c.reason);
    EXPECT_EQ(std::filesystem::is_directory(target), folder_planted) << "what stood there stays";
    EXPECT_FALSE(std::filesystem::is_regular_file(target + ".tmp"));
  }

  // A game folder the player cannot write (root writes anywhere: the save runs as another user).
  std::filesystem::remove_all(target);
  std::filesystem::remove_all(target + ".tmp");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::string answer = tessel::test::run_as_nobody([&] {
    std::string error;
    return quor::save_player_name(folder, "Y", &error) ? std::string("saved") : "refused: " + error;
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_NE(answer, "(the child as nobody failed)") << "cannot run as another user";
  ASSERT_EQ(answer.rfind("refused: ", 0), 0u) << "saved in a folder the player cannot write";
  const std::string error = answer.substr(9);
  EXPECT_EQ(error, lead + "You cannot write to " + folder +
                       ": give your user write access to that folder, or move the game to a folder of your own.");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Where the save's syncs stop when the process is killed in them, and the pipe that says so.
int g_stop_at_sync = 0;
int g_syncs = 0;
int g_stopped_fd = -1;
bool stopping_sync(const std::string&, int fd) {
  if (++g_syncs == g_stop_at_sync) {
    const char byte = 1;
    (void)!::write(g_stopped_fd, &byte, 1);
    for (;;) ::pause();
  }
  return ::fsync(fd) == 0;
}

// Killed in either sync of its replace, a save leaves the old name or the new one, whole.
TEST(PlayerName, ASaveKilledInItsSyncsLeavesTheOldNameOrTheNew) {
  const struct {
    const char* what;
    int stop_at;
    const char* left;
  } cases[] = {
      {"killed in the temporary file's sync", 1, "Old"},
      {"killed in the folder's sync after the move", 2, "New"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string folder = dir.path().string();
    ASSERT_TRUE(quor::save_player_name(folder, "Old", nullptr));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_stop_at_sync = c.stop_at;
      g_stopped_fd = ready[1];
      tessel::platform::set_sync_hook(stopping_sync);
      quor::save_player_name(folder, "New", nullptr);
      ::_exit(0);
    }
    ::close(ready[1]);
    const bool stopped = tessel::test::kill_once_ready(pid, ready[0]);
    ASSERT_TRUE(stopped) << "the save never reached the sync";
    EXPECT_EQ(read_file(dir.file("player-name.txt")), c.left);
    EXPECT_EQ(quor::load_player_name(folder), c.left);
  }
}

}  // namespace
