// The window's plug-in points, suspension, environment switches and the assist rewind repeat.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host_window.h"
#include "host/host_window_state.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

using testing::HasSubstr;

// A stand-in for the F4 controls window: F4 toggles it, and while open it takes every key.
class FakeControls : public HostUiLayer {
 public:
  // The window owns the layer that the factory returns, so init() leaves the test this pointer to
  // it. shutdown() does not clear it: once the window is destroyed it must not be followed.
  static inline FakeControls* last = nullptr;
  // Static, so that it can still be read after the layer has been freed.
  static inline bool shut_down = false;
  void init(SDL_Window*, SDL_Renderer*, BindingsRuntime* b) override {
    last = this;
    bindings = b;
  }
  // True means the event is consumed. Key releases and other events pass through even while the
  // layer is open.
  bool handle_event(const SDL_Event& e) override {
    if (e.type != SDL_KEYDOWN) return false;
    if (e.key.keysym.sym == SDLK_F4) {
      open = !open;
      return true;
    }
    return open;
  }
  bool is_open() const override { return open; }
  // Stays at 1 while the layer is open, so a second draw of an open layer has to come from the
  // picture, an expose or elapsed time.
  uint64_t prepare(bool) override { return open ? 1 : 0; }
  void render() override { ++draws; }
  void shutdown() override { shut_down = true; }
  bool open = false;
  int draws = 0;
  BindingsRuntime* bindings = nullptr;
};

// Only queues the press; pump_events() has to run before it has an effect. SDL copies the event,
// so the local may go. The scancode stays 0 and no release follows.
void push_key(SDL_Keycode sym, Uint16 mods = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mods;
  SDL_PushEvent(&e);
}

class PluginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::use_headless_sdl(); }
  // Runs after a skipped or failed test too. The window goes first, while its extensions and SDL
  // are still there; the empty extensions then keep this test's factories out of the next one.
  void TearDown() override {
    window.destroy();
    set_host_window_extensions(HostWindowExtensions{});
    SDL_Quit();
  }
  HostWindow window;
};

TEST_F(PluginTest, ControlsWindowHoldsTheGameAndItsAudio) {
  HostWindowExtensions ext;
  // Set before create(), which makes the layer and calls its init().
  ext.make_controls_ui = [] { return std::unique_ptr<HostUiLayer>(new FakeControls); };
  set_host_window_extensions(ext);
  ASSERT_TRUE(window.create(1, 240, 160, "plug", nullptr, false, false, false, false));
  HostWindowState* s = window.state();
  FakeControls* ui = FakeControls::last;
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->bindings, s->bindings);
  // The remaining checks read the device's status, so without a device the test ends here.
  if (s->audio_device == 0) GTEST_SKIP() << "no audio device";
  ASSERT_EQ(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PLAYING);

  HostEvents ev;
  // Shift with a function key is a save request when it reaches the window's own hotkeys, so
  // save_slot 0 shows that the layer was asked first.
  push_key(SDLK_F4, KMOD_LSHIFT);
  window.pump_events(ev);
  EXPECT_TRUE(ev.overlay_paused);
  // All ten key bits set: in the GBA's active-low key register, no button is down.
  EXPECT_EQ(ev.keyinput, 0x3FF);
  EXPECT_EQ(ev.save_slot, 0);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PAUSED);

  push_key(SDLK_ESCAPE);  // consumed by the open window
  // Unconsumed, this would ask for a save in slot 3, and the Escape before it would quit.
  push_key(SDLK_F3, KMOD_LSHIFT);
  window.pump_events(ev);
  EXPECT_FALSE(ev.quit);
  EXPECT_EQ(ev.save_slot, 0);

  std::vector<uint8_t> frame(240 * 160 * 3, 0);
  window.present_logical(frame.data());
  EXPECT_EQ(ui->draws, 1);
  // Only what changed is drawn: the same picture under the same window is not drawn again (an
  // idle menu or lobby then costs next to nothing), a new one is, and so is an exposed window.
  window.present_logical(frame.data());
  EXPECT_EQ(ui->draws, 1);
  // One changed byte is enough for a new picture: 1000 = 333 * 3 + 1, the green of pixel 333,
  // which is column 93 of the second row.
  frame[1000] = 9;
  window.present_logical(frame.data());
  EXPECT_EQ(ui->draws, 2);
  SDL_Event exposed{};
  exposed.type = SDL_WINDOWEVENT;
  exposed.window.event = SDL_WINDOWEVENT_EXPOSED;
  exposed.window.windowID = SDL_GetWindowID(s->window);
  SDL_PushEvent(&exposed);
  window.pump_events(ev);
  window.present_logical(frame.data());
  EXPECT_EQ(ui->draws, 3);
  // 20 ms more than the half second, so the next present falls past it although the picture is
  // unchanged.
  SDL_Delay(520);  // and at least twice a second
  window.present_logical(frame.data());
  EXPECT_EQ(ui->draws, 4);

  // Closing resumes the audio because it was playing when the layer opened.
  push_key(SDLK_F4);
  window.pump_events(ev);
  EXPECT_FALSE(ev.overlay_paused);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PLAYING);

  // Online, the open controls window does not hold the game.
  window.set_online_mode(true);
  push_key(SDLK_F4);
  window.pump_events(ev);
  EXPECT_FALSE(ev.overlay_paused);
  EXPECT_EQ(ev.keyinput, 0x3FF);
  // The flag outlives each window, so an earlier test may have left it true.
  FakeControls::shut_down = false;
  window.destroy();  // shuts the layer down, then frees it
  EXPECT_TRUE(FakeControls::shut_down);
}

