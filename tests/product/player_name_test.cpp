#include "product/player_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "session/session_test_support.h"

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

  // A folder that does not exist.
  EXPECT_FALSE(quor::save_player_name(dir.file("absent"), "X", &error));
  EXPECT_EQ(error, "Could not save your player name in this folder.");
  // The target cannot be replaced (a non-empty folder stands in its place): the old
  // contents stay and no temporary file is left.
  std::filesystem::remove(dir.file("player-name.txt"));
  std::filesystem::create_directories(dir.file("player-name.txt") + "/inside");
  error.clear();
  EXPECT_FALSE(quor::save_player_name(folder, "Y", &error));
  EXPECT_EQ(error, "Could not save your player name in this folder.");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("player-name.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("player-name.txt.tmp")));
}

}  // namespace
