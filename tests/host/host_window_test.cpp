#include "host/host_window.h"

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/control_bindings.h"
#include "host/host_notice.h"
#include "host/input_config.h"
#include "host/host_window_state.h"
#include "host_test_support.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

using testing::HasSubstr;

class HostWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::use_headless_sdl(); }
  void TearDown() override {
    window.destroy();
    SDL_Quit();
  }
  bool open(int scale = 2, int w = 240, int h = 160, const char* screen = nullptr, bool resize_view = false) {
    return window.create(scale, w, h, "tessel test", screen, false, false, resize_view, false);
  }
  HostWindow window;
};

std::vector<uint8_t> solid_frame(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < f.size(); i += 3) {
    f[i] = r;
    f[i + 1] = g;
    f[i + 2] = b;
  }
  return f;
}

TEST_F(HostWindowTest, CreationLinesAndExitHealth) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open(0, 0, 0));
  const std::vector<uint8_t> frame = solid_frame(240, 160, 200, 40, 40);
  window.present_logical(frame.data());
  window.present(frame.data(), 240, 160);
  window.destroy();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("host_window: SDL2 2026005 renderer=software vsync=off scaler=nearest\n"));
  EXPECT_THAT(err, HasSubstr("host_window: SDL2 audio=bridge-stream source=65536Hz physical="));
  EXPECT_THAT(err, HasSubstr("controller_db: "));
  // One render-surface line for two presents of the same size; scale 0 opened a 240x160 window.
  EXPECT_EQ(err.find("render surface"), err.rfind("render surface"));
  EXPECT_THAT(err, HasSubstr("host_window: render surface logical=240x160 internal=240x160 upload=240x160\n"));
  EXPECT_THAT(err, HasSubstr("window=240x160"));
  EXPECT_THAT(err, HasSubstr("host_window: session_health (exit) frames=2 late_frames=0 hitches=0"));
}

TEST_F(HostWindowTest, LetterboxColourAndPictureReadBack) {
  ASSERT_TRUE(open(2));
  HostWindowState* s = window.state();
  SDL_SetWindowSize(s->window, 600, 320);
  const std::vector<uint8_t> frame = solid_frame(240, 160, 248, 128, 8);
  window.present_logical(frame.data());
  EXPECT_EQ(s->content.x, 60);
  EXPECT_EQ(s->content.width, 480);
  // Read in drawable pixels.
  SDL_RenderSetLogicalSize(s->renderer, 0, 0);
  uint8_t pixel[4];
  const SDL_Rect bar{5, 5, 1, 1};
  ASSERT_EQ(SDL_RenderReadPixels(s->renderer, &bar, SDL_PIXELFORMAT_RGBA32, pixel, 4), 0) << SDL_GetError();
  EXPECT_EQ(pixel[0], 7);
  EXPECT_EQ(pixel[1], 11);
  EXPECT_EQ(pixel[2], 20);
  const SDL_Rect centre{300, 160, 1, 1};
  ASSERT_EQ(SDL_RenderReadPixels(s->renderer, &centre, SDL_PIXELFORMAT_RGBA32, pixel, 4), 0);
  EXPECT_EQ(pixel[0], 248);
  EXPECT_EQ(pixel[1], 128);
  EXPECT_EQ(pixel[2], 8);
}

// The cadence log times presents, so while it is on even a frame that shows nothing new is
// presented (a present-only-what-changed window would leave it, and whoever reads it, nothing).
TEST_F(HostWindowTest, WithTheCadenceLogOnEveryFrameIsPresented) {
  test::ScratchDir dir;
  setenv("TESSEL_PRESENT_CADENCE", "1", 1);
  setenv("TESSEL_PRESENT_CADENCE_DUMP", dir.file("cadence.csv").c_str(), 1);
  const bool ok = open(1);
  unsetenv("TESSEL_PRESENT_CADENCE");
  unsetenv("TESSEL_PRESENT_CADENCE_DUMP");
  ASSERT_TRUE(ok);
  HostWindowState* s = window.state();
  ASSERT_TRUE(s->cadence.enabled());
  const std::vector<uint8_t> frame = solid_frame(240, 160, 10, 20, 30);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) window.present_logical(frame.data());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s->cadence.count(), 3u);
}

TEST_F(HostWindowTest, ScreenModeTableColoursThePicture) {
  ASSERT_TRUE(open(1, 240, 160, "backlit"));
  HostWindowState* s = window.state();
  ASSERT_FALSE(s->lcd->identity);
  const std::vector<uint8_t> frame = solid_frame(240, 160, 0, 0, 0);
  window.present_logical(frame.data());
  uint8_t pixel[4];
  const SDL_Rect at{120, 80, 1, 1};
  ASSERT_EQ(SDL_RenderReadPixels(s->renderer, &at, SDL_PIXELFORMAT_RGBA32, pixel, 4), 0);
  EXPECT_EQ(pixel[0], 7);
  EXPECT_EQ(pixel[1], 7);
  EXPECT_EQ(pixel[2], 7);
}