// Closing the menu has to restore the audio state it found, not simply start the device. The two
// F4 presses open and close the layer.
TEST_F(PluginTest, AudioPausedBeforeTheMenuStaysPaused) {
  HostWindowExtensions ext;
  ext.make_controls_ui = [] { return std::unique_ptr<HostUiLayer>(new FakeControls); };
  set_host_window_extensions(ext);
  ASSERT_TRUE(window.create(1, 240, 160, "plug", nullptr, false, false, false, false));
  HostWindowState* s = window.state();
  if (s->audio_device == 0) GTEST_SKIP() << "no audio device";
  SDL_PauseAudioDevice(s->audio_device, 1);
  HostEvents ev;
  push_key(SDLK_F4);
  window.pump_events(ev);
  push_key(SDLK_F4);
  window.pump_events(ev);
  EXPECT_EQ(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PAUSED);

  // Lending remembers a paused device and reclaim leaves it paused.
  host_window_lend();
  EXPECT_TRUE(g_lent_audio_was_paused);
  host_window_reclaim();
  EXPECT_EQ(SDL_GetAudioDeviceStatus(s->audio_device), SDL_AUDIO_PAUSED);
}

TEST_F(PluginTest, InvitationChannelStartsAndStopsForOwnWindowsOnly) {
  static int starts = 0, stops = 0;
  // The initialisers of statics run once per process, so a repeated run of the test needs this
  // reset.
  starts = stops = 0;
  HostWindowExtensions ext;
  ext.invite_start = [](SDL_Window*) { ++starts; };
  ext.invite_stop = [](SDL_Window*) { ++stops; };
  set_host_window_extensions(ext);
  ASSERT_TRUE(window.create(1, 240, 160, "own", nullptr, false, false, false, false));
  EXPECT_EQ(starts, 1);
  // With the lent window in the borrowed slot, the next create() takes it over instead of opening
  // one of its own.
  host_window_set_borrowed(host_window_lend());
  {
    HostWindow borrowed;
    ASSERT_TRUE(borrowed.create(1, 240, 160, "lent", nullptr, false, false, false, false));
    borrowed.destroy();
  }
  // Emptied so that a later create() opens its own window again.
  host_window_clear_borrowed();
  // Still one start and no stop: neither creating nor destroying the borrower touched the owner's
  // channel.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 0);
  window.destroy();
  EXPECT_EQ(stops, 1);
}

TEST_F(PluginTest, SuspensionEndsOnForegroundOrQuit) {
  ASSERT_TRUE(window.create(1, 240, 160, "bg", nullptr, false, false, false, false));
  SDL_Event e{};
  e.type = SDL_APP_DIDENTERBACKGROUND;
  SDL_PushEvent(&e);
  HostEvents ev;
  window.pump_events(ev);
  EXPECT_TRUE(ev.background);
  // A second background event with no foreground between them belongs to the same trip.
  SDL_PushEvent(&e);
  window.pump_events(ev);
  EXPECT_FALSE(ev.background);  // one notice per trip

  e.type = SDL_APP_DIDENTERFOREGROUND;
  // Queued before the call, because suspend_in_background() waits on this same thread, which could
  // not push the event meanwhile.
  SDL_PushEvent(&e);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(window.suspend_in_background());
  std::string err = testing::internal::GetCapturedStderr();
  // The escapes are the UTF-8 bytes of a long dash. The space after \x94 matters: the e of
  // "emulation" is a hex digit and would otherwise be read into the escape.
  EXPECT_THAT(err, HasSubstr("host_window: background \xE2\x80\x94 emulation suspended\n"));
  EXPECT_THAT(err, HasSubstr("host_window: session_health (background) frames=0"));
  EXPECT_THAT(err, HasSubstr("host_window: foreground \xE2\x80\x94 emulation resumed\n"));
  if (window.state()->audio_device != 0) {
    EXPECT_EQ(SDL_GetAudioDeviceStatus(window.state()->audio_device), SDL_AUDIO_PLAYING);
  }

  e.type = SDL_QUIT;
  // A quit ends the wait as well, but with false, so the caller can tell it from a return to the
  // foreground.
  SDL_PushEvent(&e);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(window.suspend_in_background());
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("host_window: terminated while suspended\n"));
}

