// The fixture game host hands a local match to the fixture combat module with a file the match
// cannot use (--jp-rom naming another cartridge, a Japanese save that is no save): the module
// refuses it in the host's words, touches nothing, and the select shows why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "product/jp_combat_request.h"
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

// Player 1 holds keys for some frames; the answer is the game's to run_frames.
std::string hold(tessel::test::DebugClient& client, unsigned keys, int frames) {
  client.ask("{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(keys) + "}");
  return client.ask("{\"cmd\":\"run_frames\",\"n\":" + std::to_string(frames) + "}");
}

void tap(tessel::test::DebugClient& client, unsigned keys) {
  hold(client, keys, 2);
  hold(client, 0, 2);
}

// From the title through the menus into training.
void into_training(tessel::test::DebugClient& client) {
  hold(client, 0, 4);
  for (unsigned keys : {0x008u, 0x008u, 0x080u, 0x001u}) tap(client, keys);
}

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
  tessel::test::ProcessResult early;
  const pid_t pid = tessel::test::start_serving_child(
                        exe,
                        {exe, "--bios", kBios, "--bios-sha1", tessel::test::file_sha1(kBios), "--rom", kUsRom,
                         "--jp-rom", wrong, "--save", dir.file("game.sav"), "--tcp", "{port}"},
                        dir.path().string(), {"XDG_STATE_HOME=" + dir.file("state")}, client, {}, &early)
                        .pid;
  ASSERT_GT(pid, 0) << "the game's server never answered\n" << early.err;
  into_training(client);
  const std::string status = client.ask("{\"cmd\":\"quor_status\"}");
  EXPECT_TRUE(contains(status, "\"active\":true,\"state\":11,")) << status;
  tap(client, 0x001);
  tap(client, 0x001);
  hold(client, 0, 20);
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

// A Japanese save that is no save the match can load blocks the match, never the game: the select
// names the file and what is wrong with it, the file stays as it was, and a FIFO holds nothing up.
// The fixture cartridge's save is a 32 KiB SRAM; the match runs on a TCP port of its own, as a
// headless one would (its session loads the save at once); a test run as root plays as the user
// nobody, whom a file's mode can keep out.
TEST(LocalVsRefusal, AJapaneseSaveItCannotUseIsNamedOnTheSelect) {
  if (kFixtureHost.empty() || !fs::exists(kFixtureHost) || !fs::exists(kModule)) GTEST_SKIP() << "fixtures not built";
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
  tessel::test::ScratchDir dir;
  const std::string exe = dir.file("quorhost");
  fs::copy_file(kFixtureHost, exe);
  fs::copy_file(kModule, dir.file("libquorduel.so"));
  // The images too: the user nobody may not reach the build tree (a checkout in a private folder).
  const std::string bios = dir.file("test_bios.bin"), us_rom = dir.file("us_menu.gba"), jp_cart = dir.file("jp.gba");
  fs::copy_file(kBios, bios);
  fs::copy_file(kUsRom, us_rom);
  fs::copy_file(kJpCart, jp_cart);
  fs::create_directories(dir.file("assets"));
  ASSERT_TRUE(contains(tessel::test::run_process(kDriver, {kDriver, kModule, "import", kJpCart, kBios,
                                                           dir.file("assets/orvane-selection.bin")},
                                                 dir.path().string())
                           .out,
                       "result=0"));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);
  }
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir.file("assets"), fs::perms::all);
  const std::string save = dir.file("game.sav") + ".jp-local.sav";

  tessel::test::DebugClient client;
  // The match's session refuses the save before it would serve its port.
  const uint16_t match_port = tessel::test::random_port();
  std::vector<std::string> args = {exe,      "--bios", bios,   "--bios-sha1", tessel::test::file_sha1(bios),
                                   "--rom",  us_rom,   "--jp-rom", jp_cart,   "--save",
                                   dir.file("game.sav"), "--jp-tcp", std::to_string(match_port),
                                   "--tcp", "{port}"};
  std::string program = exe;
  if (as_nobody) {
    program = "/usr/bin/setpriv";
    args.insert(args.begin(), {program, "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  tessel::test::ProcessResult early;
  const pid_t pid = tessel::test::start_serving_child(program, args, dir.path().string(),
                                                      {"XDG_STATE_HOME=" + dir.file("state"),
                                                       "HOME=" + dir.path().string()},
                                                      client, {}, &early)
                        .pid;
  ASSERT_GT(pid, 0) << "the game's server never answered\n" << early.err;
  into_training(client);
  const std::string status = client.ask("{\"cmd\":\"quor_status\"}");
  ASSERT_TRUE(contains(status, "\"active\":true,\"state\":11,")) << status;

  // The notice names the whole path, or the file's name when the whole would not fit.
  auto notice = [&](const std::string& what) {
    const std::string tail = " " + what + ". It is left as it is: move it away or mend it to play.";
    const std::string whole = "The Japanese save " + save + tail;
    return whole.size() < sizeof(quor::JpCombatResult::message) ? whole
                                                                 : "The Japanese save game.sav.jp-local.sav" + tail;
  };
  struct Case {
    const char* name;
    void (*arrange)(const std::string& save);
    std::string shown;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }, notice("is a folder")},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       notice("is a FIFO (a named pipe)")},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       notice("links to a device")},
      {"unreadable",
       [](const std::string& p) {
         tessel::test::write_file(p, "progress");
         ASSERT_EQ(::chmod(p.c_str(), 0), 0);
       },
       notice("cannot be read (Permission denied)")},
      {"oversized", [](const std::string& p) { tessel::test::write_file(p, std::string(40000, 'S')); },
       notice("is larger than the cartridge's SRAM (40000 bytes; it holds 32768)")},
  };
  for (const Case& c : cases) {
    c.arrange(save);
    struct stat before {};
    ASSERT_EQ(::lstat(save.c_str(), &before), 0) << c.name;
    tap(client, 0x001);
    tap(client, 0x001);
    EXPECT_TRUE(contains(hold(client, 0, 20), "\"ok\":true")) << c.name << ": the game did not come back";
    const std::string shown = client.ask("{\"cmd\":\"quor_selector_pixels\"}");
    std::string mismatch;
    EXPECT_TRUE(quor::test::picture_shows_notice(shown, c.shown, &mismatch)) << c.name << ": " << mismatch;
    struct stat after {};
    ASSERT_EQ(::lstat(save.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
    EXPECT_EQ(after.st_mtime, before.st_mtime) << c.name;
    fs::remove_all(save);
  }
  client.ask("{\"cmd\":\"quit\"}");
  client.close();
  const tessel::test::TimedProcessResult r = tessel::test::finish_process_within(pid, dir.path().string(), 60000);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "could not stat")) << r.err;
  EXPECT_TRUE(contains(r.err, "jp_combat: Japanese save " + save + " is a FIFO (a named pipe); it is left as it is\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned -1")) << r.err;
}

}  // namespace