TEST_F(HostWindowTest, OtherLogicalSizesOpenResizableWithoutLogicalPresentation) {
  ASSERT_TRUE(open(1, 320, 160));
  HostWindowState* s = window.state();
  EXPECT_TRUE(s->dynamic_view);
  EXPECT_NE(SDL_GetWindowFlags(s->window) & SDL_WINDOW_RESIZABLE, 0u);
  int lw = -1, lh = -1;
  SDL_RenderGetLogicalSize(s->renderer, &lw, &lh);
  EXPECT_EQ(lw, 0);
  EXPECT_EQ(lh, 0);
}

TEST_F(HostWindowTest, ClosedHandleDefaultsAndSetters) {
  HostWindow closed;
  EXPECT_EQ(closed.volume(), 100);
  EXPECT_FLOAT_EQ(closed.pixels_per_mm(), 3.7795277f);
  EXPECT_EQ(closed.fast_forward_multiplier(), 4);
  EXPECT_TRUE(closed.assist_tools_enabled());
  EXPECT_EQ(closed.fullscreen_mode(), 0);
  EXPECT_FALSE(closed.fps_in_title());
  EXPECT_FALSE(closed.touch_pad_visible());
  bool flag = true;
  EXPECT_FALSE(closed.audio_enhanced(&flag));
  HostEvents ev;
  closed.pump_events(ev);
  EXPECT_TRUE(ev.quit);
  closed.present(nullptr, 0, 0);

  ASSERT_TRUE(open());
  window.set_volume(250);
  EXPECT_EQ(window.volume(), 100);
  window.set_volume(-3);
  EXPECT_EQ(window.volume(), 0);
}

TEST_F(HostWindowTest, ScaleStepsAreClampedAndResizeLogicalSwitchesViews) {
  ASSERT_TRUE(open(3));
  HostWindowState* s = window.state();
  // Up to the largest scale whose window fits the display's usable area, down to 1.
  ScreenArea usable;
  ASSERT_TRUE(usable_display_area(0, &usable));
  window.step_scale(10);
  EXPECT_GE(s->window_scale, 3);
  EXPECT_LE(s->window_scale * 240, usable.width);
  EXPECT_LE(s->window_scale * 160, usable.height);
  EXPECT_GT((s->window_scale + 1) * 240 > usable.width || (s->window_scale + 1) * 160 > usable.height, 0);
  window.step_scale(-10);
  EXPECT_EQ(s->window_scale, 1);

  ASSERT_TRUE(window.resize_logical(320, 160));
  EXPECT_TRUE(s->dynamic_view);
  int lw = -1, lh = -1;
  SDL_RenderGetLogicalSize(s->renderer, &lw, &lh);
  EXPECT_EQ(lw, 0);
  ASSERT_TRUE(window.resize_logical(240, 160));
  EXPECT_FALSE(s->dynamic_view);
  SDL_RenderGetLogicalSize(s->renderer, &lw, &lh);
  EXPECT_EQ(lw, 240);
  EXPECT_EQ(lh, 160);
  EXPECT_FALSE(window.resize_logical(0, 160));
}

TEST_F(HostWindowTest, SharpFilterDrawsThroughAnIntermediateTarget) {
  ASSERT_TRUE(window.create(1, 240, 160, "sharp", nullptr, false, true, true, false));
  HostWindowState* s = window.state();
  SDL_SetWindowSize(s->window, 1000, 700);
  const std::vector<uint8_t> frame = solid_frame(240, 160, 10, 200, 30);
  window.present_logical(frame.data());
  EXPECT_EQ(s->content.y, 16);
  EXPECT_EQ(s->content.height, 667);
  ASSERT_NE(s->sharp_target, nullptr);
  EXPECT_EQ(s->sharp_target_width, 960);
  EXPECT_EQ(s->sharp_target_height, 640);
}

TEST_F(HostWindowTest, DirectModeStartsAt16KiBAndVolumeScales) {
  setenv("TESSEL_AUDIO_DIRECT", "1", 1);
  const bool ok = open();
  unsetenv("TESSEL_AUDIO_DIRECT");
  ASSERT_TRUE(ok);
  HostWindowState* s = window.state();
  if (s->audio_device == 0) GTEST_SKIP() << "no audio device";
  ASSERT_TRUE(s->audio_direct);
  std::vector<int16_t> block(4000, 100);
  window.queue_audio(block.data(), block.size(), 32768);
  window.queue_audio(block.data(), block.size(), 32768);
  EXPECT_FALSE(s->direct_started);  // 16000 bytes
  window.queue_audio(block.data(), 200, 32768);
  EXPECT_TRUE(s->direct_started);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PLAYING);

  window.set_volume(50);
  const int16_t samples[4] = {-3, 3, 32767, -32768};
  window.queue_audio(samples, 4, 32768);
  EXPECT_EQ(s->volume_buffer[0], -1);
  EXPECT_EQ(s->volume_buffer[1], 1);
  EXPECT_EQ(s->volume_buffer[2], 16383);
  EXPECT_EQ(s->volume_buffer[3], -16384);

  // Once the device has drained the queue, the next push counts an underrun and pauses.
  for (int i = 0; i < 400 && SDL_GetQueuedAudioSize(s->audio_device) != 0; ++i) SDL_Delay(10);
  ASSERT_EQ(SDL_GetQueuedAudioSize(s->audio_device), 0u);
  window.queue_audio(samples, 4, 32768);
  EXPECT_EQ(s->direct.underruns, 1u);
  EXPECT_FALSE(s->direct_started);
  EXPECT_NE(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PLAYING);
}

