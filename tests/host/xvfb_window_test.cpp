// The window on a real X server (Xvfb): the default renderer, a screenshot of the window
// against the frame, keyboard focus and the player's key mask from X key events.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "xvfb_server.h"

#if TESSEL_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#endif

namespace tessel {
namespace {

#if TESSEL_HAVE_X11

// A frame whose every game pixel has a colour of its own (red the column, green the row), so a
// shifted or magnified picture cannot pass for it.
std::vector<uint8_t> numbered_frame() {
  std::vector<uint8_t> frame(240 * 160 * 3);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      uint8_t* p = &frame[(y * 240 + x) * 3];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x / 16 + y / 16) % 2 ? 255 : 0);
    }
  }
  return frame;
}

// What X clients read as a window's name: _NET_WM_NAME, WM_NAME's type, the text Xlib converts
// WM_NAME to (UTF-8), and what XFetchName returns (only a STRING, in its Latin-1 bytes).
struct WindowNames {
  std::string net_wm_name;
  std::string wm_name_type;
  std::string wm_name;
  bool fetched = false;
  std::string fetched_name;
};

WindowNames window_names(Display* display, Window xwindow) {
  XSync(display, False);
  WindowNames n;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  if (XGetWindowProperty(display, xwindow, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &bytes) == Success &&
      bytes != nullptr) {
    n.net_wm_name.assign(reinterpret_cast<char*>(bytes), count);
  }
  if (bytes != nullptr) XFree(bytes);
  XTextProperty text{};
  if (XGetWMName(display, xwindow, &text) != 0) {
    if (char* name = text.encoding != 0 ? XGetAtomName(display, text.encoding) : nullptr) {
      n.wm_name_type = name;
      XFree(name);
    }
    char** list = nullptr;
    int items = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &items) >= 0 && items > 0) n.wm_name = list[0];
    if (list != nullptr) XFreeStringList(list);
    if (text.value != nullptr) XFree(text.value);
  }
  char* fetched = nullptr;
  n.fetched = XFetchName(display, xwindow, &fetched) != 0 && fetched != nullptr;
  if (fetched != nullptr) {
    n.fetched_name = fetched;
    XFree(fetched);
  }
  return n;
}

// Draws an invisible rectangle: the overlay pass runs and the picture stays the frame.
void invisible_overlay(HostOverlay& overlay) { overlay.fill_rect(0, 0, 8, 8, 0, 0x00000000u, false); }

