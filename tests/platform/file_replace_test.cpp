/*
 * Moves real files about in a scratch folder to check two replacing moves, plain and durable, and
 * a third move that refuses to take a used name. The fixture makes a new folder for each test and
 * removes it afterwards, and its helpers read and write whole files in binary. Expected errors
 * come from system_error_text, so they match whatever wording the system has for the code. The
 * path test at the end needs no files.
 */
#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace tessel::platform {
namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessel_platform_XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // dir.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir;
};

TEST_F(FileReplaceTest, BothReplacesPutTheNewContentInPlace) {
  using Fn = bool (*)(const std::string&, const std::string&, std::string*);
  // The casts give both functions one pointer type, so the same body can run against each.
  for (Fn replace : {static_cast<Fn>(replace_file), static_cast<Fn>(replace_file_durable)}) {
    // Put back to "old" on each pass, because the first pass leaves "new" in the target.
    write(dir / "target", "old");
    write(dir / "target.tmp", "new");
    std::string error;
    ASSERT_TRUE(replace((dir / "target.tmp").string(), (dir / "target").string(), &error)) << error;
    EXPECT_EQ(read(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  }
}

TEST_F(FileReplaceTest, FailuresCarryTheSystemMessageAndKeepTheSource) {
  write(dir / "source", "data");
  std::string error;
  // The source exists, so ENOENT here comes from the target's missing folder.
  EXPECT_FALSE(replace_file((dir / "source").string(), (dir / "missing/target").string(), &error));
  EXPECT_EQ(error, system_error_text(ENOENT));
  EXPECT_FALSE(replace_file_durable((dir / "absent").string(), (dir / "target").string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read(dir / "source"), "data");
}

// A move that must not replace: anything already at the name (a file, a link, even a dangling
// one) makes it fail and both stay as they were.
TEST_F(FileReplaceTest, MoveWithoutReplaceNeverTakesAnotherEntrysName) {
  write(dir / "old.bad", "older copy");
  // The link leads nowhere, so a check that follows links would call this name free.
  fs::create_symlink(dir / "nowhere", dir / "link.bad");
  for (const char* taken : {"old.bad", "link.bad"}) {
    write(dir / "pack", "damaged");
    std::string error;
    bool exists = false;
    EXPECT_FALSE(move_file_no_replace((dir / "pack").string(), (dir / taken).string(), &error, &exists)) << taken;
    // The flag separates a taken name from other failures, so a caller can try another name
    // without comparing error text.
    EXPECT_TRUE(exists) << taken;
    EXPECT_EQ(error, system_error_text(EEXIST));
    EXPECT_EQ(read(dir / "pack"), "damaged");
  }
  EXPECT_EQ(read(dir / "old.bad"), "older copy");
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "nothing was written through the link";

  bool exists = true;
  // The error pointer may be null, and the flag is cleared on success.
  ASSERT_TRUE(move_file_no_replace((dir / "pack").string(), (dir / "pack.bad").string(), nullptr, &exists));
  EXPECT_FALSE(exists);
  EXPECT_FALSE(fs::exists(dir / "pack"));
  EXPECT_EQ(read(dir / "pack.bad"), "damaged");
  std::string error;
  EXPECT_FALSE(move_file_no_replace((dir / "absent").string(), (dir / "absent.bad").string(), &error, &exists));
  // The source is what is missing here and the new name is free, so the move fails without the
  // flag.
  EXPECT_FALSE(exists);
  EXPECT_EQ(error, system_error_text(ENOENT));
}

TEST(PathsTest, AbsolutePathsBeginWithASlash) {
  EXPECT_TRUE(is_absolute_path("/x"));
  EXPECT_FALSE(is_absolute_path("x/y"));
  EXPECT_FALSE(is_absolute_path("C:\\x"));
  EXPECT_FALSE(is_absolute_path(""));
}

}  // namespace
}  // namespace tessel::platform
