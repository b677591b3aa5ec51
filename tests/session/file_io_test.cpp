// Whole-file reads: results and the messages built from them.
#include "session/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "session/image_resolution.h"
#include "session_test_support.h"

namespace tessel {
namespace {

TEST(FileIoTest, ReadRegularFileAndItsMessages) {
  test::ScratchDir dir;
  test::write_file(dir.file("data"), "abcdef");
  test::write_file(dir.file("empty"), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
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
    error.clear();
    bytes = read_whole_file(c.path, &error, c.limit);
    EXPECT_EQ(error, c.whole_error) << c.path;
  }
}

}  // namespace
}  // namespace tessel