// SDL on the test's X server, its audio silent, the renderer SDL's choice.
void use_test_display(const std::string& display) {
  // SDL unloads these at SDL_Quit; kept loaded, the leak checker can name what they keep.
  for (const char* lib : {"libdbus-1.so.3", "libudev.so.1", "libGLX_mesa.so.0",
                          "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  unsetenv("SDL_RENDER_DRIVER");
}

class XvfbWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    use_test_display(xvfb.display());
    open(2, false);
  }
  // (Re)opens the window at a scale, in the fixed or the resize-driven view.
  void open(int scale, bool resize_view, const char* title = "xvfb") {
    window.destroy();
    testing::internal::CaptureStderr();
    const bool ok = window.create(scale, 240, 160, title, nullptr, false, false, resize_view, false);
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
  // Pumps until the window has keyboard focus (within 30 s: the X server may be slow to answer
  // on a loaded machine).
  bool focus() {
    HostEvents ev;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SDL_GetKeyboardFocus() != window.state()->window && std::chrono::steady_clock::now() < by) {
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

  // Pumps until the X window has the size SDL was asked for (within 30 s), then presents another
  // picture: the first frame after a resize may be drawn into buffers of the old size.
  void wait_for_size(int width, int height, const std::vector<uint8_t>& other) {
    HostEvents ev;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < by) {
      XWindowAttributes a{};
      XGetWindowAttributes(display, xwindow, &a);
      window.pump_events(ev);
      if (a.width == width && a.height == height) break;
      SDL_Delay(5);
    }
    present_for_a_while(other);
  }
  // Presents the frame a few times, letting SDL see the window's events between them.
  void present_for_a_while(const std::vector<uint8_t>& frame) {
    HostEvents ev;
    for (int i = 0; i < 4; ++i) {
      window.pump_events(ev);
      window.present_logical(frame.data());
      SDL_Delay(5);
    }
  }
  // Sampled game pixels of what the window shows that differ from the frame where the presenter
  // lays the picture out.
  int picture_mismatches(const std::vector<uint8_t>& frame) {
    int dw = 0, dh = 0;
    const ContentRect rect = compute_layout(*window.state(), &dw, &dh);
    if (rect.width < 240 || rect.height < 160) return -1;
    XSync(display, False);
    // A drawable larger than the window fails the capture instead of ending the process.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XImage* image = XGetImage(display, xwindow, 0, 0, static_cast<unsigned>(dw), static_cast<unsigned>(dh), AllPlanes,
                              ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (image == nullptr) return -1;
    int mismatches = 0;
    for (int gy = 1; gy < 160; gy += 3) {
      for (int gx = 1; gx < 240; gx += 3) {
        const int x = rect.x + (2 * gx + 1) * rect.width / 480, y = rect.y + (2 * gy + 1) * rect.height / 320;
        const unsigned long px = XGetPixel(image, x, y);
        const uint8_t* want = &frame[(gy * 240 + gx) * 3];
        const int r = static_cast<int>((px >> 16) & 0xFF), g = static_cast<int>((px >> 8) & 0xFF),
                  b = static_cast<int>(px & 0xFF);
        if (std::abs(r - want[0]) > 1 || std::abs(g - want[1]) > 1 || std::abs(b - want[2]) > 1) ++mismatches;
      }
    }
    XDestroyImage(image);
    return mismatches;
  }
  // Lends the window to a stand-in for the combat module, which draws into it as the module
  // does (its own window state on the lent window and renderer, with overlays), and takes it back.
  void lend_for_a_match(const std::vector<uint8_t>& picture) {
    HostWindowState* const host = g_host_window_state;
    host_window_set_borrowed(host_window_lend());
    {
      HostWindow match;
      testing::internal::CaptureStderr();
      const bool ok = match.create(4, 240, 160, "match", nullptr, false, false, false, false);
      const std::string match_log = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ok) << match_log;
      match.set_overlay_hook(invisible_overlay);
      for (int i = 0; i < 4; ++i) match.present_logical(picture.data());
    }
    host_window_clear_borrowed();
    g_host_window_state = host;  // the module's copy of this pointer is its own
    host_window_reclaim();
  }

  test::XvfbServer xvfb;
  HostWindow window;
  std::string log;
  Display* display = nullptr;
  Window xwindow = 0;
};

