// The on-screen pad: layout from density and insets, hit test, finger handling, the toggle's
// rewrite of "config.ini" off the frame thread, and a finger on the A button pressing A in the
// window's key mask.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/held_syncs.h"
#include "host/host_notice.h"
#include "host/host_overlay.h"
#include "host/host_test_support.h"
#include "host/host_window.h"
#include "host/sdl_overlay.h"
#include "host/host_window_state.h"
#include "host/touch_pad.h"
#include "host/touch_state.h"
#include "sdl_test_env.h"
#include "unreadable_file.h"

namespace tessel {
namespace {

// Checks compute_pad_layout, pad_hit_test and handle_pad_finger on a HostWindowState filled in by
// hand, then takes the same path through a real HostWindow and a software renderer. Finger tests
// take positions from the computed layout, turn them into SDL events with finger(), and read the
// result from pad_pressed_keys or the state's fields. Expected numbers follow from the picture set
// here: 1620 by 1080 pixels for a 240 by 160 screen, a scale of 6.75, with 150 pixels free on the
// left and right. The state's settings_writer works on its own thread, so the config.ini tests
// wait for it before they read the outcome.
void landscape(HostWindowState& s) {
  s.drawable_width = 1920;
  s.drawable_height = 1080;
  s.px_per_mm = 3.78f;
  s.content = ContentRect{150, 0, 1620, 1080, 0};
  s.logical_width = 240;
  s.logical_height = 160;
  s.touch_controls = true;
  s.touch_audio.pad_visible = true;
}

TEST(TouchPad, LandscapeLayout) {
  HostWindowState s;
  landscape(s);
  const PadLayout p = compute_pad_layout(s);
  EXPECT_FLOAT_EQ(p.dpad_x, 75.0f) << "150 pixels left of the picture: the D-pad centres in them";
  // 11.5 mm at 3.78 pixels per mm is 43.47 pixels, so the whole D-pad, 86.94 pixels across, fits
  // in the 150 free pixels.
  EXPECT_NEAR(p.dpad_radius, 43.47f, 0.01f);
  EXPECT_NEAR(p.dpad_bar, 9.0f * 3.78f, 0.01f);
  // The 150 pixels right of the picture hold A and B around their middle.
  const float m = 4.0f * 3.78f;
  // The picture ends at 150 + 1620 = 1770, and halfway from there to 1920 is 1845. Only the
  // midpoint of A and B is pinned, not their offset from each other.
  EXPECT_NEAR((p.a_x + p.b_x) / 2.0f, 1845.0f, 0.01f);
  EXPECT_NEAR(p.l.x, m, 0.01f);
  EXPECT_NEAR(p.r.x + p.r.w, 1920.0f - m, 0.01f);
  EXPECT_NEAR(p.toggle.w, 8.0f * 3.78f, 0.01f);
  // The toggle keeps 3 mm from the screen edge, 1 mm less than L and R keep.
  EXPECT_NEAR(p.toggle.x + p.toggle.w, 1920.0f - 3.0f * 3.78f, 0.01f);
}

TEST(TouchPad, NarrowMarginsPutTheButtonsAtTheEdges) {
  HostWindowState s;
  landscape(s);
  // The 60 pixels left on either side are narrower than the 86.94 pixel D-pad, so centring in them
  // no longer works.
  s.content = ContentRect{60, 0, 1800, 1080, 0};
  const PadLayout p = compute_pad_layout(s);
  const float u = 3.78f, m = 4.0f * u;
  // The D-pad's left edge sits on the 4 mm margin and its centre one radius further in: 15.12 +
  // 43.47 = 58.59 pixels. Its right half therefore lies over the picture, which starts at 60.
  EXPECT_NEAR(p.dpad_x, m + 11.5f * u, 0.01f);
  EXPECT_NEAR((p.a_x + p.b_x) / 2.0f, 1920.0f - m - 13.975f * u, 0.01f);
}

TEST(TouchPad, PortraitScaleFollowsWidthAndFreeSpace) {
  struct Case {
    float width_mm;
    float below_mm;
    float k;
  };
  // Width alone gives width / 63.95, held between 0.65 and 1: 40 mm would give 0.626 and is raised
  // to 0.65, 50 mm gives 0.782, and 70 mm is capped at 1. Free height below the picture can shrink
  // the pad too, as 40 mm does to 0.8, but with only 32.4 or 10 mm free the pad goes back to full
  // size instead of shrinking further.
  const Case cases[] = {{40, 10, 0.65f}, {70, 10, 1.0f}, {70, 40, 0.8f}, {70, 32.4f, 1.0f}, {50, 60, 50 / 63.95f}};
  for (const Case& c : cases) {
    HostWindowState s;
    s.px_per_mm = 10.0f;
    s.drawable_width = static_cast<int32_t>(c.width_mm * 10);
    s.drawable_height = 2000;
    const int32_t picture_h = static_cast<int32_t>(2000 - c.below_mm * 10);
    s.content = ContentRect{0, 0, s.drawable_width, picture_h, 0};
    const PadLayout p = compute_pad_layout(s);
    EXPECT_NEAR(p.dpad_radius, 11.5f * c.k * 10.0f, 0.05f) << c.width_mm << " mm wide, " << c.below_mm << " mm free";
  }
}

TEST(TouchPad, HitTest) {
  HostWindowState s;
  landscape(s);
  const PadLayout p = compute_pad_layout(s);
  const float R = p.dpad_radius;
  struct Case {
    float x, y;
    uint16_t keys;
  };
  // Offsets are in units of the control's own radius, so the cases hold at any scale. They bracket
  // the limits: the D-pad box takes 1.2 radii and refuses 1.4, its dead zone covers 0.17, and A
  // reaches past its drawn circle to between 1.29 and 1.31 radii. The Start point lies 0.01 pixels
  // inside a 2 mm border around the drawn rectangle. The last point is the middle of the picture,
  // which belongs to no key.
  const Case cases[] = {
      {p.dpad_x + 1.2f * R, p.dpad_y + 1.2f * R, 0x080},  // equal offsets: up/down wins
      {p.dpad_x + 1.2f * R, p.dpad_y + 0.5f * R, 0x010},
      {p.dpad_x - 1.0f * R, p.dpad_y, 0x020},
      {p.dpad_x, p.dpad_y - 0.5f * R, 0x040},
      {p.dpad_x + 0.17f * R, p.dpad_y, 0},  // dead zone
      {p.dpad_x + 1.4f * R, p.dpad_y, 0},   // outside the box
      {p.a_x + 1.29f * p.a_radius, p.a_y, 0x001},
      {p.a_x + 1.31f * p.a_radius, p.a_y, 0},
      {p.b_x, p.b_y, 0x002},
      {p.start.x - 2.0f * 3.78f + 0.01f, p.start.y + 1, 0x008},
      {p.select.x + 1, p.select.y + 1, 0x004},
      {p.l.x + 1, p.l.y + 1, 0x200},
      {p.r.x + 1, p.r.y + 1, 0x100},
      {960, 540, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_hit_test(p, c.x, c.y, 3.78f), c.keys) << c.x << "," << c.y;
}

// SDL reports finger positions as fractions of the window, so pixel positions are divided by the
// drawable size. The state passed here must be the one that handles the event, or the point lands
// elsewhere.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y, const HostWindowState& s) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = 1;
  e.tfinger.fingerId = id;
  e.tfinger.x = x / static_cast<float>(s.drawable_width);
  e.tfinger.y = y / static_cast<float>(s.drawable_height);
  return e;
}

TEST(TouchPad, FingersPressAndSlideBetweenKeys) {
  HostWindowState s;
  landscape(s);
  const PadLayout p = compute_pad_layout(s);
  handle_pad_finger(s, finger(SDL_FINGERDOWN, 5, p.a_x, p.a_y, s));
  EXPECT_EQ(pad_pressed_keys(s), 0x001);
  handle_pad_finger(s, finger(SDL_FINGERMOTION, 5, p.b_x, p.b_y, s));
  EXPECT_EQ(pad_pressed_keys(s), 0x002) << "sliding from A to B releases A";
  // Lifting the finger also frees its place, so the loop below starts with none of the ten in use.
  handle_pad_finger(s, finger(SDL_FINGERUP, 5, p.b_x, p.b_y, s));
  EXPECT_EQ(pad_pressed_keys(s), 0);
  for (int i = 0; i < 10; ++i) handle_pad_finger(s, finger(SDL_FINGERDOWN, 100 + i, p.a_x, p.a_y, s));
  // B is used for the extra finger because it would show up as 0x002 in the mask; another finger
  // on A would change nothing visible.
  handle_pad_finger(s, finger(SDL_FINGERDOWN, 200, p.b_x, p.b_y, s));
  EXPECT_EQ(pad_pressed_keys(s), 0x001) << "the eleventh finger is ignored";
  clear_pad_pointers(s);
  EXPECT_EQ(pad_pressed_keys(s), 0);
}

TEST(TouchPad, FingerStartingOnThePictureStaysWithTheTouchModel) {
  HostWindowState s;
  landscape(s);
  const PadLayout p = compute_pad_layout(s);
  const std::string before = touch_state().events_json(0, 1);
  handle_pad_finger(s, finger(SDL_FINGERDOWN, 9, 960, 540, s));
  // A finger is given to the pad or to the touch model when it goes down, and later moves do not
  // change that, so sliding onto A presses nothing.
  handle_pad_finger(s, finger(SDL_FINGERMOTION, 9, p.a_x, p.a_y, s));
  EXPECT_EQ(pad_pressed_keys(s), 0);
  handle_pad_finger(s, finger(SDL_FINGERUP, 9, p.a_x, p.a_y, s));
  // The event lands in the shared touch_state(), not in the window state. Its view position is
  // (960 - 150) / 6.75 = 120.
  const std::string after = touch_state().events_json(0, 0);
  EXPECT_NE(after.find("\"phase\":\"down\",\"source\":\"finger\",\"dx\":960.0,\"dy\":540.0,\"vx\":120.00"), std::string::npos)
      << after;
  EXPECT_NE(after.find("\"phase\":\"up\""), std::string::npos);
}

TEST(TouchPad, ToggleTapsAndDrags) {
  struct Case {
    bool touch_controls;
    float drag_mm;
    bool visible_after;
    bool moved;
  };
  // A finger that wanders 2 mm still counts as a tap and shows the pad. At 3 mm it is a drag,
  // which moves the toggle and leaves the visibility alone. With touch controls off the toggle
  // does not react at all.
  const Case cases[] = {{true, 2.0f, true, false}, {true, 3.0f, false, true}, {false, 0.0f, false, false}};
  for (const Case& c : cases) {
    HostWindowState s;
    landscape(s);
    s.touch_controls = c.touch_controls;
    s.touch_emulation = !c.touch_controls;
    s.touch_policy_game = true;
    s.touch_audio.pad_visible = false;
    const PadRect t = compute_pad_layout(s).toggle;
    const float x = t.x + t.w / 2, y = t.y + t.h / 2;
    handle_pad_finger(s, finger(SDL_FINGERDOWN, 1, x, y, s));
    // The drag goes left because the toggle starts near the right edge, where it has little room
    // to move the other way.
    handle_pad_finger(s, finger(SDL_FINGERMOTION, 1, x - c.drag_mm * 3.78f, y, s));
    handle_pad_finger(s, finger(SDL_FINGERUP, 1, x - c.drag_mm * 3.78f, y, s));
    EXPECT_EQ(s.touch_audio.pad_visible, c.visible_after) << c.drag_mm;
    EXPECT_EQ(s.touch_audio.toggle_position_saved, c.moved) << c.drag_mm;
    if (c.moved) {
      // The new place is read through a fresh layout, which shows that the drag was stored in the
      // state. The toggle follows the finger by the full 3 mm, not just by the part beyond the tap
      // limit.
      const PadRect moved = compute_pad_layout(s).toggle;
      EXPECT_NEAR(moved.x, t.x - 3.0f * 3.78f, 0.05f);
    }
  }
}

// A tap on the toggle rewrites "config.ini" off the frame thread: while the disk holds the
// syncs the tap has returned and the old file is still in place, and the new one lands after.
// A file that cannot be read is never rewritten.
TEST(TouchPad, ToggleRewritesConfigIniOffTheFrameThread) {
  const std::string before = "[KeyMap]\nPause = Shift+P\n";
  // The state is returned rather than dropped, because its end waits for the rewrite. The caller
  // can then look at the disk while the write is still under way.
  auto tap_toggle = [](const std::string& folder) {
    auto s = std::make_unique<HostWindowState>();
    landscape(*s);
    s->touch_policy_game = true;
    s->touch_audio.pad_visible = false;
    s->config_dir = folder;
    const PadRect t = compute_pad_layout(*s).toggle;
    handle_pad_finger(*s, finger(SDL_FINGERDOWN, 1, t.x + t.w / 2, t.y + t.h / 2, *s));
    handle_pad_finger(*s, finger(SDL_FINGERUP, 1, t.x + t.w / 2, t.y + t.h / 2, *s));
    return s;
  };
  {
    test::ScratchDir dir;
    dir.write("config.ini", before);
    // The hold must be in place before the tap, or the rewrite could finish before the test looks
    // at the old file.
    test::HeldSyncs syncs;
    std::unique_ptr<HostWindowState> s = tap_toggle(dir.path());
    ASSERT_TRUE(s->touch_audio.pad_visible) << "the tap shows the pad";
    ASSERT_TRUE(syncs.wait_until_held()) << "the frame thread made the sync";
    EXPECT_EQ(dir.read("config.ini"), before);
    syncs.release();
    // Releasing the syncs only lets the writer go on; finish() waits until it is done, and without
    // it the reads below would race with the rewrite.
    s->settings_writer.finish();
    EXPECT_EQ(syncs.on_frame_thread(), 0);
    // The user's own lines survive byte for byte, and the new section is added after a blank line.
    EXPECT_EQ(dir.read("config.ini"), before + "\n[Touch]\npad_visible = 1\n");
    EXPECT_FALSE(dir.exists("config.ini.tmp"));
  }
  {
    test::ScratchDir dir;
    dir.write("config.ini", before);
    const std::string answer = test::run_where_unreadable(dir.file("config.ini"), dir.path(), [&] {
      // The state is a temporary that ends with this statement, while the shared pointer keeps the
      // notice alive for reading on the next line.
      std::shared_ptr<HostNotice> notice = tap_toggle(dir.path())->notice;  // the state's end waits for the rewrite
      return "tapped: " + notice->text();
    });
    // The window says it too, naming the file.
    EXPECT_EQ(answer,
              "tapped: config.ini beside the game cannot be rewritten: it cannot be read (Permission denied); the "
              "touch pad's settings are not saved");
    ::chmod(dir.file("config.ini").c_str(), 0644);
    // The file's mode was set back to 0644 just above, since the test could not read it otherwise.
    EXPECT_EQ(dir.read("config.ini"), before) << "an unreadable file is left as it is";
    EXPECT_FALSE(dir.exists("config.ini.tmp"));
  }
}

// A config.ini that cannot be rewritten when the pad is toggled is said in the log and in the
// window, which names the file; the notice is set on the settings writer's thread.
TEST(TouchPad, AToggleWhoseRewriteFailsIsShownInTheWindow) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. An ASSERT in one of
    // them returns from that lambda only, not from the test.
    void (*arrange)(const test::ScratchDir&);
    const char* log;
    const char* notice;
  } cases[] = {
      {"a folder", [](const test::ScratchDir& d) { ASSERT_EQ(::mkdir(d.file("config.ini").c_str(), 0700), 0); },
       " is a folder; it is left as it is, and the touch pad's settings are not saved.",
       "config.ini beside the game cannot be rewritten: it is a folder; the touch pad's settings are not saved"},
      {"no room for the new file",
       [](const test::ScratchDir& d) {
         d.write("config.ini", "[KeyMap]\n");
         // The new text is first written to config.ini.tmp, so a folder of that name makes the
         // write fail while config.ini itself is still a normal file.
         ASSERT_EQ(::mkdir(d.file("config.ini.tmp").c_str(), 0700), 0);
       },
       " cannot be rewritten (Is a directory); it is left as it is, and the touch pad's settings are not saved.",
       "config.ini beside the game cannot be rewritten (Is a directory); the touch pad's settings are not saved"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    c.arrange(dir);
    auto s = std::make_unique<HostWindowState>();
    landscape(*s);
    s->touch_policy_game = true;
    s->touch_audio.pad_visible = false;
    s->config_dir = dir.path();
    const PadRect t = compute_pad_layout(*s).toggle;
    // Capturing starts before the tap because the writer's thread may log as soon as the finger is
    // up.
    testing::internal::CaptureStderr();
    handle_pad_finger(*s, finger(SDL_FINGERDOWN, 1, t.x + t.w / 2, t.y + t.h / 2, *s));
    handle_pad_finger(*s, finger(SDL_FINGERUP, 1, t.x + t.w / 2, t.y + t.h / 2, *s));
    // Both the log line and the notice come from the writer, so it has to finish before either is
    // read.
    s->settings_writer.finish();
    const std::string err = testing::internal::GetCapturedStderr();
    // The log gives the full path, whereas the notice checked below names only the file and where
    // it is.
    EXPECT_NE(err.find("config.ini: " + dir.file("config.ini") + c.log), std::string::npos) << c.what << "\n" << err;
    EXPECT_EQ(s->notice->frame_text(0), c.notice) << c.what;
    EXPECT_TRUE(s->touch_audio.pad_visible) << "the tap still shows the pad";
  }
}

TEST(TouchPad, FingerOnTheAButtonPressesAInTheWindowKeys) {
  test::use_headless_sdl();
  ::setenv("TESSEL_TOUCH_CONTROLS", "1", 1);
  HostWindow window;
  // The variable is set before the window is built and removed right after create, so it switches
  // on touch controls here without reaching later tests.
  ASSERT_TRUE(window.create(3, 240, 160, "pad", nullptr, false, false, false, false));
  ::unsetenv("TESSEL_TOUCH_CONTROLS");
  const std::vector<uint8_t> frame(240 * 160 * 3, 0);
  // One black frame, three bytes per pixel, is presented first so that the layout below is
  // computed from a window that has already placed its picture.
  window.present_logical(frame.data());
  HostWindowState& s = *window.state();
  ASSERT_TRUE(s.touch_controls);
  s.touch_audio.pad_visible = true;
  const PadLayout p = compute_pad_layout(s);
  SDL_Event down = finger(SDL_FINGERDOWN, 3, p.a_x, p.a_y, s);
  SDL_PushEvent(&down);
  HostEvents ev;
  window.pump_events(ev);
  // Keys are active low: a cleared bit means pressed, and 0x3FF means that none of the ten is.
  // With A down the value is 0x3FE, and the second check shows that the other nine bits stay set.
  EXPECT_EQ(ev.keyinput & 1, 0) << "A reads as pressed";
  EXPECT_EQ(ev.keyinput | 1, 0x3FF);
  SDL_Event up = finger(SDL_FINGERUP, 3, p.a_x, p.a_y, s);
  SDL_PushEvent(&up);
  window.pump_events(ev);
  EXPECT_EQ(ev.keyinput, 0x3FF);
  window.destroy();
  SDL_Quit();
}

// With touch controls on, a new presentation layout is logged with the pad's layout in it.
TEST(TouchPad, ThePresentationLogCarriesThePadLine) {
  test::use_headless_sdl();
  for (const bool touch : {true, false}) {
    ::setenv("TESSEL_TOUCH_CONTROLS", touch ? "1" : "0", 1);
    ::setenv("TESSEL_SAFE_INSETS", "4,3,2,1", 1);
    HostWindow window;
    ASSERT_TRUE(window.create(3, 240, 160, "pad", nullptr, false, false, false, false));
    ::unsetenv("TESSEL_TOUCH_CONTROLS");
    ::unsetenv("TESSEL_SAFE_INSETS");
    HostWindowState& s = *window.state();
    s.touch_audio.pad_visible = touch;
    const std::vector<uint8_t> frame(240 * 160 * 3, 0);
    // Only the output of the first presentation is captured, which keeps anything logged by create
    // out of the comparison.
    testing::internal::CaptureStderr();
    window.present_logical(frame.data());
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected line is built after presenting, from the same state the window used, so the
    // test does not depend on the window size the dummy driver gives.
    const PadLayout p = compute_pad_layout(s);
    char line[256];
    std::snprintf(line, sizeof line,
                  "host_window: pad insets=4,3,2,1 dpad=%.0f,%.0f r=%.0f a=%.0f,%.0f b=%.0f,%.0f r=%.0f "
                  "select=%.0f,%.0f start=%.0f,%.0f\n",
                  p.dpad_x, p.dpad_y, p.dpad_radius, p.a_x, p.a_y, p.b_x, p.b_y, p.a_radius,
                  p.select.x + p.select.w / 2, p.select.y + p.select.h / 2, p.start.x + p.start.w / 2,
                  p.start.y + p.start.h / 2);
    EXPECT_NE(err.find("host_window: presentation drawable="), std::string::npos) << touch;
    // The full line must appear exactly when touch is on. The check after it looks for the prefix
    // alone, so with touch off a pad line with other numbers fails too.
    EXPECT_EQ(err.find(line) != std::string::npos, touch) << touch << "\n" << err;
    EXPECT_EQ(err.find("host_window: pad ") != std::string::npos, touch) << err;
    window.destroy();
    SDL_Quit();
  }
}

TEST(TouchPad, DrawsButtonsInTheirColours) {
  test::use_headless_sdl();
  SDL_Init(SDL_INIT_VIDEO);
  SDL_Window* w = SDL_CreateWindow("pad", 0, 0, 960, 540, SDL_WINDOW_HIDDEN);
  SDL_Renderer* r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(r, nullptr);
  HostWindowState s;
  landscape(s);
  s.drawable_width = 960;
  s.drawable_height = 540;
  // This is the landscape picture at half size, 75 pixels free on either side, while the density
  // stays at 3.78 pixels per mm.
  s.content = ContentRect{75, 0, 810, 540, 0};
  s.touch_policy_game = true;
  const PadLayout p = compute_pad_layout(s);
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  SDL_RenderClear(r);
  {
    // The inner scope ends the overlay before the pixels are read back.
    SdlOverlay overlay(r, 960, 540, s.content, 240, 160, s.px_per_mm, SafeInsets{}, 0);
    draw_pad(s, overlay);
    draw_pad_toggle(s, overlay);
  }
  std::vector<uint8_t> px(960 * 540 * 4);
  // RGBA32 gives the bytes in the order red, green, blue, alpha on any machine, so index 0 is red
  // and index 2 is blue.
  ASSERT_EQ(SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGBA32, px.data(), 960 * 4), 0);
  auto at = [&](float x, float y) { return &px[(static_cast<size_t>(y) * 960 + static_cast<size_t>(x)) * 4]; };
  // A (196, 52, 64 at alpha 190) and B (40, 120, 200) over black, beside their labels.
  const uint8_t* a = at(p.a_x, p.a_y + 0.7f * p.a_radius);
  // Blending over black leaves colour * alpha / 255: 196 * 190 / 255 is 146 for red, and 64 gives
  // 47 for blue. The tolerance of 3 allows for rounding in the renderer.
  EXPECT_NEAR(a[0], 196 * 190 / 255, 3);
  EXPECT_NEAR(a[2], 64 * 190 / 255, 3);
  const uint8_t* b = at(p.b_x, p.b_y + 0.7f * p.b_radius);
  EXPECT_NEAR(b[2], 200 * 190 / 255, 3);
  // The point lies on the upper arm, 0.6 radii from the centre, where a blue of 28 at alpha 150
  // comes out as 16.
  const uint8_t* arm = at(p.dpad_x, p.dpad_y - 0.6f * p.dpad_radius);
  EXPECT_NEAR(arm[2], 28 * 150 / 255, 3);
  const uint8_t* off = at(480, 270);
  EXPECT_EQ(off[0] + off[1] + off[2], 0) << "the picture area is left alone";
  if (const char* shots = std::getenv("TESSEL_TEST_SHOT_DIR")) {
    // The surface uses the memory of px without copying it, so the vector must outlive the
    // surface.
    SDL_Surface* surf = SDL_CreateRGBSurfaceWithFormatFrom(px.data(), 960, 540, 32, 960 * 4, SDL_PIXELFORMAT_RGBA32);
    SDL_SaveBMP(surf, (std::string(shots) + "/pad.bmp").c_str());
    SDL_FreeSurface(surf);
  }
  SDL_DestroyRenderer(r);
  SDL_DestroyWindow(w);
  SDL_Quit();
}

}  // namespace
}  // namespace tessel