TEST_F(HostWindowTest, BridgeRateChangesKeepOrRebuildTheRing) {
  ASSERT_TRUE(open());
  HostWindowState* s = window.state();
  if (s->audio_device == 0) GTEST_SKIP() << "no audio device";
  ASSERT_TRUE(s->resampler_ready);
  const std::vector<int16_t> block(546, 1000);
  const float* ring = s->resampler.ring;
  window.queue_audio(block.data(), block.size(), 32768);
  SDL_LockMutex(s->audio_mutex);
  EXPECT_EQ(s->resampler.ring, ring);
  EXPECT_EQ(s->resampler.config.input_rate, 32768.0);
  EXPECT_EQ(s->resampler.ring_frames, 19039);
  SDL_UnlockMutex(s->audio_mutex);
  window.queue_audio(block.data(), block.size(), 131072);
  SDL_LockMutex(s->audio_mutex);
  EXPECT_EQ(s->resampler.config.input_rate, 131072.0);
  EXPECT_EQ(s->resampler.ring_frames, 32 + 38010 + 2);
  EXPECT_EQ(s->resampler.stats.input_frames, 546u);
  SDL_UnlockMutex(s->audio_mutex);
}

void key(SDL_Keycode sym, Uint16 mods) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  e.key.keysym.mod = mods;
  SDL_PushEvent(&e);
}

TEST_F(HostWindowTest, HotkeysAndFixedKeys) {
  ASSERT_TRUE(open());
  HostWindowState* s = window.state();
  s->input.hotkeys[kHotkeyWindowBigger] = parse_hotkey("Ctrl+Up");
  s->input.hotkeys[kHotkeyVolumeUp] = parse_hotkey("Ctrl+Up");
  s->input.hotkeys[kHotkeySolarLive] = parse_hotkey("F1");
  struct Case {
    const char* name;
    SDL_Keycode sym;
    Uint16 mods;
    void (*expect)(const HostEvents&);
  } cases[] = {
      {"Shift+F3 saves", SDLK_F3, KMOD_LSHIFT, [](const HostEvents& e) { EXPECT_EQ(e.save_slot, 3); }},
      {"F3 loads", SDLK_F3, 0,
       [](const HostEvents& e) {
         EXPECT_EQ(e.load_slot, 3);
         EXPECT_EQ(e.save_slot, 0);
       }},
      {"Ctrl+F3 loads", SDLK_F3, KMOD_RCTRL, [](const HostEvents& e) { EXPECT_EQ(e.load_slot, 3); }},
      {"F1 keeps its slot meaning", SDLK_F1, 0,
       [](const HostEvents& e) {
         EXPECT_EQ(e.load_slot, 1);
         EXPECT_FALSE(e.solar_live);
       }},
      {"Escape quits", SDLK_ESCAPE, 0, [](const HostEvents& e) { EXPECT_TRUE(e.quit); }},
      {"Alt+Return", SDLK_RETURN, KMOD_RALT, [](const HostEvents& e) { EXPECT_TRUE(e.toggle_fullscreen); }},
      {"Alt+Shift+Return", SDLK_RETURN, KMOD_LALT | KMOD_LSHIFT,
       [](const HostEvents& e) { EXPECT_FALSE(e.toggle_fullscreen); }},
      {"Return alone", SDLK_RETURN, 0, [](const HostEvents& e) { EXPECT_FALSE(e.toggle_fullscreen); }},
      {"Shift+P pauses", SDLK_p, KMOD_LSHIFT, [](const HostEvents& e) { EXPECT_TRUE(e.toggle_pause); }},
      {"F with Num Lock", SDLK_f, KMOD_NUM, [](const HostEvents& e) { EXPECT_TRUE(e.toggle_fps_title); }},
      {"two hotkeys on one key", SDLK_UP, KMOD_LCTRL,
       [](const HostEvents& e) {
         EXPECT_TRUE(e.scale_up);
         EXPECT_TRUE(e.volume_up);
         EXPECT_FALSE(e.quit);
       }},
  };
  HostEvents ev;
  window.pump_events(ev);  // drain start-up events
  for (const Case& c : cases) {
    key(c.sym, c.mods);
    window.pump_events(ev);
    SCOPED_TRACE(c.name);
    c.expect(ev);
  }
  window.pump_events(ev);
  EXPECT_FALSE(ev.quit);
  EXPECT_EQ(ev.keyinput & 0x3FF, ev.keyinput);
}

