/*
 * Checks how a requested or measured size becomes a ViewLayout, meaning a width and height plus
 * the margins around the 240x160 picture, and how a session takes one over. The first tests call
 * the compute functions directly and compare numbers. The ApplyViewTest case applies layouts to a
 * session put together by hand, and the last test sends its request through the command line of
 * run_game. Both of these observe the session through hooks that write to the globals in the
 * middle of the file.
 */
#include "session/view_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"
#include "session/run_game.h"
#include "session/session_state.h"
#include "session_test_support.h"

namespace tessel {
namespace {

// The width is 240 plus both margins, and an odd pixel goes to the right: 481 leaves 241, split
// 120/121. Requests or maxima below 240 still give 240. With unlimited set the game's maximum is
// ignored, but the cap still holds, so 2000 becomes 1280.
TEST(ViewLayoutTest, StartupWidthChoice) {
  struct Case {
    // Signed, so that a negative request can reach the function; -5 comes back as the plain 240.
    int64_t requested;
    uint32_t max;
    bool unlimited;
    uint32_t width, left, right;
  } cases[] = {
      {1000, 481, false, 481, 120, 121}, {239, 481, false, 240, 0, 0},     {400, 240, false, 240, 0, 0},
      {400, 100, false, 240, 0, 0},      {2000, 5000, false, 1280, 520, 520}, {2000, 240, true, 1280, 520, 520},
      {285, 1280, false, 285, 22, 23},   {-5, 1280, false, 240, 0, 0},
  };
  for (const Case& c : cases) {
    const ViewLayout l = compute_view_layout(c.requested, c.max, c.unlimited, kViewWidthCap);
    EXPECT_EQ(l.width, c.width) << c.requested << " max " << c.max;
    EXPECT_EQ(l.left, c.left) << c.requested;
    EXPECT_EQ(l.right, c.right) << c.requested;
    EXPECT_EQ(l.height, 160u);
    EXPECT_EQ(l.top + l.bottom, 0u);
  }
}

// The layout takes the drawable's shape: at 1920x1080, 160 lines need 284.4 columns, so 284 with
// margins of 22. A tall drawable grows in height instead, if the maximum allows: 240 * 1920 / 1080
// is 426.7, so 427 lines, and the 267 extra split 133/134. A zero side gives the plain view, and
// 4000x100 stops at the maximum of 300.
TEST(ViewLayoutTest, ResizeLayoutFollowsTheDrawable) {
  struct Case {
    int dw, dh;
    uint32_t max_w, max_h;
    ViewLayout want;
  } cases[] = {
      {1920, 1080, 428, 160, {284, 22, 22, 160, 0, 0}},
      {1080, 1920, 1280, 160, {240, 0, 0, 160, 0, 0}},
      {1080, 1920, 1280, 864, {240, 0, 0, 427, 133, 134}},
      {0, 1080, 428, 160, {240, 0, 0, 160, 0, 0}},
      {4000, 100, 300, 160, {300, 30, 30, 160, 0, 0}},
  };
  for (const Case& c : cases) {
    const ViewLayout l = compute_resize_layout(c.dw, c.dh, c.max_w, c.max_h);
    EXPECT_TRUE(l == c.want) << c.dw << "x" << c.dh << " -> " << l.width << "/" << l.left << "/" << l.right << " "
                             << l.height << "/" << l.top << "/" << l.bottom;
  }
}

TEST(ViewLayoutTest, DensityLayout) {
  // 0.3 mm guest pixels on a 10 px/mm display: 3 drawable pixels per guest pixel.
  const ViewLayout l = compute_density_layout(960, 600, 1280, 864, 0.3f, 10.0f, 1.0f);
  // 960 / 3 columns and 600 / 3 lines; the 80 and 40 beyond 240x160 become margins, hence a top of
  // 20.
  EXPECT_EQ(l.width, 320u);
  EXPECT_EQ(l.height, 200u);
  EXPECT_EQ(l.left + l.right, 80u);
  EXPECT_EQ(l.top, 20u);
  // A drawable without area has no density to work from and yields the default layout.
  const ViewLayout none = compute_density_layout(0, 0, 1280, 864, 0.3f, 10.0f, 1.0f);
  EXPECT_TRUE(none == ViewLayout{});
}

// Both layouts are 280 wide; only the split differs, which moves the picture within the view and
// so must count as a difference.
TEST(ViewLayoutTest, EqualityComparesEveryField) {
  const ViewLayout a{280, 20, 20, 160, 0, 0};
  const ViewLayout b{280, 10, 30, 160, 0, 0};
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
}

// Globals, because the hooks receive no context argument through which to reach the running test.
int g_hook_calls = 0;
FrameView g_last_view;
int g_extended_calls = 0;
uint32_t g_extended_left = 0, g_extended_right = 0;
void count_frames(const FrameView& v, const gba::GbaPpu&) {
  ++g_hook_calls;
  g_last_view = v;
}
void note_extended(uint32_t left, uint32_t right) {
  ++g_extended_calls;
  g_extended_left = left;
  g_extended_right = right;
}

// A session with just the parts apply_view_layout is tested on: run options, quiet output and a
// machine. No game is loaded and no frame is run.
class ApplyViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters outlive a test, so each one has to start them from zero.
    g_hook_calls = 0;
    g_extended_calls = 0;
    run.frame_hook = count_frames;
    run.on_view_extended = note_extended;
    s.run = &run;
    s.options.quiet = 1;
    s.machine = std::make_unique<gba::Machine>();
  }
  // Declared before the session, which points to it, so that it is destroyed after the session.
  RunOptions run;
  Session s;
};

