// The fixture game host in a window on a private X server, observed over TCP: the select is
// entered with scripted input, the overlay's picture is read back, and the match is handed to
// the module with the window lent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/xvfb_server.h"
#include "machine/rom_identification.h"
#include "session/debug_client.h"
#include "session/process_runner.h"
#include "session/session_test_support.h"

#if TESSEL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace {

namespace fs = std::filesystem;
using tessel::test::contains;

const std::string kFixtureHost = std::string(QUORHOST_FIXTURE_DIR) + "/quorhost";
const std::string kStubModule = std::string(QUORHOST_FIXTURE_DIR) + "/module/" + QUOR_COMBAT_MODULE_NAME;
const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
const std::string kUsRom = std::string(TESSEL_FIXTURE_DIR) + "/us_menu.gba";

std::string file_sha1(const std::string& path) {
  const std::string bytes = tessel::test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class QuorhostWindow : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(const std::vector<std::string>& env_extra) {
    if (!fs::exists(kFixtureHost) || !fs::exists(kBios) || !fs::exists(kUsRom)) GTEST_SKIP() << "fixtures not built";
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    exe = dir.file("quorhost");
    fs::copy_file(kFixtureHost, exe);
    fs::copy_file(kStubModule, dir.file(QUOR_COMBAT_MODULE_NAME));
    std::mt19937 rng(static_cast<unsigned>(::getpid()) * 104729u);
    for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
      port = static_cast<uint16_t>(20000 + rng() % 30000);
      // A frame bound in case the quit command is lost.
      const std::vector<std::string> args = {
          exe,       "--bios",      kBios,   "--bios-sha1", file_sha1(kBios), "--rom",       kUsRom,
          "--jp-rom", QUOR_FIXTURE_JP_ROM, "--save", dir.file("game.sav"), "--window", "--frames", "3600",
          "--tcp-observe", std::to_string(port)};
      std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                      "SDL_RENDER_DRIVER"};
      env.insert(env.end(), env_extra.begin(), env_extra.end());
      pid = tessel::test::start_process(exe, args, dir.path().string(), env);
      connected = client.connect_to(port, 1500);  // a loaded machine may take long to open the window
      if (!connected) {
        ::kill(pid, SIGKILL);
        last = tessel::test::finish_process(pid, dir.path().string());
        pid = -1;
      }
    }
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      tessel::test::finish_process(pid, dir.path().string());
    }
  }
  std::string status() { return client.ask("{\"cmd\":\"quor_status\"}"); }
  // Waits for a status holding part; the window runs at its own pace.
  bool wait_for(const std::string& part, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      const std::string s = status();
      if (s.empty()) return false;
      if (contains(s, part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The number of frames the game has run; -1 when the server does not answer.
  int64_t frame() {
    const std::string r = client.ask("{\"cmd\":\"frame\"}");
    const size_t at = r.find("\"frame\":");
    return at == std::string::npos ? -1 : std::stoll(r.substr(at + 8));
  }
  // Waits until the game has run n whole frames after the call: keys set before it have been
  // read by then, however slowly the loaded machine runs the window.
  bool wait_frames(int64_t n) {
    const int64_t from = frame();
    if (from < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const int64_t now = frame();
      if (now < 0) return false;
      if (now > from + n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  uint32_t iwram_word(uint32_t address) {
    const std::string r =
        client.ask("{\"cmd\":\"read_iwram\",\"addr\":" + std::to_string(address - 0x03000000) + ",\"len\":4}");
    const size_t at = r.find("\"data\":\"");
    if (at == std::string::npos) return 0xFFFFFFFF;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::stoul(r.substr(at + 8 + 2 * i, 2), nullptr, 16);
    return v;
  }
  void input(unsigned p1) {
    ASSERT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(p1) + "}"), "{\"ok\":true}");
  }
  // Holds keys for a few frames, then releases them for a few: one press, one release.
  void tap(unsigned keys) {
    input(keys);
    ASSERT_TRUE(wait_frames(3)) << "the game runs frames";
    input(0);
    ASSERT_TRUE(wait_frames(3)) << "the game runs frames";
  }
  // Down on the main menu until the fixture's menu word holds item (1 training, 2 online).
  void pick_menu_item(uint32_t item) {
    for (uint32_t i = 0; i < item; ++i) tap(0x080);
    ASSERT_EQ(iwram_word(kMenuItemWord), item);
  }
  void enter_training() {
    ASSERT_TRUE(press_until(0x008, "\"state\":2,")) << status();
    ASSERT_TRUE(press_until(0x008, "\"state\":4,")) << status();
    ASSERT_NO_FATAL_FAILURE(pick_menu_item(1));
    ASSERT_TRUE(press_until(0x001, "\"battle_mode\":\"training\"")) << status();
    ASSERT_TRUE(wait_for("\"active\":true,\"state\":11,")) << status();
  }
  // Presses until the status shows part, then releases for a few frames.
  bool press_until(unsigned keys, const std::string& part) {
    input(keys);
    const bool seen = wait_for(part);
    input(0);
    return wait_frames(3) && seen;
  }

  // The us_menu fixture's highlighted main-menu item.
  static constexpr uint32_t kMenuItemWord = 0x0300071C;
  tessel::test::XvfbServer xvfb;
  tessel::test::ScratchDir dir;
  std::string exe;
  uint16_t port = 0;
  pid_t pid = -1;
  bool connected = false;
  tessel::test::DebugClient client;
  tessel::test::ProcessResult last;
};

TEST_F(QuorhostWindow, SelectOverlayAndTheLentWindow) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_NO_FATAL_FAILURE(enter_training());

  // The select picture: the pack's background band of row 0 at the top left.
  const std::string pixels = client.ask("{\"cmd\":\"quor_selector_pixels\"}");
  const size_t data = pixels.find("\"data\":\"");
  ASSERT_NE(data, std::string::npos) << pixels.substr(0, 100);
  EXPECT_EQ(pixels.find('"', data + 8) - (data + 8), 230400u);

  // Both fighters with player 1's keys, then the match in the lent window.
  ASSERT_TRUE(press_until(0x001, "\"ready\":[true,false]")) << status();
  input(0x001);
  EXPECT_TRUE(wait_for("\"ready\":[false,false]"));
  input(0);
  // SDL turns the signal into a quit request: the session ends as from the window's close box.
  client.close();
  ::kill(pid, SIGTERM);
  const tessel::test::ProcessResult r = tessel::test::finish_process(pid, dir.path().string());
  pid = -1;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "jp_entry: training -> JP character select")) << r.out;
  EXPECT_TRUE(contains(r.err, "tcp=0 window=1 online=0")) << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 0")) << r.err;
}