TEST_F(HostWindowTest, StopRequestAndBorrowedCloseFlags) {
  ASSERT_TRUE(open());
  HostEvents ev;
  host_window_stop_request = true;
  window.pump_events(ev);
  EXPECT_TRUE(ev.quit);
  host_window_stop_request = false;

  // Lend the window; a second window made from the borrowed slot leaves it alive.
  EXPECT_EQ(g_host_window_state, window.state());
  const BorrowedWindow lent = host_window_lend();
  ASSERT_EQ(lent.window, window.state()->window);
  EXPECT_FALSE(g_lent_audio_was_paused);
  host_window_set_borrowed(lent);
  {
    HostWindow borrowed;
    ASSERT_TRUE(borrowed.create(1, 240, 160, "combat", nullptr, false, false, false, false));
    EXPECT_TRUE(borrowed.state()->borrowed);
    EXPECT_EQ(borrowed.state()->bindings, lent.bindings);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    borrowed.pump_events(ev);
    EXPECT_TRUE(ev.quit);
    EXPECT_TRUE(host_window_close_seen);
    borrowed.destroy();
  }
  host_window_clear_borrowed();
  host_window_close_seen = false;
  EXPECT_NE(SDL_GetWindowID(lent.window), 0u);
  EXPECT_EQ(SDL_GetRendererOutputSize(lent.renderer, nullptr, nullptr), 0);
}

// A fight's last frames: once the match has asked its session to end, its pump reads nothing, so
// what the player presses then is still queued when the window comes back. It belongs to the
// fight: the host's next pump takes no Escape, slot key, text or button of it; a quit or a close
// of the window queued then still quits; a key pressed after the hand-back works as always.
TEST_F(HostWindowTest, InputOfTheFightsLastFramesStaysWithTheFight) {
  ASSERT_TRUE(open());
  HostWindowState* const host = window.state();
  HostEvents ev;
  window.pump_events(ev);  // start-up events
  const auto push = [](Uint32 type, void (*fill)(SDL_Event&)) {
    SDL_Event e{};
    e.type = type;
    if (fill != nullptr) fill(e);
    SDL_PushEvent(&e);
  };
  const auto is_input = [](Uint32 type) {
    return (type >= SDL_KEYDOWN && type <= SDL_TEXTEDITING_EXT && type != SDL_KEYMAPCHANGED) ||
           (type >= SDL_MOUSEBUTTONDOWN && type <= SDL_MOUSEWHEEL) ||
           (type >= SDL_JOYAXISMOTION && type <= SDL_JOYBUTTONUP) ||
           (type >= SDL_CONTROLLERAXISMOTION && type <= SDL_CONTROLLERBUTTONUP) ||
           (type >= SDL_FINGERDOWN && type <= SDL_FINGERMOTION);
  };
  enum Closing { nothing, quit_request, window_close };
  for (const Closing closing : {nothing, quit_request, window_close}) {
    SCOPED_TRACE(closing == nothing ? "keys only" : closing == quit_request ? "and a quit" : "and a window close");
    host_window_set_borrowed(host_window_lend());
    {
      HostWindow match;
      ASSERT_TRUE(match.create(1, 240, 160, "combat", nullptr, false, false, false, false));
      match.pump_events(ev);
      ASSERT_FALSE(ev.quit) << "the fight is on";
      host_window_stop_request = true;  // request_session_end: the fight's state changed
      key(SDLK_ESCAPE, 0);
      key(SDLK_z, 0);  // player 1's B
      key(SDLK_F1, 0);
      push(SDL_TEXTINPUT, [](SDL_Event& e) { e.text.text[0] = 'z'; });
      push(SDL_CONTROLLERBUTTONDOWN, [](SDL_Event& e) { e.cbutton.button = SDL_CONTROLLER_BUTTON_B; });
      push(SDL_JOYBUTTONDOWN, [](SDL_Event& e) { e.jbutton.button = 1; });
      push(SDL_MOUSEBUTTONDOWN, [](SDL_Event& e) { e.button.button = SDL_BUTTON_RIGHT; });
      push(SDL_FINGERDOWN, nullptr);
      if (closing == quit_request) push(SDL_QUIT, nullptr);
      if (closing == window_close) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_CLOSE;
        e.window.windowID = SDL_GetWindowID(host->window);
        SDL_PushEvent(&e);
      }
      match.pump_events(ev);
      EXPECT_TRUE(ev.quit);
      EXPECT_FALSE(host_window_close_seen) << "the ending fight's pump reads nothing";
      match.destroy();
    }
    host_window_clear_borrowed();
    host_window_stop_request = false;  // the combat module's runtime keeps its own
    g_host_window_state = host;
    host_window_reclaim();
    SDL_Event left[64];
    const int count = SDL_PeepEvents(left, 64, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int i = 0; i < count; ++i) EXPECT_FALSE(is_input(left[i].type)) << std::hex << left[i].type;
    window.pump_events(ev);
    EXPECT_EQ(ev.quit, closing != nothing) << "Escape of the fight, or the window manager's close";
    EXPECT_EQ(ev.load_slot, 0);
  }
  // Pressed after the hand-back: the host's own.
  key(SDLK_F2, 0);
  window.pump_events(ev);
  EXPECT_EQ(ev.load_slot, 2);
  EXPECT_FALSE(ev.quit);
  key(SDLK_ESCAPE, 0);
  window.pump_events(ev);
  EXPECT_TRUE(ev.quit);
}

