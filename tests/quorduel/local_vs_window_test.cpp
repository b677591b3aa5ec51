// The whole hand-off: the fixture game host on the US fixture cartridge imports the selection
// art through the fixture combat module, enters local versus, and hands the match to the module,
// which runs the fixture Japanese cartridge in the same window and returns when the fight ends
// by a knockout.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "host/xvfb_server.h"
#include "product/windowed_game.h"

namespace {

namespace fs = std::filesystem;
using tessel::test::contains;

#if defined(QUORDUEL_FIXTURE_MODULE) && defined(QUORHOST_FIXTURE_DIR)
const std::string kFixtureHost = std::string(QUORHOST_FIXTURE_DIR) + "/quorhost";
const std::string kModule = QUORDUEL_FIXTURE_MODULE;
const std::string kDriver = JP_MODULE_DRIVER;
const std::string kJpCart = JP_FIXTURE_CART;
#else
const std::string kFixtureHost, kModule, kDriver, kJpCart;
#endif
const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";

class LocalVsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFixtureHost.empty() || !fs::exists(kFixtureHost) || !fs::exists(kModule)) GTEST_SKIP() << "fixtures not built";
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
  }
  void start() { game.start(kFixtureHost, kModule, "libquorduel.so", kJpCart, xvfb.display(), 7200); }

  // From the menu through local versus to the end of a match by a knockout.
  void play_match() {
    ASSERT_TRUE(game.press_until(0x008, 0, "\"state\":2,")) << game.status();
    ASSERT_TRUE(game.press_until(0x008, 0, "\"state\":4,")) << game.status();
    ASSERT_TRUE(game.press_until(0x001, 0, "\"battle_mode\":\"local\"")) << game.status();
    ASSERT_TRUE(game.wait_for("\"active\":true,\"state\":11,")) << game.status();
    // Each player confirms the fighter under their cursor.
    game.input(0x001, 0x001);
    // The match starts with the players' own keys; then both hold A, and the punches trade until
    // one fighter is out.
    bool started = false;
    for (int waited = 0; waited < 60000 && !started; waited += 50) {
      started = contains(game.out(), "jp_combat: native fighters ");
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(started) << game.out() << game.err();
    game.input(0x001, 0x001);
    ASSERT_TRUE(game.stderr_holds("local_vs: JP combat returned", 60000)) << game.err();
    game.input(0);
  }

  tessel::test::XvfbServer xvfb;
  tessel::test::WindowedGame game;
};

TEST_F(LocalVsWindow, MatchRunsInTheLentWindowAndReturns) {
  start();
  ASSERT_TRUE(game.connected) << game.last.err << game.err();
  // The pack was made at start-up by the module from the fixture Japanese cartridge.
  const std::string pack = game.dir.file("assets/orvane-selection.bin");
  ASSERT_TRUE(fs::exists(pack)) << game.err();
  play_match();
  if (HasFatalFailure()) return;
  const tessel::test::ProcessResult r = game.quit();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "Imported JP selection art locally: 91 images, " + std::to_string(fs::file_size(pack)) + " bytes"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "jp_combat: native fighters ")) << r.out;
  EXPECT_TRUE(contains(r.out, ", versus, no serial")) << r.out;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 0")) << r.err;

  // The game folder holds only what the player's start and play make: the art pack, the images the
  // game host was named (remembered by the host, not replaced by the match's), the saves; no
  // report of either session.
  std::set<std::string> allowed = {"quorhost",  "libquorduel.so", ".stdout", ".stderr", "assets",
                                   "assets/orvane-selection.bin", "bios.cfg", "rom.cfg", "game.sav",
                                   "game.sav.jp-local.sav"};
  for (const auto& e : fs::recursive_directory_iterator(game.dir.path())) {
    const std::string name = fs::relative(e.path(), game.dir.path()).string();
    EXPECT_TRUE(allowed.count(name) == 1) << name << " appeared in the game folder";
  }
  EXPECT_EQ(tessel::test::slurp(game.dir.file("rom.cfg")), std::string(TESSEL_FIXTURE_DIR) + "/us_menu.gba\n");
  EXPECT_EQ(tessel::test::slurp(game.dir.file("bios.cfg")), std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin\n");
}

// Started from the game folder with its remembered images and no --bios: the match gets the BIOS
// the session found beside the program, and plays.
TEST_F(LocalVsWindow, RememberedImagesPlayAMatch) {
  // The pack as an earlier start made it.
  fs::create_directories(game.dir.file("assets"));
  const std::string pack = game.dir.file("assets/orvane-selection.bin");
  const tessel::test::ProcessResult imported = tessel::test::run_process(
      kDriver, {kDriver, kModule, "import", kJpCart, kBios, pack}, game.dir.path().string());
  ASSERT_TRUE(contains(imported.out, "result=0")) << imported.out << imported.err;
  game.remembered_images = true;
  start();
  ASSERT_TRUE(game.connected) << game.last.err << game.err();
  play_match();
  if (HasFatalFailure()) return;
  const tessel::test::ProcessResult r = game.quit();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, ", versus, no serial")) << r.out;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 0")) << r.err;
  EXPECT_FALSE(contains(r.err, "jp_combat: ")) << r.err;
}

// The port in TESSEL_TCP_OBSERVE is the game host's: the match's session in the same process
// leaves it to the host, whose server keeps answering through the match.
TEST_F(LocalVsWindow, TheMatchLeavesTheHostsDebugPortToTheHost) {
  game.observe_port_in_environment = true;
  start();
  ASSERT_TRUE(game.connected) << game.last.err << game.err();
  play_match();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(contains(game.client.ask("{\"cmd\":\"run_status\"}"), "\"ok\":true")) << game.err();
  const tessel::test::ProcessResult r = game.quit();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 0")) << r.err;
  EXPECT_FALSE(contains(r.err, "tcp_debug_server: bind")) << r.err;
  const std::string listening = "observe TCP on 127.0.0.1:" + std::to_string(game.port) + " ";
  EXPECT_EQ(r.err.find(listening), r.err.rfind(listening)) << "one observe server: " << r.err;
}

}  // namespace
