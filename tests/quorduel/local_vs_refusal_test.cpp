// The fixture game host hands a local match to the fixture combat module with --jp-rom naming
// another cartridge: the module refuses it in the host's words, and the select shows why.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "product/select_notice_check.h"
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
const std::string kUsRom = std::string(TESSEL_FIXTURE_DIR) + "/us_menu.gba";

TEST(LocalVsRefusal, AnotherCartridgeIsNamedOnTheSelectAndInTheLog) {
  if (kFixtureHost.empty() || !fs::exists(kFixtureHost) || !fs::exists(kModule)) GTEST_SKIP() << "fixtures not built";
  tessel::test::ScratchDir dir;
  const std::string exe = dir.file("quorhost");
  fs::copy_file(kFixtureHost, exe);
  fs::copy_file(kModule, dir.file("libquorduel.so"));
  // The pack from the right cartridge, as an earlier start made it.
  const std::string pack = dir.file("assets/orvane-selection.bin");
  fs::create_directories(dir.file("assets"));
  ASSERT_TRUE(contains(tessel::test::run_process(kDriver, {kDriver, kModule, "import", kJpCart, kBios, pack},
                                                 dir.path().string())
                           .out,
                       "result=0"));
  std::string other = tessel::test::slurp(kJpCart);
  other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x5A);
  const std::string wrong = dir.file("orvane.gba");
  tessel::test::write_file(wrong, other);

  tessel::test::DebugClient client;
  pid_t pid = -1;
  std::mt19937 rng(static_cast<unsigned>(::getpid()) * 104729u);
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(20000 + rng() % 30000);
    pid = tessel::test::start_process(
        exe,
        {exe, "--bios", kBios, "--bios-sha1", tessel::test::file_sha1(kBios), "--rom", kUsRom, "--jp-rom", wrong,
         "--save", dir.file("game.sav"), "--tcp", std::to_string(port)},
        dir.path().string(), {"XDG_STATE_HOME=" + dir.file("state")});
    if (!client.connect_to(port, 250)) {
      ::kill(pid, SIGKILL);
      tessel::test::finish_process(pid, dir.path().string());
      pid = -1;
    }
  }
  ASSERT_GT(pid, 0) << "the game's server never answered";
  auto hold = [&](unsigned keys, int frames) {
    client.ask("{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(keys) + "}");
    client.ask("{\"cmd\":\"run_frames\",\"n\":" + std::to_string(frames) + "}");
  };
  auto tap = [&](unsigned keys) {
    hold(keys, 2);
    hold(0, 2);
  };
  hold(0, 4);
  for (unsigned keys : {0x008u, 0x008u, 0x080u, 0x001u}) tap(keys);  // the menus into training
  const std::string status = client.ask("{\"cmd\":\"quor_status\"}");
  EXPECT_TRUE(contains(status, "\"active\":true,\"state\":11,")) << status;
  tap(0x001);
  tap(0x001);
  hold(0, 20);
  const std::string shown = client.ask("{\"cmd\":\"quor_selector_pixels\"}");
  client.ask("{\"cmd\":\"quit\"}");
  client.close();
  const tessel::test::ProcessResult r = tessel::test::finish_process(pid, dir.path().string());

  EXPECT_TRUE(contains(r.err, "jp_combat: " + wrong + " cannot be used.\nJapanese cartridge hash mismatch:\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "\nGive --jp-rom the path of your own Japanese cartridge dump.\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "Give --rom")) << r.err;
  EXPECT_FALSE(contains(r.err, "Velkan Quor Orvane / Tarnhold - Training hash mismatch")) << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned -1")) << r.err;
  std::string mismatch;
  EXPECT_TRUE(quor::test::picture_shows_notice(
      shown,
      "Japanese cartridge " + wrong +
          " does not match (another game or a bad dump). Give --jp-rom the path of your own Japanese cartridge dump.",
      &mismatch))
      << mismatch;
}

}  // namespace