// Lending the window to another presenter and taking it back: the other's fullscreen mode
// travels with the window both ways, the time it held the window is no hitch of ours, and F4
// opens no controls window while nothing is presented (it could not be drawn, yet would pause).
TEST_F(HostWindowTest, LentWindowKeepsItsModeAndLeavesNoHitch) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open());
  const std::vector<uint8_t> frame = solid_frame(240, 160, 10, 20, 30);
  // One present before the lend and two after: the only gap the health line can count is the one
  // across the lend (the last gap stays pending), so a slow present on a loaded machine adds nothing.
  window.present_logical(frame.data());
  window.set_fullscreen_mode(1);
  host_window_set_borrowed(host_window_lend());
  {
    HostWindow borrowed;
    ASSERT_TRUE(borrowed.create(1, 240, 160, "combat", nullptr, false, false, false, false));
    EXPECT_EQ(borrowed.fullscreen_mode(), 1) << "the lender's mode came with the window";
    borrowed.set_fullscreen_mode(0);
    EXPECT_EQ(SDL_GetWindowFlags(borrowed.state()->window) & SDL_WINDOW_FULLSCREEN, 0u);

    g_host_output_enabled = false;  // a match's lead-in
    HostEvents ev;
    borrowed.pump_events(ev);
    key(SDLK_F4, 0);
    borrowed.pump_events(ev);
    EXPECT_FALSE(borrowed.state()->controls_window->is_open());
    EXPECT_FALSE(ev.overlay_paused);
    EXPECT_EQ(ev.load_slot, 0) << "F4 the window does not take is no slot";
    key(SDLK_F4, KMOD_LSHIFT);
    borrowed.pump_events(ev);
    EXPECT_EQ(ev.save_slot, 0);
    g_host_output_enabled = true;
    key(SDLK_F4, 0);
    borrowed.pump_events(ev);
    EXPECT_TRUE(borrowed.state()->controls_window->is_open());
    EXPECT_TRUE(ev.overlay_paused);
    key(SDLK_F4, 0);
    borrowed.pump_events(ev);
    EXPECT_FALSE(borrowed.state()->controls_window->is_open());
    borrowed.destroy();
  }
  host_window_clear_borrowed();
  g_host_window_state = window.state();  // the combat module's runtime keeps its own
  SDL_Delay(150);  // longer than a hitch, as a match left in its lead-in takes
  host_window_reclaim();
  EXPECT_EQ(window.fullscreen_mode(), 0) << "the borrower's change came back";
  window.set_fullscreen_mode(1);
  EXPECT_EQ(window.fullscreen_mode(), 1) << "one toggle is enough";
  window.present_logical(frame.data());
  window.present_logical(frame.data());
  window.destroy();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("host_window: session_health (exit) frames=3 late_frames=0 hitches=0")) << err;
}

// A borrower that presented hands the lender its last present: the lender's next gap is the seam
// from there, and only once.
TEST_F(HostWindowTest, TheBorrowersLastPresentStartsTheLendersNextGap) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open());
  const std::vector<uint8_t> frame = solid_frame(240, 160, 10, 20, 30);
  window.present_logical(frame.data());
  host_window_set_borrowed(host_window_lend());
  uint64_t borrowers_last = 0;
  {
    HostWindow borrowed;
    ASSERT_TRUE(borrowed.create(1, 240, 160, "combat", nullptr, false, false, false, false));
    borrowed.present_logical(frame.data());
    borrowed.present_logical(frame.data());
    borrowers_last = borrowed.state()->health.last_counter;
    ASSERT_NE(borrowers_last, 0u);
    borrowed.destroy();
  }
  host_window_clear_borrowed();
  g_host_window_state = window.state();  // the combat module's runtime keeps its own
  host_window_reclaim();
  EXPECT_EQ(window.state()->health.last_counter, borrowers_last);
  EXPECT_TRUE(window.state()->health.seam);
  window.present_logical(frame.data());
  EXPECT_FALSE(window.state()->health.seam);
  EXPECT_NE(window.state()->health.pending_gap_us, 0u) << "the seam was measured";
  // Lent again to one that presents nothing: no gap, as before.
  host_window_set_borrowed(host_window_lend());
  {
    HostWindow borrowed;
    ASSERT_TRUE(borrowed.create(1, 240, 160, "combat", nullptr, false, false, false, false));
    borrowed.destroy();
  }
  host_window_clear_borrowed();
  g_host_window_state = window.state();
  host_window_reclaim();
  EXPECT_EQ(window.state()->health.last_counter, 0u);
  window.destroy();
  testing::internal::GetCapturedStderr();
}

// The tables of the README's "Keys" section: rows of cells, the header and rule lines dropped.
std::vector<std::vector<std::vector<std::string>>> readme_key_tables() {
  std::ifstream in(TESSEL_SOURCE_DIR "/README.md");
  std::vector<std::vector<std::vector<std::string>>> tables;
  std::string line;
  bool inside = false, in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Keys";
    const bool row = inside && line.rfind("| ", 0) == 0;
    if (row && !in_table) tables.emplace_back();
    in_table = row || (inside && line.rfind("|---", 0) == 0);
    if (!row) continue;
    std::vector<std::string> cells;
    std::stringstream fields(line.substr(1));
    for (std::string cell; std::getline(fields, cell, '|');) {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      if (a != std::string::npos) cells.push_back(cell.substr(a, b - a + 1));
    }
    tables.back().push_back(cells);
  }
  for (auto& t : tables) t.erase(t.begin());  // the header
  return tables;
}

