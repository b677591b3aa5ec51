// A windowed session of the generated-unit test host on a private X server: the window's
// picture against the session's exit frame dump, the tone through SDL's disk audio driver,
// X key events reaching the game's key register, and the slot-3 state hotkeys.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "session/process_runner.h"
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

namespace fs = std::filesystem;

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string sha1_of(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Polls `path` until it holds `text` or the child has exited (bounded).
bool wait_for_text(const std::string& path, const std::string& text, pid_t child) {
  for (int i = 0; i < 1500; ++i) {
    if (test::slurp(path).find(text) != std::string::npos) return true;
    if (waitpid(child, nullptr, WNOHANG) != 0) return test::slurp(path).find(text) != std::string::npos;
    sleep_ms(20);
  }
  return false;
}

// Polls `path` until it holds `text` n times or the child has exited (bounded).
bool wait_for_count(const std::string& path, const std::string& text, int n, pid_t child) {
  auto count = [&] {
    const std::string body = test::slurp(path);
    int found = 0;
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++found;
    return found;
  };
  for (int i = 0; i < 1500; ++i) {
    if (count() >= n) return true;
    if (waitpid(child, nullptr, WNOHANG) != 0) return count() >= n;
    sleep_ms(20);
  }
  return false;
}

// The square tone in the disk driver's 65536 Hz mono stream after half a second of priming.
// On a loaded machine the driver writes silence wherever the game fell behind, so only the
// stretches between such gaps count, each from its first level change to its last.
struct Tone {
  size_t samples = 0;
  size_t half_periods = 0;
  double hz() const { return samples == 0 ? 0.0 : static_cast<double>(half_periods) / 2.0 * 65536.0 / samples; }
};

Tone measure_tone(const std::string& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8);
  }
  Tone tone;
  const size_t begin = 65536 / 2;
  if (s.size() <= begin) return tone;
  // A gap is 64 or more equal samples; the tone's flat tops are about 20 long.
  std::vector<bool> gap(s.size(), false);
  for (size_t run = begin, i = begin + 1; i <= s.size(); ++i) {
    if (i < s.size() && s[i] == s[run]) continue;
    if (i - run >= 64) std::fill(gap.begin() + static_cast<std::ptrdiff_t>(run), gap.begin() + static_cast<std::ptrdiff_t>(i), true);
    run = i;
  }
  int lo = 0, hi = 0;
  for (size_t i = begin; i < s.size(); ++i) {
    if (gap[i]) continue;
    lo = std::min<int>(lo, s[i]);
    hi = std::max<int>(hi, s[i]);
  }
  // Levels with hysteresis: the small ringing where a stretch starts changes nothing.
  const int low = lo + (hi - lo) / 4, high = hi - (hi - lo) / 4;
  int level = 0;
  size_t changes = 0, first = 0, last = 0;
  auto close_stretch = [&] {
    if (changes >= 2) {
      tone.samples += last - first;
      tone.half_periods += changes - 1;
    }
    level = 0;
    changes = 0;
  };
  for (size_t i = begin; i < s.size(); ++i) {
    if (gap[i]) {
      close_stretch();
      continue;
    }
    const int next = s[i] > high ? 1 : s[i] < low ? -1 : level;
    if (level != 0 && next != level) {
      if (changes++ == 0) first = i;
      last = i;
    }
    level = next;
  }
  close_stretch();
  return tone;
}

// A mapped window whose _NET_WM_PID is pid, or 0.
Window find_window_of(Display* d, Window w, long pid) {
  const Atom prop = XInternAtom(d, "_NET_WM_PID", True);
  if (prop != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      const long found = count == 1 && format == 32 ? *reinterpret_cast<long*>(data) : -1;
      XFree(data);
      XWindowAttributes attrs{};
      if (found == pid && XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable) return w;
    }
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window hit = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && hit == 0; ++i) hit = find_window_of(d, children[i], pid);
    if (children != nullptr) XFree(children);
  }
  return hit;
}

struct Bmp {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // top-down
};

bool read_bmp24(const std::string& path, Bmp& out) {
  const std::string b = test::slurp(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                                 static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
  };
  const uint32_t offset = u32(10);
  out.width = static_cast<int32_t>(u32(18));
  const int32_t h = static_cast<int32_t>(u32(22));
  out.height = h < 0 ? -h : h;
  if (out.width <= 0 || out.height <= 0 || u32(28) >> 16 != 0 || (u32(28) & 0xFFFF) != 24) return false;
  const size_t stride = (static_cast<size_t>(out.width) * 3 + 3) & ~size_t{3};
  if (b.size() < offset + stride * out.height) return false;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    const int row = h < 0 ? y : out.height - 1 - y;
    const char* src = b.data() + offset + stride * row;
    for (int x = 0; x < out.width; ++x) {
      uint8_t* p = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      p[0] = static_cast<uint8_t>(src[x * 3 + 2]);
      p[1] = static_cast<uint8_t>(src[x * 3 + 1]);
      p[2] = static_cast<uint8_t>(src[x * 3 + 0]);
    }
  }
  return true;
}