TEST_F(XvfbWindow, ScreenshotMatchesTheFrame) {
  EXPECT_NE(log.find("host_window: SDL2 2026005 renderer="), std::string::npos) << log;
  const std::vector<uint8_t> frame = numbered_frame();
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

TEST_F(XvfbWindow, PictureIsTheSameAfterTheWindowWasLentForAMatch) {
  const std::vector<uint8_t> frame = numbered_frame();
  std::vector<uint8_t> fight(frame.size());
  for (size_t i = 0; i < frame.size(); ++i) fight[i] = static_cast<uint8_t>(255 - frame[i]);
  // A window of another shape than the picture (width x height, 0 for the scale's) is
  // letterboxed as a fullscreen one is; with no window manager on the server, fullscreen itself
  // never resizes the window.
  struct Case {
    int scale;
    bool resize_view;
    int width, height;
  };
  const Case cases[] = {{1, false, 0, 0},     {2, false, 0, 0}, {3, false, 0, 0}, {4, false, 0, 0},
                        {2, false, 1000, 700}, {3, true, 0, 0},  {2, true, 1000, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << (c.resize_view ? " resize-driven" : " fixed") << " "
                                    << c.width << "x" << c.height);
    open(c.scale, c.resize_view);
    if (HasFatalFailure()) return;
    if (c.width != 0) {
      SDL_SetWindowSize(window.state()->window, c.width, c.height);
      SDL_SetWindowPosition(window.state()->window, 0, 0);
      wait_for_size(c.width, c.height, fight);
    }
    // The select draws over the frame; the menu draws nothing over it.
    window.set_overlay_hook(invisible_overlay);
    present_for_a_while(frame);
    EXPECT_EQ(picture_mismatches(frame), 0) << "before the lend";
    lend_for_a_match(fight);
    present_for_a_while(frame);
    EXPECT_EQ(picture_mismatches(frame), 0) << "select after the lend";
    window.set_overlay_hook(nullptr);
    present_for_a_while(frame);
    EXPECT_EQ(picture_mismatches(frame), 0) << "menu after the lend";
    const int stepped = c.scale > 1 ? c.scale - 1 : 2;  // the window stays on the screen
    window.step_scale(stepped - c.scale);
    wait_for_size(stepped * 240, stepped * 160, fight);
    present_for_a_while(frame);
    EXPECT_EQ(picture_mismatches(frame), 0) << "menu after a scale step";
  }
}

// The controls window draws in window pixels; closed, it leaves the letterbox as it was, also at
// a scale that is not whole.
TEST_F(XvfbWindow, PictureIsTheSameAfterTheControlsWindowCloses) {
  const std::vector<uint8_t> frame = numbered_frame();
  std::vector<uint8_t> other(frame.size(), 0x80);
  SDL_SetWindowSize(window.state()->window, 1000, 700);
  SDL_SetWindowPosition(window.state()->window, 0, 0);
  wait_for_size(1000, 700, other);
  present_for_a_while(frame);
  ASSERT_EQ(picture_mismatches(frame), 0);
  SDL_Event f4{};
  f4.type = SDL_KEYDOWN;
  f4.key.keysym.scancode = SDL_SCANCODE_F4;
  f4.key.keysym.sym = SDLK_F4;
  SDL_PushEvent(&f4);
  present_for_a_while(frame);
  ASSERT_TRUE(window.state()->controls_window->is_open());
  SDL_PushEvent(&f4);
  present_for_a_while(frame);
  ASSERT_FALSE(window.state()->controls_window->is_open());
  EXPECT_EQ(picture_mismatches(frame), 0);
}

// The window manager reads the title from _NET_WM_NAME (UTF-8) or from WM_NAME (in the encoding
// its type names); both must hold the title's text.
TEST_F(XvfbWindow, FrameRateTitleReachesTheWindowManagerAsItsText) {
  const std::vector<uint8_t> frame = numbered_frame();
  window.set_fps_in_title(true);
  window.present_logical(frame.data());
  SDL_Delay(520);
  window.present_logical(frame.data());
  const std::string title = SDL_GetWindowTitle(window.state()->window);
  ASSERT_EQ(title.rfind("xvfb \xE2\x80\x94 ", 0), 0u) << title;
  ASSERT_NE(title.find(" fps"), std::string::npos) << title;
  XSync(display, False);

  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  ASSERT_EQ(XGetWindowProperty(display, xwindow, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                               &bytes),
            Success);
  const std::string net_name = bytes != nullptr ? std::string(reinterpret_cast<char*>(bytes), count) : "";
  if (bytes != nullptr) XFree(bytes);
  EXPECT_EQ(net_name, title);

  XTextProperty text{};
  ASSERT_NE(XGetWMName(display, xwindow, &text), 0);
  char** list = nullptr;
  int items = 0;
  const int converted = Xutf8TextPropertyToTextList(display, &text, &list, &items);
  const std::string wm_name = converted >= 0 && items > 0 ? list[0] : "";
  if (list != nullptr) XFreeStringList(list);
  if (text.value != nullptr) XFree(text.value);
  EXPECT_EQ(wm_name, title);
  // The em dash is no Latin-1: WM_NAME cannot be a STRING.
  const std::string type_name = window_names(display, xwindow).wm_name_type;
  EXPECT_TRUE(type_name == "COMPOUND_TEXT" || type_name == "UTF8_STRING") << type_name;
}

// WM_NAME has a type every X client reads: STRING (and so XFetchName's) for a Latin-1 title,
// else COMPOUND_TEXT or UTF8_STRING; _NET_WM_NAME holds the UTF-8 title. That holds for the
// title the window opens with, one shown later, and the title back after the window was lent.
TEST_F(XvfbWindow, WindowNameHasAStandardTypeWhicheverWayTheTitleIsSet) {
  const struct {
    const char* title;
    const char* latin1;  // the title in Latin-1, null when it has none
  } titles[] = {
      {"Velkan QUOR Orvane / Tarnhold - Local VS", "Velkan QUOR Orvane / Tarnhold - Local VS"},
      {"Tarnhold \xC2\xB7 Caf\xC3\xA9 \xC3\x98", "Tarnhold \xB7 Caf\xE9 \xD8"},
      {"Orvane \xE2\x80\x94 \xD0\x9E\xD1\x80\xD0\xB2\xD0\xB5\xD0\xB9\xD0\xBD", nullptr},
  };
  const std::vector<uint8_t> frame = numbered_frame();
  for (const auto& t : titles) {
    const auto check = [&](const char* how) {
      SCOPED_TRACE(testing::Message() << t.title << " " << how);
      const WindowNames n = window_names(display, xwindow);
      EXPECT_EQ(n.net_wm_name, t.title);
      EXPECT_EQ(n.wm_name, t.title);
      if (t.latin1 != nullptr) {
        EXPECT_EQ(n.wm_name_type, "STRING");
        EXPECT_TRUE(n.fetched);
        EXPECT_EQ(n.fetched_name, t.latin1);
      } else {
        EXPECT_TRUE(n.wm_name_type == "COMPOUND_TEXT" || n.wm_name_type == "UTF8_STRING") << n.wm_name_type;
      }
    };
    open(2, false, t.title);
    if (HasFatalFailure()) return;
    check("when opened");
    present_for_a_while(frame);
    lend_for_a_match(frame);
    check("after the lend");
    open(2, false, "xvfb");
    if (HasFatalFailure()) return;
    window.show_title(t.title);
    check("shown later");
  }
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

// Keys and gamepad buttons pressed in a fight's last frames, once the match asked its session to
// end and its pump stopped reading, stay in X's and SDL's queues until the window comes back:
// they belong to the fight. The host's next pump takes no Escape of them, keys and buttons still
// held count only once released, and the window manager's close sent then still quits.
TEST_F(XvfbWindow, KeysOfTheFightsLastFramesStayWithTheFight) {
  if (!focus()) GTEST_SKIP() << "the window never received keyboard focus";
  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
  ASSERT_GE(index, 0) << SDL_GetError();
  HostEvents ev;
  window.pump_events(ev);  // opens the player gamepads
  BindingsRuntime& rt = *window.state()->bindings;
  ASSERT_NE(rt.pads[0].handle, nullptr);
  SDL_Joystick* const pad = SDL_GameControllerGetJoystick(rt.pads[0].handle);
  const auto keys = [&] {
    window.pump_events(ev);
    return ev.keyinput;
  };
  ASSERT_EQ(keys(), 0x3FF);
  ASSERT_FALSE(ev.quit);

  HostWindowState* const host = g_host_window_state;
  // The fight's last frames, and with close, the window manager's close sent in them.
  const auto last_frames = [&](bool close) {
    host_window_set_borrowed(host_window_lend());
    {
      HostWindow match;
      testing::internal::CaptureStderr();
      const bool ok = match.create(4, 240, 160, "match", nullptr, false, false, false, false);
      const std::string match_log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ok) << match_log;
      host_window_stop_request = true;  // request_session_end: the fight's state changed
      send_key(XK_Escape, true);
      send_key(XK_Escape, false);
      send_key(XK_z, true);                                       // player 1's B, held
      SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);  // player 1's A, held
      if (close) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = xwindow;
        e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, xwindow, False, NoEventMask, &e);
        XSync(display, False);
      }
      match.pump_events(ev);
      EXPECT_TRUE(ev.quit);
      EXPECT_FALSE(host_window_close_seen) << "the ending fight's pump reads nothing";
    }
    host_window_clear_borrowed();
    host_window_stop_request = false;  // the combat module's runtime keeps its own
    g_host_window_state = host;
    host_window_reclaim();
  };

  last_frames(false);
  if (HasFatalFailure()) return;
  EXPECT_EQ(keys(), 0x3FF) << "B and A held from the fight";
  EXPECT_FALSE(ev.quit) << "the fight's Escape";
  uint32_t both = 1;
  host_window_sample_keyinput(&both);  // what the select reads
  EXPECT_EQ(both, 0u);
  send_key(XK_z, false);
  EXPECT_EQ(keys(), 0x3FF) << "A still held from the fight";
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 0);
  EXPECT_EQ(keys(), 0x3FF);

  // Pressed after the hand-back: the host's own.
  send_key(XK_z, true);
  EXPECT_EQ(keys(), 0x3FD);
  send_key(XK_z, false);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
  EXPECT_EQ(keys(), 0x3FE);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 0);
  EXPECT_EQ(keys(), 0x3FF);
  send_key(XK_Escape, true);
  send_key(XK_Escape, false);
  keys();
  EXPECT_TRUE(ev.quit);

  last_frames(true);
  if (HasFatalFailure()) return;
  keys();
  EXPECT_TRUE(ev.quit) << "the window manager's close";
  send_key(XK_z, false);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 0);
  SDL_JoystickDetachVirtual(index);
}