// A hotkey cell: "Shift+P", "F1 to F9, but F4", "Tab or 2, held".
struct HotkeyCell {
  std::vector<Hotkey> keys;
  bool held = false;
};
HotkeyCell parse_hotkey_cell(std::string text) {
  HotkeyCell cell;
  const auto cut = [&text](const std::string& mark) {
    const size_t at = text.find(mark);
    if (at == std::string::npos) return std::string();
    const std::string tail = text.substr(at + mark.size());
    text.erase(at);
    return tail;
  };
  const size_t held = text.find(", held");
  cell.held = held != std::string::npos;
  if (cell.held) text.erase(held);
  const Hotkey except = parse_hotkey(cut(", but ").c_str());
  const std::string last = cut(" to ");
  if (!last.empty()) {
    const Hotkey from = parse_hotkey(text.c_str()), to = parse_hotkey(last.c_str());
    for (int32_t k = from.key; from.key != 0 && k <= to.key; ++k) {
      if (k != except.key) cell.keys.push_back({k, from.modifiers});
    }
    return cell;
  }
  for (std::string rest = cut(" or "); !text.empty(); text = rest, rest = cut(" or ")) {
    cell.keys.push_back(parse_hotkey(text.c_str()));
  }
  return cell;
}

bool same_hotkey(const Hotkey& a, const Hotkey& b) {
  return a.key == b.key && hotkey_mods_match(a, b.modifiers);
}

// The README's key tables, read back: each player's key is the default binding, and each hotkey,
// pressed in the window (or, held, compared with the polled binding), does what its row says.
TEST_F(HostWindowTest, ReadmeKeyTablesAreTheDefaultBindings) {
  const auto tables = readme_key_tables();
  ASSERT_EQ(tables.size(), 2u) << "a player-key table and a hotkey table under ## Keys";

  ControlBindings defaults;
  default_control_bindings(defaults);
  ASSERT_EQ(tables[0].size(), static_cast<size_t>(kGbaKeyCount));
  for (int k = 0; k < kGbaKeyCount; ++k) {
    const std::vector<std::string>& row = tables[0][k];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], kGbaKeyNames[k]);
    for (int p = 0; p < 2; ++p) EXPECT_EQ(row[1 + p], key_binding_name(defaults.players[p].keys[k])) << row[0];
  }

  ASSERT_TRUE(open());
  HostWindowState& s = *window.state();
  HostEvents ev;
  window.pump_events(ev);  // start-up events
  const auto pressed = [&](const Hotkey& h) {
    key(h.key, h.modifiers);
    window.pump_events(ev);
    return ev;
  };
  const auto fkey = [](const Hotkey& h) { return static_cast<int>(h.key - SDLK_F1) + 1; };
  const auto scancode_key = [](int32_t scancode) {
    return Hotkey{SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode)), 0};
  };
  // What each row says, by the start of its second cell; held rows name the polled bindings.
  struct Row {
    const char* does;
    std::function<bool(const Hotkey&)> check;
    std::vector<Hotkey> held;
  };
  const Row rows[] = {
      {"load ", [&](const Hotkey& h) { return pressed(h).load_slot == fkey(h) && ev.save_slot == 0; }, {}},
      {"save ", [&](const Hotkey& h) { return pressed(h).save_slot == fkey(h) && ev.load_slot == 0; }, {}},
      {"pause", [&](const Hotkey& h) { return pressed(h).toggle_pause; }, {}},
      {"fast-forward", nullptr, {s.input.hotkeys[kHotkeyTurbo], scancode_key(s.input.assist_fast_key)}},
      {"rewind", nullptr, {scancode_key(s.input.assist_rewind_key)}},
      {"fullscreen", [&](const Hotkey& h) { return pressed(h).toggle_fullscreen; }, {}},
      {"the controls window",
       [&](const Hotkey& h) {
         pressed(h);
         const bool opened = s.controls_window->is_open();
         pressed(h);
         return opened && !s.controls_window->is_open();
       },
       {}},
      {"the frame rate in the title", [&](const Hotkey& h) { return pressed(h).toggle_fps_title; }, {}},
      {"quit", [&](const Hotkey& h) { return pressed(h).quit; }, {}},
  };
  std::vector<bool> found(std::size(rows), false);
  for (const std::vector<std::string>& cells : tables[1]) {
    ASSERT_EQ(cells.size(), 2u);
    SCOPED_TRACE(cells[0] + " | " + cells[1]);
    size_t r = 0;
    while (r < std::size(rows) && cells[1].rfind(rows[r].does, 0) != 0) ++r;
    ASSERT_LT(r, std::size(rows)) << "a hotkey the window does not have";
    found[r] = true;
    const HotkeyCell cell = parse_hotkey_cell(cells[0]);
    ASSERT_FALSE(cell.keys.empty());
    EXPECT_EQ(cell.held, rows[r].check == nullptr);
    if (rows[r].check == nullptr) {
      ASSERT_EQ(cell.keys.size(), rows[r].held.size());
      for (size_t i = 0; i < cell.keys.size(); ++i) EXPECT_TRUE(same_hotkey(cell.keys[i], rows[r].held[i])) << i;
      continue;
    }
    for (const Hotkey& h : cell.keys) EXPECT_TRUE(rows[r].check(h)) << SDL_GetKeyName(h.key);
  }
  for (size_t r = 0; r < std::size(rows); ++r) EXPECT_TRUE(found[r]) << "no row for " << rows[r].does;
}

