// Whole-file reads: results and the messages built from them.
#include "session/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session/image_resolution.h"
#include "session_test_support.h"

namespace tessel {
namespace {

// Each case takes one path through three calls: read_regular_file for the exact result, then
// load_file_bytes and read_whole_file for the text they make of a failure. For a missing file, a
// folder and a FIFO, load_file_bytes says "could not open", "could not read" and "could not stat",
// while read_whole_file says "open failed" for all three.
TEST(FileIoTest, ReadRegularFileAndItsMessages) {
  test::ScratchDir dir;
  test::write_file(dir.file("data"), "abcdef");
  test::write_file(dir.file("empty"), "");
  // Asserted because without the FIFO its case would only meet a missing path.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // Given to all three calls; only the 6 bytes of "abcdef" against a limit of 5 go over it.
    uint64_t limit;
    FileReadResult result;
    std::string load_error;   // load_file_bytes
    std::string whole_error;  // read_whole_file
  } cases[] = {
      {dir.file("data"), UINT64_MAX, FileReadResult::ok, "", ""},
      {dir.file("empty"), UINT64_MAX, FileReadResult::ok, "", ""},
      {dir.file("data"), 5, FileReadResult::too_large, dir.file("data") + " is too large (6 bytes, limit 5)",
       "file too large: " + dir.file("data") + " (6 bytes, limit 5 bytes)"},
      {dir.file("none"), UINT64_MAX, FileReadResult::cannot_open, "could not open " + dir.file("none"),
       "open failed: " + dir.file("none")},
      {dir.path().string(), UINT64_MAX, FileReadResult::directory, "could not read " + dir.path().string(),
       "open failed: " + dir.path().string()},
      // A FIFO is refused without waiting for a writer.
      {dir.file("fifo"), UINT64_MAX, FileReadResult::not_regular, "could not stat " + dir.file("fifo"),
       "open failed: " + dir.file("fifo")},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that the checks below show both an empty file and a failed read
    // clearing what the caller passed in.
    std::vector<uint8_t> bytes = {1, 2, 3};
    uint64_t size = 0;
    EXPECT_EQ(read_regular_file(c.path, bytes, c.limit, &size), c.result) << c.path;
    const bool ok = c.result == FileReadResult::ok;
    if (ok) {
      const std::string text = test::read_file(c.path);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text) << c.path;
      EXPECT_EQ(size, text.size()) << c.path;
    } else {
      EXPECT_TRUE(bytes.empty()) << c.path;
    }
    std::string error;
    EXPECT_EQ(load_file_bytes(c.path, bytes, &error, c.limit), ok) << c.path;
    EXPECT_EQ(error, c.load_error) << c.path;
    // Keeps text left by load_file_bytes from being taken for the message of read_whole_file.
    error.clear();
    bytes = read_whole_file(c.path, &error, c.limit);
    EXPECT_EQ(error, c.whole_error) << c.path;
  }
}

// What a planted file, link or folder at the temporary name or at the target
// does to a durable write: the bytes never land in another file, a folder is
// never moved, and no temporary file stays behind.
TEST(FileIoTest, DurableWriteNeverWritesThroughWhatStandsThere) {
  namespace fs = std::filesystem;
  // What is put in place before the write: stale_temp and the temp_ kinds stand at the target's
  // name plus ".tmp", the target_ kinds at the target itself.
  enum class Plant { stale_temp, temp_link, temp_dangling_link, temp_hard_link, temp_folder, target_folder,
                     target_link };
  const struct {
    const char* name;
    Plant plant;
    DurableWriteResult result;
  } cases[] = {
      {"a torn temporary file of an earlier write", Plant::stale_temp, DurableWriteResult::ok},
      {"a link at the temporary name", Plant::temp_link, DurableWriteResult::ok},
      {"a dangling link at the temporary name", Plant::temp_dangling_link, DurableWriteResult::ok},
      {"a hard link at the temporary name", Plant::temp_hard_link, DurableWriteResult::ok},
      {"a folder at the temporary name", Plant::temp_folder, DurableWriteResult::cannot_open},
      {"a folder at the target", Plant::target_folder, DurableWriteResult::replace_failed},
      {"a link at the target", Plant::target_link, DurableWriteResult::ok},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const std::string target = dir.file("t.state");
    const std::string temp = target + ".tmp";
    const std::string outside = dir.file("outside");
    // The links planted below lead to this file, so a change in its content would show a write
    // that went through one of them.
    test::write_file(outside, "precious");
    const bool target_is_folder = c.plant == Plant::target_folder;
    if (target_is_folder) {
      // Writing a file inside makes the target a folder, and a rename cannot put a regular file
      // over a folder.
      test::write_file(target + "/inner", "kept");
    } else if (c.plant == Plant::target_link) {
      fs::create_symlink(outside, target);
    } else {
      test::write_file(target, "old");
    }
    switch (c.plant) {
      case Plant::stale_temp: test::write_file(temp, "ne"); break;
      case Plant::temp_link: fs::create_symlink(outside, temp); break;
      // A plain creating open through this link would bring "nowhere" into being, which is why its
      // absence is checked after the write.
      case Plant::temp_dangling_link: fs::create_symlink(dir.file("nowhere"), temp); break;
      // A hard link shares its data with "outside" and is not a symbolic link, so truncating or
      // writing the file found at the temporary name would change "precious". The bytes have to go
      // into a newly made file.
      case Plant::temp_hard_link: fs::create_hard_link(outside, temp); break;
      case Plant::temp_folder: test::write_file(temp + "/inner", "kept"); break;
      default: break;
    }
    const std::string bytes = "new";
    std::string error;
    EXPECT_EQ(write_file_durably(target, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &error),
              c.result)
        << c.name;
    EXPECT_EQ(test::read_file(outside), "precious") << c.name;
    EXPECT_FALSE(fs::exists(dir.file("nowhere"))) << c.name;
    EXPECT_FALSE(fs::exists(target + ".bak")) << c.name;
    // With a folder at the temporary name the write fails before it touches the target, so "old"
    // stays. The checks after this branch expect the temporary name to be free and cannot apply
    // here.
    if (c.plant == Plant::temp_folder) {
      EXPECT_EQ(test::read_file(temp + "/inner"), "kept") << c.name;
      EXPECT_EQ(test::read_file(target), "old") << c.name;
      continue;
    }
    // symlink_status looks at the name itself; exists on the bare path would follow a dangling
    // link and report nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.name;
    if (target_is_folder) {
      EXPECT_EQ(test::read_file(target + "/inner"), "kept") << c.name;
      EXPECT_NE(error.find("cannot replace " + target), std::string::npos) << c.name << ": " << error;
    } else {
      // A link at the target is itself replaced by the new file, while the file it led to keeps
      // its content.
      EXPECT_FALSE(fs::is_symlink(target)) << c.name;
      EXPECT_EQ(test::read_file(target), "new") << c.name;
    }
  }
}

