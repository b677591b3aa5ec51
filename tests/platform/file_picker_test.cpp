/*
 * Checks how a chosen path, a cancel and a missing dialog are told apart, with no real dialog on
 * screen. Display variables are removed, or a shell script named zenity is put first on PATH, and
 * the same answer is read through pick_file and show_file_picker. These tests change the
 * environment of the whole process, so the script test puts PATH back and removes its folder at
 * the end. The message box test captures stderr and installs a presenter of its own.
 */
#include "platform/file_picker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/message_box.h"

namespace tessel::platform {
namespace {

TEST(FilePickerTest, WithoutADisplayNoDialogIsShown) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(file_picker_available());
  EXPECT_EQ(pick_file({"Select", {{"GBA ROM (*.gba;*.GBA)", "*.gba;*.GBA"}}}), "");
  // The path is empty after a cancel too, so only the outcome tells the two apart.
  EXPECT_EQ(show_file_picker({"Select", {}}).outcome, FilePickOutcome::unavailable) << "no dialog was shown";
}

TEST(FilePickerTest, ZenityArgumentsAreSeparateWords) {
  // A title with shell characters stays one argument: no shell is involved.
  const std::vector<std::string> args =
      zenity_file_arguments({"Pick; rm -rf $HOME", {{"GBA BIOS (*.bin;*.BIN)", "*.bin;*.BIN"}, {"", "*"}}});
  // Semicolons in the pattern become spaces, so "*.bin;*.BIN" ends as "*.bin *.BIN"; the second
  // filter, which has an empty name, adds no argument.
  const std::vector<std::string> want{"zenity", "--file-selection", "--title=Pick; rm -rf $HOME",
                                      "--file-filter=GBA BIOS (*.bin;*.BIN) | *.bin *.BIN"};
  EXPECT_EQ(args, want);
}

TEST(FilePickerTest, ZenityAnswersThroughItsOutputAndExitCode) {
  char folder[] = "/tmp/tessel-picker-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string zenity = std::string(folder) + "/zenity";
  // Copied into a string, because the pointer from getenv may no longer hold after setenv.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(folder) + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);
  struct Case {
    const char* script;
    const char* want;
    FilePickOutcome outcome;
  };
  const Case cases[] = {
      {"printf '/games/demo.gba\\n'", "/games/demo.gba", FilePickOutcome::chosen},
      {"printf '/games/demo.gba\\n'; exit 1", "", FilePickOutcome::cancelled},
      {"exit 0", "", FilePickOutcome::cancelled},  // confirmed with nothing chosen
      {"head -c 66000 /dev/zero | tr '\\0' a", "", FilePickOutcome::cancelled},  // no path is that long
      {"echo 'cannot open display' >&2; exit 255", "", FilePickOutcome::unavailable},
      {"kill -9 $$", "", FilePickOutcome::unavailable},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the script is complete, and no
    // longer open for writing, when it is run.
    std::ofstream(zenity) << "#!/bin/sh\n" << c.script << "\n";
    ::chmod(zenity.c_str(), 0755);
    EXPECT_TRUE(file_picker_available());
    EXPECT_EQ(pick_file({"Select", {}}), c.want) << c.script;
    const FilePickResult r = show_file_picker({"Select", {}});
    EXPECT_EQ(r.outcome, c.outcome) << c.script;
    EXPECT_EQ(r.path, c.want) << c.script;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unlink(zenity.c_str());
  ::rmdir(folder);
}

TEST(MessageBoxTest, TextGoesToStderrAndThePresenter) {
  std::string seen;
  set_message_box_presenter([&](MessageKind kind, const std::string& caption, const std::string& text) {
    seen = std::to_string(static_cast<int>(kind)) + caption + text;
  });
  testing::internal::CaptureStderr();
  show_message_box(MessageKind::warning, "GBA BIOS", "hash mismatch");
  const std::string err = testing::internal::GetCapturedStderr();
  // The presenter refers to the local variable seen, so it has to be removed before this test
  // returns.
  set_message_box_presenter({});
  EXPECT_EQ(err, "GBA BIOS (warning): hash mismatch\n");
  EXPECT_EQ(seen, "1GBA BIOShash mismatch");
}

}  // namespace
}  // namespace tessel::platform
