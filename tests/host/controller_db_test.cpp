/*
 * Checks how the gamepad mapping file of a given folder is added to SDL's built-in mappings. Each
 * call to controller_db gives a loaded flag, a count of added mappings and a message, and logs to
 * stderr, which the tests capture. SDL's game controller subsystem must be running first, so the
 * fixture starts it for each test.
 */
#include "host/controller_db.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host_test_support.h"

namespace tessel {
namespace {

class ControllerDbTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError(); }
  void TearDown() override { SDL_Quit(); }
  test::ScratchDir dir;
};

TEST_F(ControllerDbTest, MissingEmptyDirectoryAndMapping) {
  testing::internal::CaptureStderr();
  ControllerDbResult r = controller_db(dir.path());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.message, "controllerdb.txt missing; using built-in SDL2 mappings.");
  EXPECT_EQ(err, "controller_db: " + dir.file("controllerdb.txt") + " missing; using built-in SDL2 mappings\n");

  // A folder under the file's name exists but cannot be loaded as a mapping file.
  ASSERT_EQ(mkdir(dir.file("controllerdb.txt").c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  r = controller_db(dir.path());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.mappings_added, 0);
  // Frees the name, so that the write below can create a real file.
  rmdir(dir.file("controllerdb.txt").c_str());

  // An empty file still counts as loaded, with 0 mappings.
  dir.write("controllerdb.txt", "");
  testing::internal::CaptureStderr();
  r = controller_db(dir.path());
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.mappings_added, 0);
  EXPECT_EQ(r.message, "controllerdb.txt loaded.");
  EXPECT_EQ(err, "controller_db: loaded " + dir.file("controllerdb.txt") + " (0 mappings added)\n");

  // The comment line is not counted, and SDL takes only mappings for the platform it runs on.
  dir.write("controllerdb.txt",
            "# comment\n"
            "03000000aaaa0000bbbb000000000000,Test Pad,a:b0,b:b1,platform:Linux,\n");
  testing::internal::CaptureStderr();
  r = controller_db(dir.path());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.mappings_added, 1);
}

TEST_F(ControllerDbTest, UnreadableFileAndNonAsciiFolder) {
  // UTF-8 bytes for two accented letters in the folder name.
  const std::string sub = dir.file("d\xC3\xA9j\xC3\xA0");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::FILE* f = std::fopen((sub + "/controllerdb.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("03000000aaaa0000cccc000000000000,Other Pad,a:b0,platform:Linux,\n", f);
  std::fclose(f);
  testing::internal::CaptureStderr();
  ControllerDbResult r = controller_db(sub);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.loaded);

  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  chmod((sub + "/controllerdb.txt").c_str(), 0);
  testing::internal::CaptureStderr();
  r = controller_db(sub);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.loaded);
  // rfind from position 0 tests the prefix only, as the reason after it can vary.
  EXPECT_EQ(r.message.rfind("controllerdb.txt could not load: ", 0), 0u) << r.message;
}

}  // namespace
}  // namespace tessel
