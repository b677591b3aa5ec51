// The window on a real X server (Xvfb): the default renderer, a screenshot of the window
// against the frame, keyboard focus and the player's key mask from X key events.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_state.h"
#include "xvfb_server.h"

#if TESSEL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#endif

namespace tessel {
namespace {

#if TESSEL_HAVE_X11

class XvfbWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    // SDL unloads these at SDL_Quit; kept loaded, the leak checker can name what they keep.
    for (const char* lib : {"libdbus-1.so.3", "libudev.so.1", "libGLX_mesa.so.0",
                            "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_RENDER_DRIVER");
    testing::internal::CaptureStderr();
    const bool ok = window.create(2, 240, 160, "xvfb", nullptr, false, false, false, false);
    log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window.state()->window, &info), SDL_TRUE);
    display = info.info.x11.display;
    xwindow = info.info.x11.window;
  }
  void TearDown() override {
    window.destroy();
    SDL_Quit();
  }
  // Pumps until the window has keyboard focus (bounded).
  bool focus() {
    HostEvents ev;
    for (int i = 0; i < 200 && SDL_GetKeyboardFocus() != window.state()->window; ++i) {
      XSetInputFocus(display, xwindow, RevertToParent, CurrentTime);
      XSync(display, False);
      window.pump_events(ev);
      SDL_Delay(5);
    }
    return SDL_GetKeyboardFocus() == window.state()->window;
  }
  void send_key(KeySym sym, bool press) {
    XKeyEvent k{};
    k.type = press ? KeyPress : KeyRelease;
    k.display = display;
    k.window = xwindow;
    k.root = DefaultRootWindow(display);
    k.time = CurrentTime;
    k.same_screen = True;
    k.keycode = XKeysymToKeycode(display, sym);
    XSendEvent(display, xwindow, True, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
    XSync(display, False);
  }
  // Pumps until SDL has seen the X events sent so far.
  uint16_t pump_keys() {
    HostEvents ev;
    SDL_Delay(20);
    window.pump_events(ev);
    return ev.keyinput;
  }

  test::XvfbServer xvfb;
  HostWindow window;
  std::string log;
  Display* display = nullptr;
  Window xwindow = 0;
};

TEST_F(XvfbWindow, ScreenshotMatchesTheFrame) {
  EXPECT_NE(log.find("host_window: SDL2 2026005 renderer="), std::string::npos) << log;
  std::vector<uint8_t> frame(240 * 160 * 3);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      uint8_t* p = &frame[(y * 240 + x) * 3];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x / 16 + y / 16) % 2 ? 255 : 0);
    }
  }
  // The first presents may land before the window is mapped.
  for (int i = 0; i < 10; ++i) {
    window.present_logical(frame.data());
    SDL_Delay(10);
  }
  XSync(display, False);
  XImage* image = XGetImage(display, xwindow, 0, 0, 480, 320, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int mismatches = 0;
  for (int y = 1; y < 320; y += 7) {
    for (int x = 1; x < 480; x += 7) {
      const unsigned long px = XGetPixel(image, x, y);
      const uint8_t* want = &frame[((y / 2) * 240 + x / 2) * 3];
      const int r = static_cast<int>((px >> 16) & 0xFF), g = static_cast<int>((px >> 8) & 0xFF),
                b = static_cast<int>(px & 0xFF);
      if (std::abs(r - want[0]) > 1 || std::abs(g - want[1]) > 1 || std::abs(b - want[2]) > 1) ++mismatches;
    }
  }
  XDestroyImage(image);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(XvfbWindow, PlayerKeysFromTheKeyboardWhileFocused) {
  if (!focus()) GTEST_SKIP() << "the window never received keyboard focus";
  EXPECT_EQ(pump_keys(), 0x3FF);
  send_key(XK_x, true);  // player 1's A
  EXPECT_EQ(pump_keys(), 0x3FE);
  EXPECT_EQ(pump_keys(), 0x3FE);  // held
  send_key(XK_x, false);
  EXPECT_EQ(pump_keys(), 0x3FF);
  // Pressed and released between two pumps: reported for exactly one pump.
  send_key(XK_Return, true);
  send_key(XK_Return, false);
  EXPECT_EQ(pump_keys(), 0x3F7);
  EXPECT_EQ(pump_keys(), 0x3FF);

  // The Turbo hotkey (Tab) is polled while held; Ctrl+Tab does not count.
  send_key(XK_Tab, true);
  HostEvents ev;
  SDL_Delay(20);
  window.pump_events(ev);
  EXPECT_TRUE(ev.fast_forward);
  send_key(XK_Control_L, true);
  SDL_Delay(20);
  window.pump_events(ev);
  EXPECT_FALSE(ev.fast_forward);
  send_key(XK_Control_L, false);
  send_key(XK_Tab, false);
}

TEST_F(XvfbWindow, GamepadButtonsReachBothPlayersWhileFocused) {
  if (!focus()) GTEST_SKIP() << "the window never received keyboard focus";
  const int first = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
  const int second = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                               SDL_CONTROLLER_BUTTON_MAX, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  uint32_t both = 0;
  host_window_sample_keyinput(&both);  // opens the player gamepads
  BindingsRuntime& rt = *window.state()->bindings;
  ASSERT_NE(rt.pads[1].handle, nullptr);
  SDL_Joystick* js = SDL_GameControllerGetJoystick(rt.pads[1].handle);
  SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_B, 1);
  SDL_JoystickUpdate();
  host_window_sample_keyinput(&both);
  EXPECT_EQ(both, 2u << 16);  // player 2's B
  // Player 1 still reads nothing through the pump's mask.
  HostEvents ev;
  window.pump_events(ev);
  EXPECT_EQ(ev.keyinput, 0x3FF);
  SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_B, 0);
  SDL_JoystickDetachVirtual(second);
  SDL_JoystickDetachVirtual(first);
}

#else
TEST(XvfbWindow, NeedsXlib) { GTEST_SKIP() << "built without Xlib"; }
#endif

}  // namespace
}  // namespace tessel