// The README's "Keys" section as one line, each run of white space a single blank, and the lines
// of its ```ini block.
std::string readme_keys_text(std::string* ini) {
  std::ifstream in(TESSEL_SOURCE_DIR "/README.md");
  std::string text, line;
  bool inside = false, in_ini = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Keys";
    if (!inside) continue;
    if (line.rfind("```", 0) == 0) {
      in_ini = line == "```ini";
      continue;
    }
    if (in_ini) *ini += line + "\n";
    text += line + " ";
  }
  std::string shown;
  for (const char c : text) {
    if (c == ' ' && !shown.empty() && shown.back() == ' ') continue;
    shown += c;
  }
  return shown;
}

// The README shows how a [KeyMap] line is written, with an example that the loader reads, every
// action the loader takes, and what an unreadable line or file does, in the words the log and
// the window use.
TEST_F(HostWindowTest, ReadmeShowsHowAKeyMapLineIsWritten) {
  std::string ini;
  const std::string keys = readme_keys_text(&ini);
  EXPECT_THAT(keys, HasSubstr("`Name = [Ctrl+][Alt+][Shift+]Key`"));
  EXPECT_THAT(keys, HasSubstr("SDL's name"));
  for (const char* name : kHotkeyNames) EXPECT_THAT(keys, HasSubstr(std::string("`") + name + "`"));

  ASSERT_THAT(ini, HasSubstr("[KeyMap]\n"));
  test::ScratchDir example;
  example.write("config.ini", ini);
  InputConfig read;
  read.set_default_hotkeys();
  InputConfig defaults = read;
  ConfigIniReport report;
  load_input_config_file(config_ini_path(example.path()), 1, 4, read, &report);
  EXPECT_TRUE(report.unread_lines.empty()) << report.unread_lines[0];
  int changed = 0;
  for (int i = 0; i < kHotkeyCount; ++i) {
    changed += !same_hotkey(read.hotkeys[i], defaults.hotkeys[i]);
  }
  EXPECT_EQ(changed, 1) << "the example binds one action";

  // The log line of its unreadable example, for a game in /games/quor.
  test::ScratchDir quor;
  quor.write("config.ini", "[KeyMap]\nPause = Shift+P\n\nDisplayPerf = Gee\n");
  ConfigIniReport bad;
  InputConfig kept = defaults;
  load_input_config_file(config_ini_path(quor.path()), 1, 4, kept, &bad);
  ASSERT_EQ(bad.unread_lines.size(), 1u);
  std::string logged = "config.ini: " + bad.unread_lines[0];
  logged.replace(logged.find(quor.path()), quor.path().size(), "/games/quor");
  EXPECT_THAT(keys, HasSubstr("`" + logged + "`"));
  const std::string notice = config_ini_notice("cannot be read", "is a folder", "the default keys apply");
  EXPECT_THAT(keys, HasSubstr("\"" + notice + "\""));
}

TEST_F(HostWindowTest, LendingWithoutAWindow) {
  const BorrowedWindow b = host_window_lend();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&b);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(bytes[i], 0) << i;
  host_window_reclaim();
  uint32_t keys = 7;
  host_window_sample_keyinput(&keys);
  EXPECT_EQ(keys, 0u);
}

TEST_F(HostWindowTest, ConfigIniLoadersReachTheWindow) {
  test::ScratchDir dir;
  dir.write("config.ini", "[Launcher]\nassist_tools=1\nassist_fast_forward_multiplier=6\n[Audio]\nenhanced=0\n");
  ASSERT_TRUE(open());
  window.load_input_config(dir.path().c_str(), 0, 3);
  window.set_touch_policy(false, 0, -1, false);
  window.load_config_ini(dir.path().c_str());
  EXPECT_TRUE(window.assist_tools_enabled());
  EXPECT_EQ(window.fast_forward_multiplier(), 6);
  bool enhanced = true;
  EXPECT_TRUE(window.audio_enhanced(&enhanced));
  EXPECT_FALSE(enhanced);
}

