// What a path names without opening it, one file under two names, and new folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "session/session_test_support.h"

namespace tessel::platform {
namespace {

TEST(PathFacts, KindsSizesAndIdentity) {
  test::ScratchDir dir;
  const std::string file = dir.file("file.bin"), link = dir.file("link.bin");
  const std::string other = dir.file("other.bin"), fifo = dir.file("fifo"), folder = dir.path().string();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("12345", 1, 5, f);
  // Closing flushes the five bytes; until then they may sit in the stream's buffer and the file
  // would still look empty.
  std::fclose(f);
  f = std::fopen(other.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Size is given for regular files only: a folder reports 0 even where the file system gives it a
  // size of its own. An empty path counts as missing.
  const struct {
    std::string path;
    PathFacts::Kind kind;
    uint64_t size;
  } cases[] = {
      {file, PathFacts::regular, 5},
      {link, PathFacts::regular, 5},  // links are followed
      {other, PathFacts::regular, 0},
      {folder, PathFacts::other, 0},
      {fifo, PathFacts::other, 0},
      {dir.file("none"), PathFacts::missing, 0},
      {"", PathFacts::missing, 0},
  };
  for (const auto& c : cases) {
    const PathFacts facts = path_facts(c.path);
    EXPECT_EQ(facts.kind, c.kind) << c.path;
    EXPECT_EQ(facts.size, c.size) << c.path;
  }
  EXPECT_TRUE(same_file(file, link));
  // The two paths differ as text but lead to one folder, so comparing the strings would not do.
  EXPECT_TRUE(same_file(folder, dir.file(".")));
  EXPECT_FALSE(same_file(file, other));
  EXPECT_FALSE(same_file(file, dir.file("none")));
  // Two equal names with nothing there are not the same file: both have to exist.
  EXPECT_FALSE(same_file(dir.file("none"), dir.file("none")));
}

TEST(PathFacts, MakeFolderTakesTheModeAndRefusesWhatExists) {
  test::ScratchDir dir;
  const std::string made = dir.file("private");
  ASSERT_TRUE(make_folder(made, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder is a failure even with the right mode, so success tells the caller that the
  // folder is new.
  EXPECT_FALSE(make_folder(made, 0700));
  // Only the last part of the path is made; a missing parent is not filled in.
  EXPECT_FALSE(make_folder(dir.file("missing/child"), 0700));
  EXPECT_FALSE(make_folder("", 0700));
}

}  // namespace
}  // namespace tessel::platform