// A 1366x768 screen whose desktop publishes a usable area (_NET_WORKAREA, as a window manager
// does for its panels) and whose window manager reports the frame it adds (_NET_FRAME_EXTENTS),
// both set by the test on its own connection.
class XvfbPanel : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    use_test_display(xvfb.display());
    desk = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(desk, nullptr);
  }
  void TearDown() override {
    window.destroy();
    SDL_Quit();
    if (desk != nullptr) XCloseDisplay(desk);
  }
  void set_work_area(const ScreenArea& a) {
    const long area[4] = {a.x, a.y, a.width, a.height};
    XChangeProperty(desk, DefaultRootWindow(desk), XInternAtom(desk, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
    XSync(desk, False);
  }
  void open(int scale) {
    window.destroy();
    testing::internal::CaptureStderr();
    const bool ok = window.create(scale, 240, 160, "panel", nullptr, false, false, false, false);
    log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window.state()->window, &info), SDL_TRUE);
    xwindow = info.info.x11.window;
  }
  // The window's client area as the X server has it.
  ScreenArea client_area() {
    XSync(desk, False);
    XWindowAttributes a{};
    Window child = 0;
    ScreenArea r;
    if (XGetWindowAttributes(desk, xwindow, &a) == 0) return r;
    r.width = a.width;
    r.height = a.height;
    XTranslateCoordinates(desk, xwindow, DefaultRootWindow(desk), 0, 0, &r.x, &r.y, &child);
    return r;
  }
  static bool inside(const ScreenArea& client, const WindowFrame& f, const ScreenArea& usable) {
    return client.x - f.left >= usable.x && client.y - f.top >= usable.y &&
           client.x + client.width + f.right <= usable.x + usable.width &&
           client.y + client.height + f.bottom <= usable.y + usable.height;
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  test::XvfbServer xvfb{"1366x768x24"};
  Display* desk = nullptr;
  HostWindow window;
  std::string log;
  Window xwindow = 0;
};