// A config.ini beside the game that is there but cannot be read is said once for both loaders:
// in the log with the reason, and as the window's notice; the default keys apply. A missing one
// says nothing.
TEST_F(HostWindowTest, AConfigIniThatCannotBeReadIsSaidInTheLogAndTheWindow) {
  test::ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("config.ini").c_str(), 0700), 0);
  ASSERT_TRUE(open());
  testing::internal::CaptureStderr();
  window.load_input_config(dir.path().c_str(), 1, 4);
  window.set_touch_policy(false, 0, -1, false);
  window.load_config_ini(dir.path().c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "config.ini: " + dir.file("config.ini") +
                           " is a folder; it is not read, so the default keys and settings apply, and it is not "
                           "rewritten.\n";
  EXPECT_THAT(err, HasSubstr(said));
  EXPECT_EQ(err.find("config.ini: "), err.rfind("config.ini: ")) << "said once:\n" << err;
  EXPECT_EQ(window.notice_for_frame(1000),
            "config.ini beside the game cannot be read: it is a folder; the default keys apply");
  EXPECT_EQ(window.state()->input.hotkeys[kHotkeyDisplayPerf].key, SDLK_f);
  EXPECT_EQ(window.state()->input.hotkeys[kHotkeyPause].key, SDLK_p);

  // A fight in the lent window reads the same file and says nothing over the fight.
  host_window_set_borrowed(host_window_lend());
  {
    HostWindow match;
    ASSERT_TRUE(match.create(1, 240, 160, "combat", nullptr, false, false, false, false));
    testing::internal::CaptureStderr();
    match.load_input_config(dir.path().c_str(), 1, 4);
    match.load_config_ini(dir.path().c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("config.ini"), std::string::npos);
    EXPECT_EQ(match.notice_for_frame(1000), "");
    EXPECT_EQ(match.state()->input.hotkeys[kHotkeyDisplayPerf].key, SDLK_f);
    match.destroy();
  }
  host_window_clear_borrowed();
  g_host_window_state = window.state();
  host_window_reclaim();

  window.destroy();
  test::ScratchDir empty;
  ASSERT_TRUE(open());
  testing::internal::CaptureStderr();
  window.load_input_config(empty.path().c_str(), 1, 4);
  window.load_config_ini(empty.path().c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("config.ini"), std::string::npos);
  EXPECT_EQ(window.notice_for_frame(1000), "");
}

// A [KeyMap] line whose key cannot be read is named in the log, the file and the line with it;
// the action keeps its default key.
TEST_F(HostWindowTest, AKeyMapLineWhoseKeyCannotBeReadIsNamedInTheLog) {
  test::ScratchDir dir;
  dir.write("config.ini", "[KeyMap]\nPause = Shift+O\nDisplayPerf = Gee\n");
  ASSERT_TRUE(open());
  testing::internal::CaptureStderr();
  window.load_input_config(dir.path().c_str(), 1, 4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("config.ini: " + dir.file("config.ini") +
                             " line 3: \"DisplayPerf = Gee\": no key named \"Gee\"; DisplayPerf keeps F\n"));
  EXPECT_EQ(window.state()->input.hotkeys[kHotkeyDisplayPerf].key, SDLK_f);
  EXPECT_EQ(window.state()->input.hotkeys[kHotkeyPause].key, SDLK_o);
  EXPECT_EQ(window.notice_for_frame(1000), "");
}

// The window's notice lasts its time of being drawn: the time between two draws counts at most
// kMaxStepMs, so a window that is not drawn (lent to a fight) keeps it. It may be set from another
// thread while the frame thread draws.
TEST_F(HostWindowTest, TheWindowsNoticeLastsItsTimeOfBeingDrawn) {
  HostNotice notice;
  EXPECT_EQ(notice.frame_text(0), "");
  notice.show("config.ini beside the game cannot be read", 300);
  EXPECT_EQ(notice.frame_text(1000), "config.ini beside the game cannot be read") << "its time starts when drawn";
  EXPECT_EQ(notice.frame_text(1050), "config.ini beside the game cannot be read");  // 250 left
  EXPECT_EQ(notice.frame_text(90000), "config.ini beside the game cannot be read");  // a long gap: 150 left
  EXPECT_EQ(notice.frame_text(90100), "config.ini beside the game cannot be read");  // 50 left
  EXPECT_EQ(notice.frame_text(90150), "");
  EXPECT_EQ(notice.text(), "");
  notice.show("newer", 100);
  EXPECT_EQ(notice.frame_text(10), "newer");
  notice.show("", 100);
  EXPECT_EQ(notice.frame_text(20), "");

  // Set on another thread while the frame thread draws.
  ASSERT_TRUE(open());
  std::thread writer([this] {
    for (int i = 0; i < 200; ++i) window.state()->notice->show("notice " + std::to_string(i), 60000);
  });
  for (uint32_t t = 0; t < 2000; t += 5) {
    const std::string text = window.notice_for_frame(t);
    EXPECT_TRUE(text.empty() || text.rfind("notice ", 0) == 0) << text;
  }
  writer.join();
  EXPECT_EQ(window.notice_for_frame(3000), "notice 199");

  // Lent to a fight and taken back: the fight's window is another, and the notice waits.
  window.show_notice("config.ini beside the game cannot be rewritten", 5000);
  EXPECT_EQ(window.notice_for_frame(4000), "config.ini beside the game cannot be rewritten");
  host_window_set_borrowed(host_window_lend());
  {
    HostWindow borrowed;
    ASSERT_TRUE(borrowed.create(1, 240, 160, "combat", nullptr, false, false, false, false));
    EXPECT_EQ(borrowed.notice_for_frame(4000), "") << "the fight's window has a notice of its own";
    borrowed.destroy();
  }
  host_window_clear_borrowed();
  g_host_window_state = window.state();  // the combat module's runtime keeps its own
  host_window_reclaim();
  EXPECT_EQ(window.notice_for_frame(600000), "config.ini beside the game cannot be rewritten");

  window.destroy();
  window.show_notice("closed", 1000);
  EXPECT_EQ(window.notice_for_frame(0), "");
}

}  // namespace
}  // namespace tessel
