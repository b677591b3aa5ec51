// TESSEL_FORCE_DRAWABLE is read once per process, so this runs in its own program.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/host_window.h"
#include "host/host_window_state.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

using testing::HasSubstr;

// The expected layout scales 240x160 to the full height: 1080 / 160 = 6.75, so the width is 240 *
// 6.75 = 1620 and (1920 - 1620) / 2 = 150 is left on each side.
TEST(ForcedDrawable, LayoutAndDrawableSizeFollowTheForcedSize) {
  test::use_headless_sdl();
  // Must be set before the window first looks at it.
  setenv("TESSEL_FORCE_DRAWABLE", "1920x1080", 1);
  HostWindow window;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(window.create(3, 240, 160, nullptr, nullptr, false, false, false, false));
  const std::vector<uint8_t> frame(240 * 160 * 3, 90);
  window.present_logical(frame.data());
  window.present_logical(frame.data());
  int w = 0, h = 0;
  EXPECT_TRUE(window.drawable_size(&w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // Changing the variable later has no effect: it was read once.
  setenv("TESSEL_FORCE_DRAWABLE", "1280x720", 1);
  EXPECT_TRUE(window.drawable_size(&w, &h));
  EXPECT_EQ(w, 1920);
  // Copied, because destroy() comes before the checks.
  const ContentRect r = window.state()->content;
  // The exit line is logged here, so the capture ends only afterwards.
  window.destroy();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("host_window: presentation drawable=1920x1080 output=720x480 window=720x480 "));
  EXPECT_THAT(err, HasSubstr("logical=240x160 layout=150,0 1620x1080\n"));
  // First and last match coincide: two frames, one log line.
  EXPECT_EQ(err.find("presentation drawable"), err.rfind("presentation drawable"));
  EXPECT_THAT(err, HasSubstr("session_health (exit) frames=2 "));
  EXPECT_EQ(r.x, 150);
  EXPECT_EQ(r.width, 1620);
  SDL_Quit();
}

}  // namespace
}  // namespace tessel
