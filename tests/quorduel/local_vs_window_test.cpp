// The whole hand-off: the fixture game host on the US fixture cartridge imports the selection
// art through the fixture combat module, enters local versus, and hands the match to the module,
// which runs the fixture Japanese cartridge in the same window and returns when the fight ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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

namespace {

namespace fs = std::filesystem;
using tessel::test::contains;

#if defined(QUORDUEL_FIXTURE_MODULE) && defined(QUORHOST_FIXTURE_DIR)
const std::string kFixtureHost = std::string(QUORHOST_FIXTURE_DIR) + "/quorhost";
const std::string kModule = QUORDUEL_FIXTURE_MODULE;
const std::string kJpCart = JP_FIXTURE_CART;
#else
const std::string kFixtureHost, kModule, kJpCart;
#endif
const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
const std::string kUsRom = std::string(TESSEL_FIXTURE_DIR) + "/us_menu.gba";

std::string file_sha1(const std::string& path) {
  const std::string bytes = tessel::test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class LocalVsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFixtureHost.empty() || !fs::exists(kFixtureHost) || !fs::exists(kModule) || !fs::exists(kUsRom)) {
      GTEST_SKIP() << "fixtures not built";
    }
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    exe = dir.file("quorhost");
    fs::copy_file(kFixtureHost, exe);
    fs::copy_file(kModule, dir.file("libquorduel.so"));
    std::mt19937 rng(static_cast<unsigned>(::getpid()) * 15485863u);
    for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
      port = static_cast<uint16_t>(20000 + rng() % 30000);
      const std::vector<std::string> args = {
          exe,        "--bios", kBios,    "--bios-sha1",       file_sha1(kBios), "--rom",    kUsRom,
          "--jp-rom", kJpCart,  "--save", dir.file("game.sav"), "--window",      "--frames", "7200",
          "--tcp-observe", std::to_string(port)};
      const std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11",
                                            "SDL_AUDIODRIVER=dummy", "SDL_RENDER_DRIVER"};
      pid = tessel::test::start_process(exe, args, dir.path().string(), env);
      connected = client.connect_to(port, 500);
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
  bool wait_for(const std::string& part, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      const std::string s = status();
      if (s.empty()) return false;
      if (contains(s, part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void input(unsigned p1, unsigned p2 = 0) {
    ASSERT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(p1) + ",\"p2\":" + std::to_string(p2) + "}"),
              "{\"ok\":true}");
  }
  bool press_until(unsigned p1, unsigned p2, const std::string& part) {
    input(p1, p2);
    const bool seen = wait_for(part);
    input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return seen;
  }
  bool stderr_holds(const std::string& part, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (contains(tessel::test::slurp(dir.file(".stderr")), part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  tessel::test::XvfbServer xvfb;
  tessel::test::ScratchDir dir;
  std::string exe;
  uint16_t port = 0;
  pid_t pid = -1;
  bool connected = false;
  tessel::test::DebugClient client;
  tessel::test::ProcessResult last;
};

TEST_F(LocalVsWindow, MatchRunsInTheLentWindowAndReturns) {
  ASSERT_TRUE(connected) << last.err << tessel::test::slurp(dir.file(".stderr"));
  // The pack was made at start-up by the module from the fixture Japanese cartridge.
  const std::string pack = dir.file("assets/orvane-selection.bin");
  ASSERT_TRUE(fs::exists(pack)) << tessel::test::slurp(dir.file(".stderr"));

  ASSERT_TRUE(press_until(0x008, 0, "\"state\":2,")) << status();
  ASSERT_TRUE(press_until(0x008, 0, "\"state\":4,")) << status();
  ASSERT_TRUE(press_until(0x001, 0, "\"battle_mode\":\"local\"")) << status();
  ASSERT_TRUE(wait_for("\"active\":true,\"state\":11,")) << status();
  // Each player confirms the fighter under their cursor.
  input(0x001, 0x001);
  ASSERT_TRUE(stderr_holds("local_vs: JP combat returned", 60000)) << tessel::test::slurp(dir.file(".stderr"));
  input(0);
  // SDL turns the signal into a quit request: the game host ends as from its close box.
  client.close();
  ::kill(pid, SIGTERM);
  const tessel::test::ProcessResult r = tessel::test::finish_process(pid, dir.path().string());
  pid = -1;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Imported JP selection art locally: 91 images, " + std::to_string(fs::file_size(pack)) +
                                  " bytes"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "jp_combat: native fighters ")) << r.out;
  EXPECT_TRUE(contains(r.out, ", versus, no serial")) << r.out;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned 0")) << r.err;
}

}  // namespace