// Counted instead of ending the test: a window gone with its session shows up in the checks.
int g_x_errors = 0;
int g_x_error_request = 0;
int count_x_error(Display*, XErrorEvent* e) {
  ++g_x_errors;
  g_x_error_request = e->request_code;
  return 0;
}

class WindowedSession : public testing::Test {
 protected:
  void TearDown() override {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (display != nullptr) XCloseDisplay(display);
  }

  // Finds the session's window and gives it the keyboard focus, each within 30 s: what a
  // loaded machine may take.
  bool locate_and_focus() {
    window = 0;
    const auto found_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window == 0 && std::chrono::steady_clock::now() < found_by) {
      window = find_window_of(display, DefaultRootWindow(display), pid);
      if (window == 0) sleep_ms(20);
    }
    if (window == 0) return false;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    if (focused == window) return true;
    const auto focused_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (focused != window && std::chrono::steady_clock::now() < focused_by) {
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
      XSync(display, False);
      XGetInputFocus(display, &focused, &revert);
      if (focused != window) sleep_ms(20);
    }
    sleep_ms(300);  // the session's pump sees the focus change
    return focused == window;
  }
  // The window's 720x480 pixels as RGB24; empty when the image cannot be read.
  std::vector<uint8_t> screenshot() {
    XImage* image = XGetImage(display, window, 0, 0, 720, 480, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<uint8_t> shot(720 * 480 * 3);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 720; ++x) {
        const unsigned long px = XGetPixel(image, x, y);
        uint8_t* p = &shot[(static_cast<size_t>(y) * 720 + x) * 3];
        p[0] = static_cast<uint8_t>(px >> 16);
        p[1] = static_cast<uint8_t>(px >> 8);
        p[2] = static_cast<uint8_t>(px);
      }
    }
    XDestroyImage(image);
    return shot;
  }
  void send_key(KeySym sym, bool press, unsigned state = 0) {
    XKeyEvent k{};
    k.type = press ? KeyPress : KeyRelease;
    k.display = display;
    k.window = window;
    k.root = DefaultRootWindow(display);
    k.time = CurrentTime;
    k.same_screen = True;
    k.state = state;
    k.keycode = XKeysymToKeycode(display, sym);
    XSendEvent(display, window, True, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
    XSync(display, False);
  }
  // A press held over a few frames, then its release.
  void tap(KeySym sym, unsigned state = 0, int hold_ms = 100) {
    send_key(sym, true, state);
    sleep_ms(hold_ms);
    send_key(sym, false, state);
    sleep_ms(50);
  }
  void shift_tap(KeySym sym) {
    send_key(XK_Shift_L, true);
    sleep_ms(50);
    tap(sym, ShiftMask);
    send_key(XK_Shift_L, false, ShiftMask);
    sleep_ms(50);
  }

  test::XvfbServer xvfb;
  test::ScratchDir dir;
  pid_t pid = 0;
  Display* display = nullptr;
  Window window = 0;
};

