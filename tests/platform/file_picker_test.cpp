#include "platform/file_picker.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/message_box.h"

namespace tessel::platform {
namespace {

TEST(FilePickerTest, WithoutADisplayEveryRequestIsCancelled) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(file_picker_available());
  EXPECT_EQ(pick_file({"Select", {{"GBA ROM (*.gba;*.GBA)", "*.gba;*.GBA"}}}), "");
}

TEST(FilePickerTest, ZenityArgumentsAreSeparateWords) {
  // A title with shell characters stays one argument: no shell is involved.
  const std::vector<std::string> args =
      zenity_file_arguments({"Pick; rm -rf $HOME", {{"GBA BIOS (*.bin;*.BIN)", "*.bin;*.BIN"}, {"", "*"}}});
  const std::vector<std::string> want{"zenity", "--file-selection", "--title=Pick; rm -rf $HOME",
                                      "--file-filter=GBA BIOS (*.bin;*.BIN) | *.bin *.BIN"};
  EXPECT_EQ(args, want);
}

TEST(MessageBoxTest, TextGoesToStderrAndThePresenter) {
  std::string seen;
  set_message_box_presenter([&](MessageKind kind, const std::string& caption, const std::string& text) {
    seen = std::to_string(static_cast<int>(kind)) + caption + text;
  });
  testing::internal::CaptureStderr();
  show_message_box(MessageKind::warning, "GBA BIOS", "hash mismatch");
  const std::string err = testing::internal::GetCapturedStderr();
  set_message_box_presenter({});
  EXPECT_EQ(err, "GBA BIOS (warning): hash mismatch\n");
  EXPECT_EQ(seen, "1GBA BIOShash mismatch");
}

}  // namespace
}  // namespace tessel::platform
