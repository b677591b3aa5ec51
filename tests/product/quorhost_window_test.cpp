// The fixture game host in a window on a private X server, observed over TCP: the select is
// entered with scripted input, the overlay's picture is read back, and the match is handed to
// the module with the window lent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/xvfb_server.h"
#include "product/windowed_game.h"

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

class QuorhostWindow : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(const std::vector<std::string>& env_extra) {
    if (!fs::exists(kFixtureHost) || !fs::exists(kBios) || !fs::exists(kUsRom)) GTEST_SKIP() << "fixtures not built";
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    // A frame bound in case the quit command is lost.
    game.start(kFixtureHost, kStubModule, QUOR_COMBAT_MODULE_NAME, QUOR_FIXTURE_JP_ROM, xvfb.display(), 3600,
               env_extra);
  }
  std::string status() { return game.status(); }
  bool wait_for(const std::string& part) { return game.wait_for(part); }
  uint32_t iwram_word(uint32_t address) {
    const std::string r =
        game.client.ask("{\"cmd\":\"read_iwram\",\"addr\":" + std::to_string(address - 0x03000000) + ",\"len\":4}");
    const size_t at = r.find("\"data\":\"");
    if (at == std::string::npos) return 0xFFFFFFFF;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::stoul(r.substr(at + 8 + 2 * i, 2), nullptr, 16);
    return v;
  }
  void input(unsigned p1) { ASSERT_TRUE(game.input(p1)); }
  // Down on the main menu until the fixture's menu word holds item (1 training, 2 online).
  void pick_menu_item(uint32_t item) {
    for (uint32_t i = 0; i < item; ++i) ASSERT_TRUE(game.tap(0x080)) << "the game runs frames";
    ASSERT_EQ(iwram_word(kMenuItemWord), item);
  }
  void enter_training() {
    ASSERT_TRUE(press_until(0x008, "\"state\":2,")) << status() << "\n" << game.err();
    ASSERT_TRUE(press_until(0x008, "\"state\":4,")) << status() << "\n" << game.err();
    ASSERT_NO_FATAL_FAILURE(pick_menu_item(1));
    ASSERT_TRUE(press_until(0x001, "\"battle_mode\":\"training\"")) << status() << "\n" << game.err();
    ASSERT_TRUE(wait_for("\"active\":true,\"state\":11,")) << status() << "\n" << game.err();
  }
  bool press_until(unsigned keys, const std::string& part) { return game.press_until(keys, 0, part); }

  // The us_menu fixture's highlighted main-menu item.
  static constexpr uint32_t kMenuItemWord = 0x0300071C;
  tessel::test::XvfbServer xvfb;
  tessel::test::WindowedGame game;
};

TEST_F(QuorhostWindow, SelectOverlayAndTheLentWindow) {
  ASSERT_TRUE(game.connected) << game.last.err << game.err();
  ASSERT_NO_FATAL_FAILURE(enter_training());

  // The select picture: the pack's background band of row 0 at the top left.
  const std::string pixels = game.client.ask("{\"cmd\":\"quor_selector_pixels\"}");
  const size_t data = pixels.find("\"data\":\"");
  ASSERT_NE(data, std::string::npos) << pixels.substr(0, 100);
  EXPECT_EQ(pixels.find('"', data + 8) - (data + 8), 230400u);

  // Both fighters with player 1's keys, then the match in the lent window.
  ASSERT_TRUE(press_until(0x001, "\"ready\":[true,false]")) << status();
  input(0x001);
  EXPECT_TRUE(wait_for("\"ready\":[false,false]"));
  input(0);
  // SDL turns the signal into a quit request: the session ends as from the window's close box.
  const tessel::test::ProcessResult r = game.quit();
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
  ASSERT_TRUE(game.connected) << game.last.err << game.err();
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
  ASSERT_TRUE(game.connected) << game.last.err << game.err();
  ASSERT_NO_FATAL_FAILURE(enter_training());
  ASSERT_TRUE(press_until(0x001, "\"ready\":[true,false]")) << status();
  input(0x001);
  game.client.close();
  const tessel::test::ProcessResult r = tessel::test::finish_process(game.pid, game.dir.path().string());
  game.pid = -1;
  EXPECT_EQ(r.code, 0) << r.err;
  const size_t health = r.err.find("session_health (exit) frames=");
  ASSERT_NE(health, std::string::npos) << r.err;
  EXPECT_LT(std::stoul(r.err.substr(health + 29)), 3600u) << "quit before the frame bound";
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 2")) << r.err;
}

}  // namespace