// A missing path counts as replaceable, and an existing file is judged by its leading bytes.
// allow_torn also admits a file that ends before the mark "GBAS" is complete, such as "GB" or an
// empty one, but not one whose bytes differ from the mark.
TEST(FileIoTest, ReplaceableFileTakesOnlyAFileOfItsKind) {
  namespace fs = std::filesystem;
  test::ScratchDir dir;
  test::write_file(dir.file("state"), "GBAS and more");
  // Split in two because a hex escape takes in the hex digits that follow it, and the E would
  // become part of it.
  test::write_file(dir.file("other"), "\x7f" "ELF");
  test::write_file(dir.file("empty"), "");
  test::write_file(dir.file("torn"), "GB");
  test::write_file(dir.file("folder/inner"), "x");
  fs::create_symlink(dir.file("state"), dir.file("link"));
  // Must be refused as a link, though a check that follows links would take it for a missing file.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool allow_torn;
    const char* refusal;  // null: replaceable
  } cases[] = {
      {"missing", false, nullptr},
      {"state", false, nullptr},
      {"torn", true, nullptr},
      {"empty", true, nullptr},
      {"torn", false, " is not a savestate file; refusing to replace it"},
      {"empty", false, " is not a savestate file; refusing to replace it"},
      {"other", true, " is not a savestate file; refusing to replace it"},
      {"folder", false, " is a folder; refusing to replace it"},
      {"link", false, " is a symbolic link; refusing to replace it"},
      {"dangling", true, " is a symbolic link; refusing to replace it"},
      {"fifo", false, " is not a regular file; refusing to replace it"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::string path = dir.file(c.name);
    EXPECT_EQ(replaceable_file(path, "GBAS", "a savestate file", c.allow_torn, error), c.refusal == nullptr)
        << c.name;
    // An accepted path must leave the error empty; a refusal starts with the path.
    EXPECT_EQ(error, c.refusal ? path + c.refusal : "") << c.name;
  }
}

TEST(FileIoTest, PrivateFolderIsMadeOwnerOnlyAndCheckedAsItStands) {
  namespace fs = std::filesystem;
  test::ScratchDir dir;
  std::string error;
  const std::string made = dir.file("a/b/c");
  ASSERT_TRUE(make_private_folder(made, error)) << error;
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  // Folders made on the way get the same owner-only mode as the last one.
  EXPECT_EQ(fs::status(dir.file("a")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(make_private_folder(made, error)) << error;

  fs::create_directory(dir.file("shared"));
  // Set in a separate step because the umask limits the mode a new folder gets.
  fs::permissions(dir.file("shared"), fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  EXPECT_FALSE(make_private_folder(dir.file("shared"), error));
  EXPECT_EQ(error, "folder " + dir.file("shared") + " is writable by group or others");
  // The folders on the way count too, not the last one alone.
  EXPECT_FALSE(make_private_folder(dir.file("shared/inner"), error));
  // The message names the folder that caused the refusal, not the one asked for.
  EXPECT_EQ(error, "folder " + dir.file("shared") + " is writable by group or others");
  EXPECT_FALSE(fs::exists(dir.file("shared/inner"))) << "nothing is made below a folder that is refused";
  // A link this user made, in a folder no one else can change, leads to the folder it names.
  fs::create_directory_symlink(made, dir.file("linked"));
  EXPECT_TRUE(make_private_folder(dir.file("linked"), error)) << error;
  fs::create_directory_symlink(made, dir.file("shared/linked"));
  // The link leads to the same good folder as "linked", but it lies in a folder others can write,
  // where they could exchange it.
  EXPECT_FALSE(make_private_folder(dir.file("shared/linked"), error));
  EXPECT_EQ(error, "folder " + dir.file("shared") + " is writable by group or others");
  test::write_file(dir.file("file"), "x");
  EXPECT_FALSE(make_private_folder(dir.file("file"), error));
  EXPECT_EQ(error, dir.file("file") + " is not a folder");
}

}  // namespace
}  // namespace tessel