#if TESSEL_HAVE_X11
// Pixels of the lobby's cyan subtitle in the game's top-level window on the X server; -1 when
// no window is shown yet. Saves the picture as a binary PPM when shot names a file.
int lobby_subtitle_pixels(const std::string& display_name, const char* shot) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return -1;
  int found = -1;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && found < 0; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable || a.width < 240) continue;
      XImage* image = XGetImage(d, children[i], 0, 0, a.width, a.height, AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      found = 0;
      std::string ppm = "P6\n" + std::to_string(a.width) + " " + std::to_string(a.height) + "\n255\n";
      for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
          const unsigned long px = XGetPixel(image, x, y);
          const int r = static_cast<int>((px >> 16) & 0xFF), g = static_cast<int>((px >> 8) & 0xFF),
                    b = static_cast<int>(px & 0xFF);
          found += std::abs(r - 77) < 12 && std::abs(g - 212) < 12 && std::abs(b - 240) < 12;
          ppm += static_cast<char>(r);
          ppm += static_cast<char>(g);
          ppm += static_cast<char>(b);
        }
      }
      XDestroyImage(image);
      if (shot != nullptr) std::ofstream(shot, std::ios::binary) << ppm;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

// Entering online play opens the Online VS window over the game picture.
TEST_F(QuorhostWindow, OnlineLobbyWindowOverTheGame) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_TRUE(press_until(0x008, "\"state\":2,")) << status();
  ASSERT_TRUE(press_until(0x008, "\"state\":4,")) << status();
  EXPECT_LT(lobby_subtitle_pixels(xvfb.display(), nullptr), 20) << "the menu has no lobby colours";
  ASSERT_NO_FATAL_FAILURE(pick_menu_item(2));  // Down, Down: online
  ASSERT_TRUE(press_until(0x001, "\"online_lobby\":true")) << status();
  const char* shots = std::getenv("TESSEL_TEST_SHOT_DIR");
  const std::string shot = shots != nullptr ? std::string(shots) + "/quorhost-lobby.ppm" : std::string();
  int subtitle = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (subtitle < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    subtitle = lobby_subtitle_pixels(xvfb.display(), shot.empty() ? nullptr : shot.c_str());
  }
  EXPECT_GE(subtitle, 100) << "the lobby's subtitle is drawn";
  EXPECT_TRUE(contains(status(), "\"online_status\":\"\"")) << status();
}
#endif

// The player closes the window during the match: the game quits after the hook returns.
class QuorhostWindowClosed : public QuorhostWindow {
 protected:
  void SetUp() override { start({"QUOR_STUB_RESULT=2"}); }
};

TEST_F(QuorhostWindowClosed, ResultTwoQuitsTheGame) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_NO_FATAL_FAILURE(enter_training());
  ASSERT_TRUE(press_until(0x001, "\"ready\":[true,false]")) << status();
  input(0x001);
  client.close();
  const tessel::test::ProcessResult r = tessel::test::finish_process(pid, dir.path().string());
  pid = -1;
  EXPECT_EQ(r.code, 0) << r.err;
  const size_t health = r.err.find("session_health (exit) frames=");
  ASSERT_NE(health, std::string::npos) << r.err;
  EXPECT_LT(std::stoul(r.err.substr(health + 29)), 3600u) << "quit before the frame bound";
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 2")) << r.err;
}

}  // namespace