TEST_F(WindowedSession, PlaysWithPictureSoundKeysAndStateHotkeys) {
  const std::string host = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_demo";
  const std::string bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  const std::string rom = std::string(TESSEL_FIXTURE_DIR) + "/demo.gba";
  if (!fs::exists(host) || !fs::exists(bios) || !fs::exists(rom)) GTEST_SKIP() << "tessel_run_demo not built";
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";

  fs::create_directory(dir.file("states"));
  const std::vector<std::string> args = {host, "--window", "--bios", bios, "--bios-sha1", sha1_of(bios), "--rom", rom,
                                         "--rom-sha1", sha1_of(rom), "--save", dir.file("g.sav"), "--state-dir",
                                         dir.file("states"), "--dump-bmp", dir.file("exit.bmp"),
                                         // A bound in case the quit key is lost.
                                         "--frames", "7200"};
  pid = test::start_process(host, args, dir.path().string(),
                            {"DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=disk",
                             "SDL_DISKAUDIOFILE=" + dir.file("audio.raw"), "TESSEL_INPUT_RECORD=" + dir.file("keys.trace"),
                             "SDL_RENDER_DRIVER"});
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  ASSERT_TRUE(wait_for_text(err, "host_window: presentation drawable=", pid)) << test::slurp(err);

  display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  XSetErrorHandler(count_x_error);
  ASSERT_TRUE(locate_and_focus()) << "no focused window with _NET_WM_PID " << pid;
  // Its size, once it has it.
  XWindowAttributes attrs{};
  const auto sized_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (XGetWindowAttributes(display, window, &attrs) != 0 && (attrs.width != 720 || attrs.height != 480) &&
         std::chrono::steady_clock::now() < sized_by) {
    sleep_ms(20);
  }
  ASSERT_EQ(attrs.width, 720);
  ASSERT_EQ(attrs.height, 480);

  // Player 1's A, held until the game's key register has held it alone.
  send_key(XK_x, true);
  ASSERT_TRUE(wait_for_text(dir.file("keys.trace"), ",0x03FE", pid)) << test::slurp(dir.file("keys.trace"));
  send_key(XK_x, false);
  sleep_ms(50);
  shift_tap(XK_F3);
  ASSERT_TRUE(wait_for_text(out, "savestate_saved slot=3 ", pid)) << test::slurp(out) << test::slurp(err);
  const std::string slot_line = test::slurp(out).substr(test::slurp(out).find("savestate_saved slot=3 "));
  const size_t q1 = slot_line.find('"'), q2 = slot_line.find('"', q1 + 1);
  ASSERT_NE(q2, std::string::npos);
  std::string slot_path = slot_line.substr(q1 + 1, q2 - q1 - 1);
  if (!slot_path.empty() && slot_path[0] != '/') slot_path = dir.file(slot_path);
  EXPECT_GT(fs::file_size(slot_path), 0u) << slot_path;
  sleep_ms(200);
  ASSERT_TRUE(locate_and_focus());
  tap(XK_F3);
  ASSERT_TRUE(wait_for_text(out, "savestate_loaded slot=3 ", pid)) << test::slurp(out) << test::slurp(err);

  // A quarter second of the tone is heard before the pause silences it.
  for (int i = 0; i < 1500 && measure_tone(test::slurp(dir.file("audio.raw"))).samples < 65536 / 4; ++i) sleep_ms(20);

  // Paused, the window keeps showing the frame the exit dump will hold. A second slot-3 save
  // after Shift+P is handled no earlier than the pause: once it is written, the game stands.
  ASSERT_TRUE(locate_and_focus());
  shift_tap(XK_p);
  shift_tap(XK_F3);
  ASSERT_TRUE(wait_for_count(out, "savestate_saved slot=3 ", 2, pid)) << test::slurp(out) << test::slurp(err);
  // The band moves every frame: two equal shots 100 ms apart mean the pause has taken hold.
  std::vector<uint8_t> shot, previous;
  for (int i = 0; i < 100 && (shot.empty() || shot != previous); ++i) {
    previous = std::move(shot);
    sleep_ms(100);
    shot = screenshot();
    ASSERT_FALSE(shot.empty());
  }
  ASSERT_EQ(shot, previous) << "the picture never stood still after Shift+P";
  EXPECT_EQ(g_x_errors, 0) << "X request " << g_x_error_request << " on a window that had gone";
  send_key(XK_Escape, true);  // the session quits and its window goes: no release follows
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) sleep_ms(20);
  ASSERT_TRUE(WIFEXITED(status)) << "the session did not quit on Escape\n" << test::slurp(err);
  pid = 0;
  EXPECT_EQ(WEXITSTATUS(status), 0) << test::slurp(err);
  const std::string log = test::slurp(err);
  EXPECT_NE(log.find("host_window: session_health (exit) frames="), std::string::npos) << log;

  // Picture: every window pixel is its frame pixel scaled by 3.
  Bmp dump;
  ASSERT_TRUE(read_bmp24(dir.file("exit.bmp"), dump));
  ASSERT_EQ(dump.width, 240);
  ASSERT_EQ(dump.height, 160);
  int mismatches = 0, lit = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 720; ++x) {
      const uint8_t* got = &shot[(static_cast<size_t>(y) * 720 + x) * 3];
      const uint8_t* want = &dump.rgb[(static_cast<size_t>(y / 3) * 240 + x / 3) * 3];
      for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > 1) ++mismatches;
      }
      lit += got[0] + got[1] + got[2] > 0;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(lit, 720 * 480 / 2);

  // Keys: the game's key register held A alone for some frames.
  std::istringstream trace(test::slurp(dir.file("keys.trace")));
  std::string line;
  bool saw_a = false;
  while (std::getline(trace, line)) saw_a = saw_a || line.find(",0x03FE") != std::string::npos;
  EXPECT_TRUE(saw_a) << test::slurp(dir.file("keys.trace"));

  // Sound: the disk driver's stream carries the 440 Hz tone.
  const Tone tone = measure_tone(test::slurp(dir.file("audio.raw")));
  ASSERT_GE(tone.samples, 65536u / 4) << "less than a quarter second of the tone";
  EXPECT_NEAR(tone.hz(), 440.0, 12.0);
}

#else
TEST(WindowedSession, NeedsXlib) { GTEST_SKIP() << "built without Xlib"; }
#endif

}  // namespace
}  // namespace tessel