// The window opens inside the usable area at the largest whole scale up to the one asked for,
// and says so once when that is smaller.
TEST_F(XvfbPanel, OpensInsideTheUsableAreaAtTheLargestScaleThatFits) {
  const struct {
    const char* name;
    ScreenArea usable;
    int requested, opened;
  } cases[] = {
      {"a top panel, 3x", {0, 24, 1366, 744}, 3, 3},
      {"a top panel, 4x", {0, 24, 1366, 744}, 4, 4},
      {"a top panel, 5x", {0, 24, 1366, 744}, 5, 4},
      {"a top panel, 6x", {0, 24, 1366, 744}, 6, 4},
      {"the whole screen, 5x", {0, 0, 1366, 768}, 5, 4},
      {"1024x600 less a bottom panel, 4x", {0, 0, 1024, 576}, 4, 3},
      {"1024x600 less a bottom panel, 6x", {0, 0, 1024, 576}, 6, 3},
      {"a dock on the left, 6x", {300, 0, 1066, 768}, 6, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_work_area(c.usable);
    open(c.requested);
    if (HasFatalFailure()) return;
    const ScreenArea r = client_area();
    EXPECT_EQ(window.state()->window_scale, c.opened);
    EXPECT_EQ(r.width, c.opened * 240);
    EXPECT_EQ(r.height, c.opened * 160);
    EXPECT_TRUE(inside(r, {}, c.usable)) << r.width << "x" << r.height << " at " << r.x << "," << r.y;
    EXPECT_EQ(count(log, "does not fit the usable area"), c.opened < c.requested ? 1 : 0) << log;
  }
}

// Once the window manager reports its frame, a window that would reach past the usable area
// with it steps down a scale and moves inside; one that fits stays as it is.
TEST_F(XvfbPanel, AllowsForTheFrameTheWindowManagerReports) {
  const WindowFrame frame{40, 8, 8, 8};
  const struct {
    const char* name;
    ScreenArea usable;
    int requested, opened, framed;
  } cases[] = {
      {"a top panel and a bottom dock", {0, 24, 1366, 680}, 5, 4, 3},
      {"a top panel", {0, 24, 1366, 744}, 5, 4, 4},
  };
  const std::vector<uint8_t> picture(240 * 160 * 3, 0x40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_work_area(c.usable);
    open(c.requested);
    if (HasFatalFailure()) return;
    ASSERT_EQ(window.state()->window_scale, c.opened);
    const long extents[4] = {frame.left, frame.right, frame.top, frame.bottom};
    XChangeProperty(desk, xwindow, XInternAtom(desk, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XSync(desk, False);
    testing::internal::CaptureStderr();
    HostEvents ev;
    // The frame reaches SDL with the window's events (bounded generously: the loop ends as soon
    // as it has); the next present fits the window to it.
    auto frame_known = [&] {
      int top = 0, left = 0, bottom = 0, right = 0;
      return SDL_GetWindowBordersSize(window.state()->window, &top, &left, &bottom, &right) == 0 &&
             (top | left | bottom | right) != 0;
    };
    for (int i = 0; i < 4000 && !frame_known(); ++i) {
      window.pump_events(ev);
      SDL_Delay(5);
    }
    window.present_logical(picture.data());
    ScreenArea r = client_area();
    for (int i = 0; i < 4000 && (r.width != c.framed * 240 || !inside(r, frame, c.usable)); ++i) {
      window.pump_events(ev);
      SDL_Delay(5);
      r = client_area();
    }
    const std::string stepped = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(window.state()->frame_fit_pending);
    EXPECT_EQ(window.state()->window_scale, c.framed);
    EXPECT_EQ(r.width, c.framed * 240);
    EXPECT_EQ(r.height, c.framed * 160);
    EXPECT_TRUE(inside(r, frame, c.usable)) << r.width << "x" << r.height << " at " << r.x << "," << r.y;
    EXPECT_EQ(count(stepped, "with its frame"), c.framed < c.opened ? 1 : 0) << stepped;
  }
}

// WindowBigger grows the window one whole scale at a time only while it fits the usable area with
// its frame, says once where it stops, and places it inside; WindowSmaller still steps down.
TEST_F(XvfbPanel, StepsUpStopAtTheLargestScaleThatFits) {
  const struct {
    const char* name;
    ScreenArea usable;
    WindowFrame frame;
    int opened, largest;
  } cases[] = {
      {"a top panel", {0, 24, 1366, 744}, {}, 3, 4},
      {"a top panel and a bottom dock, framed", {0, 24, 1366, 680}, {40, 8, 8, 8}, 2, 3},
      {"1024x600 less a bottom panel", {0, 0, 1024, 576}, {}, 2, 3},
  };
  HostEvents ev;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_work_area(c.usable);
    open(c.opened);
    if (HasFatalFailure()) return;
    ASSERT_EQ(window.state()->window_scale, c.opened);
    if (c.frame.top != 0) {
      const long extents[4] = {c.frame.left, c.frame.right, c.frame.top, c.frame.bottom};
      XChangeProperty(desk, xwindow, XInternAtom(desk, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
      XSync(desk, False);
      WindowFrame known;
      for (int i = 0; i < 4000; ++i) {
        window.pump_events(ev);
        if (SDL_GetWindowBordersSize(window.state()->window, &known.top, &known.left, &known.bottom,
                                     &known.right) == 0 && known.top != 0) {
          break;
        }
        SDL_Delay(5);
      }
      ASSERT_EQ(known.top, c.frame.top) << "the frame never reached SDL";
    }
    // Waits (bounded) until the X window is placed at that scale inside the area.
    const auto placed_at = [&](int scale) {
      ScreenArea r = client_area();
      for (int i = 0; i < 4000 && (r.width != scale * 240 || r.height != scale * 160 || !inside(r, c.frame, c.usable));
           ++i) {
        window.pump_events(ev);
        SDL_Delay(5);
        r = client_area();
      }
      EXPECT_EQ(r.width, scale * 240);
      EXPECT_EQ(r.height, scale * 160);
      EXPECT_TRUE(inside(r, c.frame, c.usable)) << r.width << "x" << r.height << " at " << r.x << "," << r.y;
    };
    testing::internal::CaptureStderr();
    for (int scale = c.opened + 1; scale <= c.largest; ++scale) {
      window.step_scale(1);
      EXPECT_EQ(window.state()->window_scale, scale);
      placed_at(scale);
    }
    for (int press = 0; press < 3; ++press) {
      window.step_scale(1);
      EXPECT_EQ(window.state()->window_scale, c.largest) << "press " << press << " past the largest scale";
    }
    placed_at(c.largest);
    const std::string stepped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(stepped, "does not fit the usable area"), 1) << stepped;
    EXPECT_EQ(count(stepped, "it stops at " + std::to_string(c.largest) + "x"), 1) << stepped;
    window.step_scale(-1);
    EXPECT_EQ(window.state()->window_scale, c.largest - 1);
    placed_at(c.largest - 1);
  }
}

#else
TEST(XvfbWindow, NeedsXlib) { GTEST_SKIP() << "built without Xlib"; }
#endif

}  // namespace
}  // namespace tessel