TEST_F(PluginTest, EnvironmentSwitchesAtCreate) {
  // A null string leaves that variable unset. One unreadable inset rejects the whole list, so
  // "10,-5,0,x" gives four zeros and insets_from_env false, while a negative one is only clamped:
  // "10,-5,0,3" gives 10, 0, 0, 3. A dpi of 40 becomes 40 / 25.4, about 1.57 pixels per mm; 39
  // leaves the display's value.
  struct Case {
    const char* name;
    const char* insets;
    const char* dpi;
    const char* vsync;
    const char* no_vsync;
    int want_insets[4];
    bool insets_set;
    float want_px_per_mm;  // 0: the display's
    const char* want_vsync;
  } cases[] = {
      {"insets with a bad number", "10,-5,0,x", nullptr, nullptr, nullptr, {0, 0, 0, 0}, false, 0, "off"},
      {"insets clamped at 0", "10,-5,0,3", nullptr, nullptr, nullptr, {10, 0, 0, 3}, true, 0, "off"},
      {"dpi 39 ignored", nullptr, "39", nullptr, nullptr, {0, 0, 0, 0}, false, 0, "off"},
      {"dpi 40", nullptr, "40", nullptr, nullptr, {0, 0, 0, 0}, false, 40.0f / 25.4f, "off"},
      {"vsync and no vsync", nullptr, nullptr, "1", "1", {0, 0, 0, 0}, false, 0, "off"},
      {"vsync 0", nullptr, nullptr, "0", nullptr, {0, 0, 0, 0}, false, 0, "off"},
      {"vsync requested", nullptr, nullptr, "1", nullptr, {0, 0, 0, 0}, false, 0, "requested"},
  };
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Each case sets or unsets all four variables, so nothing carries over from the case before.
  for (const Case& c : cases) {
    set("TESSEL_SAFE_INSETS", c.insets);
    set("TESSEL_TOUCH_DPI", c.dpi);
    set("TESSEL_VSYNC", c.vsync);
    set("TESSEL_NO_VSYNC", c.no_vsync);
    HostWindow w;
    // Started before create(), which writes the line with the vsync state.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(w.create(1, 240, 160, nullptr, nullptr, false, false, false, false)) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    HostWindowState* s = w.state();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s->safe_insets[i], c.want_insets[i]) << c.name;
    EXPECT_EQ(s->insets_from_env, c.insets_set) << c.name;
    if (c.want_px_per_mm != 0) {
      EXPECT_FLOAT_EQ(w.pixels_per_mm(), c.want_px_per_mm) << c.name;
      EXPECT_TRUE(s->dpi_overridden) << c.name;
    } else {
      EXPECT_FLOAT_EQ(w.pixels_per_mm(), s->display_px_per_mm) << c.name;
    }
    // The blanks on both sides make the whole word match, not just its beginning.
    EXPECT_THAT(err, HasSubstr(std::string(" vsync=") + c.want_vsync + " ")) << c.name;
    // The null title passed to create() gives this default.
    EXPECT_EQ(s->title, "tessel");
    w.destroy();
  }
  // The environment belongs to the process, so later tests would see these values in their own
  // create().
  for (const char* v : {"TESSEL_SAFE_INSETS", "TESSEL_TOUCH_DPI", "TESSEL_VSYNC", "TESSEL_NO_VSYNC"}) unsetenv(v);
}

TEST(AssistRewind, OneStepAtThePressAndARepeatEvery500Ms) {
  // latch and repeat carry the state from one call to the next, so the steps must run in order on
  // the same two variables.
  bool latch = false;
  uint32_t repeat = 0;
  constexpr RewindStep none = RewindStep::none, press = RewindStep::press, again = RewindStep::repeat;
  // The press at 1016 steps at once, then repeats fall due at 1516 and 2016. Letting go at 2232
  // ends the series, so 2248 counts as a new press rather than a wait for 2516.
  struct Step {
    bool held;
    uint32_t now;
    RewindStep rewind;
  } steps[] = {
      {false, 1000, none}, {true, 1016, press}, {true, 1032, none}, {true, 1500, none},
      {true, 1516, again}, {true, 2000, none},  {true, 2016, again}, {true, 2216, none},
      {false, 2232, none}, {true, 2248, press}, {true, 2264, none},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(assist_rewind_step(s.held, s.now, latch, repeat), s.rewind) << s.now;
  }
}

}  // namespace
}  // namespace tessel