TEST_F(ApplyViewTest, ChangesApplyOnceAndEveryFieldCounts) {
  const ViewLayout wide{280, 20, 20, 160, 0, 0};
  EXPECT_TRUE(apply_view_layout(s, wide));
  EXPECT_FALSE(apply_view_layout(s, wide));
  // One call after two applications: the repeated layout returned false and did not reach the
  // hook.
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(g_last_view.width, 280u);
  // Three entries per pixel, 134400 in all; the buffer has to follow the view in both directions,
  // as the return to 240 shows below.
  EXPECT_EQ(s.frame.size(), 280u * 160u * 3u);
  EXPECT_EQ(s.options.view_width, 280u);
  // Same size, other split: still a change.
  EXPECT_TRUE(apply_view_layout(s, ViewLayout{280, 10, 30, 160, 0, 0}));
  EXPECT_EQ(s.machine->ppu.view_left(), 10u);
  // Back to the plain view through the same path.
  EXPECT_TRUE(apply_view_layout(s, ViewLayout{}));
  EXPECT_EQ(s.machine->ppu.view_width(), 240u);
  EXPECT_EQ(s.frame.size(), 240u * 160u * 3u);
  // on_view_extended fires once per session, with the first margins.
  EXPECT_EQ(g_extended_calls, 1);
  EXPECT_EQ(g_extended_left, 20u);
  EXPECT_EQ(g_extended_right, 20u);
}

// Needs the built fixtures and skips without them. Each case checks both the line on stderr and
// the width that reached the frame hook, so a correct message with a wrong view still fails.
TEST(StartupViewTest, RequestedWidthIsClampedToTheGamesMaximum) {
  const std::string fixtures = TESSEL_FIXTURE_DIR;
  const std::string bios = fixtures + "/test_bios.bin";
  if (!std::filesystem::exists(bios)) GTEST_SKIP() << "fixtures not built";
  // Hashes the file as it is now, so the digests on the command line keep matching when the
  // fixtures are rebuilt.
  auto sha = [](const std::string& path) {
    const std::string b = test::read_file(path);
    return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  };
  const std::string rom = fixtures + "/alu.gba";
  test::ScratchDir dir;
  ::setenv("TESSEL_MISS_FRAG", dir.file("m.frag").c_str(), 1);
  ::setenv("TESSEL_COVERAGE_JSON", dir.file("c.json").c_str(), 1);
  struct Case {
    uint16_t max;
    const char* request;
    uint32_t width;
    const char* message;
  } cases[] = {
      {481, "1000", 481, "requested view 1000x160 exceeds this game's validated maximum; clamping to 481x160"},
      {240, "400", 240, "extended view requested at 400x160, but this game has not opted in"},
      {481, "300", 300, "extended view ON: requested=300x160 effective=300x160 margins=30/30"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.max_view_width = c.max;
    options.frame_hook = count_frames;
    options.on_view_extended = note_extended;
    g_hook_calls = 0;
    // Zero steps are enough, because the view is already chosen and handed to the hook at startup.
    test::Argv argv({dir.file("prog"), "--bios", bios, "--bios-sha1", sha(bios), "--rom", rom, "--rom-sha1", sha(rom),
                     "--no-window", "--steps", "0", "--view-width", c.request, "--config", dir.file("none.toml")});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_game(argv.argc(), argv.argv(), options), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The text is not needed, but the capture must end before the next case can begin another.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(g_last_view.width, c.width) << c.request;
  }
  ::unsetenv("TESSEL_MISS_FRAG");
  ::unsetenv("TESSEL_COVERAGE_JSON");
}

}  // namespace
}  // namespace tessel
