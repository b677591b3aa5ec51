// Whole game-host runs on the us_menu fixture cartridge: start-up failures, the pack import,
// and a TCP-driven session from the menu through the training select into the combat hand-off.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine/rom_identification.h"
#include "platform/udp_socket.h"
#include "product/front_end.h"
#include "product/joincode/join_code.h"
#include "product/room_port.h"
#include "product/select_notice_check.h"
#include "session/debug_client.h"
#include "session/foreign_server.h"
#include "session/process_runner.h"
#include "session/serving_child.h"
#include "session/session_test_support.h"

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

// A game folder of its own: quorhost copied in (its folder comes from /proc/self/exe, so a link
// would point back at the build tree), the stand-in module beside it when asked for.
class GameFolder {
 public:
  explicit GameFolder(bool with_module) {
    exe = dir.file("quorhost");
    fs::copy_file(kFixtureHost, exe);
    if (with_module) fs::copy_file(kStubModule, dir.file(QUOR_COMBAT_MODULE_NAME));
  }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {exe,          "--bios",   kBios,  "--bios-sha1", file_sha1(kBios),
                                  "--rom",      kUsRom,     "--jp-rom", QUOR_FIXTURE_JP_ROM,
                                  "--save",     dir.file("game.sav")};
    if (remembered) a = {exe, "--bios-sha1", file_sha1(kBios), "--jp-rom", QUOR_FIXTURE_JP_ROM, "--save", dir.file("game.sav")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Starts without --bios and --rom: the images are the ones bios.cfg and rom.cfg beside the
  // program remember, as after an earlier start.
  void remember_images() {
    tessel::test::write_file(dir.file("bios.cfg"), kBios + "\n");
    tessel::test::write_file(dir.file("rom.cfg"), kUsRom + "\n");
    remembered = true;
  }
  bool remembered = false;
  tessel::test::ProcessResult run(std::vector<std::string> extra) const {
    return tessel::test::run_process(exe, args(std::move(extra)), dir.path().string());
  }

  tessel::test::ScratchDir dir;
  std::string exe;
};

bool fixtures_built() { return fs::exists(kFixtureHost) && fs::exists(kBios) && fs::exists(kUsRom); }

TEST(QuorhostStartup, RefusesBadOptionsAndAMissingModule) {
  if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
  struct Case {
    const char* name;
    bool module;
    std::vector<std::string> extra;
    const char* message;
  };
  const Case cases[] = {
      {"module missing", false, {"--frames", "1"}, "The JP combat module is missing or could not be loaded."},
      {"import into a missing module", false, {"--import-jp-assets", "x.bin"},
       "The JP combat module is missing or could not be loaded."},
      {"bad jp tcp", true, {"--jp-tcp", "70x"}, "--jp-tcp needs a decimal integer"},
      {"bad join code", true, {"--join-code", "QUOR1-nope", "--frames", "1"},
       "That join code is incomplete or contains a typo. Copy it again from the host."},
  };
  for (const Case& c : cases) {
    GameFolder game(c.module);
    const tessel::test::ProcessResult r = game.run(c.extra);
    EXPECT_EQ(r.code, 2) << c.name << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.name << "\n" << r.err;
  }
}

TEST(QuorhostStartup, ImportsTheMissingPackThroughTheModuleOnce) {
  if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
  GameFolder game(true);
  const std::string pack = game.dir.file("assets/orvane-selection.bin");
  tessel::test::ProcessResult r = game.run({"--frames", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "stub_quorduel: wrote pack " + pack)) << r.err;
  ASSERT_TRUE(fs::exists(pack));
  r = game.run({"--frames", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "wrote pack")) << "an existing pack is not rebuilt";

  // --import-jp-assets builds the pack it names and runs no session.
  r = game.run({"--import-jp-assets", game.dir.file("other.bin")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(game.dir.file("other.bin")));
  EXPECT_FALSE(contains(r.out, "rom_loaded")) << r.out;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A first start whose inputs cannot make the pack ends before any session with the option, the
// file and what is wrong with it, and the line that the import failed; the module is not asked.
TEST(QuorhostStartup, AFirstStartWithAnUnusableInputNamesItsFileOptionAndFault) {
  if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
  struct Case {
    const char* name;
    const char* option;
    const char* path;  // in the game folder; "" for an empty value; "us" for the US cartridge
    const char* said;  // after the path
    bool import_only = false;
  };
  std::vector<Case> cases = {
      {"another cartridge", "--jp-rom", "us",
       " (--jp-rom) is not the supported Japanese Orvane cartridge (another game or a bad dump). Give --jp-rom the "
       "path of your own Japanese cartridge dump."},
      {"another cartridge, import only", "--jp-rom", "us",
       " (--jp-rom) is not the supported Japanese Orvane cartridge (another game or a bad dump).", true},
      {"missing", "--jp-rom", "roms/orvane.gba", " (--jp-rom) not found."},
      {"a folder", "--jp-rom", "roms", " (--jp-rom) is not a file."},
      {"a FIFO", "--jp-rom", "orvane.fifo", " (--jp-rom) is not a file."},
      {"a link to itself", "--jp-rom", "loop.gba", " (--jp-rom) cannot be read."},
      {"no value", "--jp-rom", "",
       "No Japanese cartridge given. Start the game with --jp-rom and the path of your own Japanese cartridge dump."},
      {"the BIOS missing", "--bios", "gone/gba_bios.bin",
       " (--bios) not found. Give --bios the path of your own GBA BIOS dump."},
  };
  if (::geteuid() != 0) {
    cases.push_back({"unreadable", "--jp-rom", "locked.gba", " (--jp-rom) cannot be read."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game(true);
    fs::create_directories(game.dir.file("roms"));
    ASSERT_EQ(::mkfifo(game.dir.file("orvane.fifo").c_str(), 0600), 0);
    fs::create_symlink(game.dir.file("loop.gba"), game.dir.file("loop.gba"));
    fs::copy_file(QUOR_FIXTURE_JP_ROM, game.dir.file("locked.gba"));
    fs::permissions(game.dir.file("locked.gba"), fs::perms::none);
    const std::string path = std::string(c.path) == "us" ? kUsRom : c.path[0] != '\0' ? game.dir.file(c.path) : "";
    std::vector<std::string> extra = {c.option, path};
    if (c.import_only) {
      extra.insert(extra.end(), {"--import-jp-assets", game.dir.file("other.bin")});
    } else {
      extra.insert(extra.end(), {"--frames", "2"});
    }
    const tessel::test::ProcessResult r = game.run(extra);
    EXPECT_EQ(r.code, 2) << r.err;
    const std::string what = std::string(c.option) == "--bios" ? "GBA BIOS " : "Japanese cartridge ";
    const std::string said = path.empty() ? std::string(c.said) : what + path + c.said;
    EXPECT_TRUE(contains(r.err, said)) << "expected: " << said << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, "\nCould not prepare JP art from your local game files. Check the game log.\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "stub_quorduel")) << "the module is not asked: " << r.err;
    EXPECT_FALSE(fs::exists(game.dir.file("assets/orvane-selection.bin")));
    EXPECT_FALSE(fs::exists(game.dir.file("other.bin")));
    EXPECT_FALSE(contains(r.out, "rom_loaded")) << "no session: " << r.out;
  }
}

// A pack that cannot be loaded (cut short, emptied, random bytes inside) is kept beside itself and
// built again from the cartridge, once; the game starts. An older copy of other damage is never
// replaced; a copy of the same damage is not made twice; the rebuilt pack is not built again.
TEST(QuorhostStartup, ADamagedPackIsKeptAsideAndBuiltAgainOnce) {
  if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
  GameFolder game(true);
  const std::string pack = game.dir.file("assets/orvane-selection.bin");
  ASSERT_EQ(game.run({"--frames", "1"}).code, 0);
  const std::string good = tessel::test::slurp(pack);
  ASSERT_GT(good.size(), 200u);
  std::mt19937 rng(7410);
  const auto random_over = [&](size_t from, size_t to) {
    std::string bytes = good;
    for (size_t i = from; i < to; ++i) bytes[i] = static_cast<char>(rng());
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    const char* kept;  // the copy's name after the pack's
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() / 2), "Truncated JP selection art pack", ".bad"},
      {"emptied", "", "Truncated JP selection art pack", ".bad.2"},
      {"random bytes over the digest and grid", random_over(20, 84), "JP selection art does not match the verified "
                                                                      "Orvane donor", ".bad.3"},
      {"random bytes over the first image's header", random_over(84, 96), "Invalid JP selection image", ".bad.4"},
      {"cut short as before", good.substr(0, good.size() / 2), "Truncated JP selection art pack", ".bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessel::test::write_file(pack, c.bytes);
    tessel::test::ProcessResult r = game.run({"--frames", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "JP selection art " + pack + " cannot be used (" + c.reason + "); it is kept as " +
                                    pack + c.kept + " and built again from your Japanese cartridge.\n"))
        << r.err;
    EXPECT_EQ(occurrences(r.err, "stub_quorduel: wrote pack " + pack), 1) << r.err;
    EXPECT_EQ(tessel::test::slurp(pack + c.kept), c.bytes) << "the damaged pack is kept as it was";
    EXPECT_EQ(tessel::test::slurp(pack), good);
    r = game.run({"--frames", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "wrote pack")) << "a good pack is never rebuilt: " << r.err;
  }
  EXPECT_EQ(tessel::test::slurp(pack + ".bad"), cases[0].bytes);
  EXPECT_EQ(tessel::test::slurp(pack + ".bad.2"), "");
  EXPECT_FALSE(fs::exists(pack + ".bad.5")) << "the same damage again made no second copy";
}

// When the damaged pack cannot be built again the start ends with code 2, naming the pack, why it
// could not be used, and why the build failed; the damaged file stays beside it.
TEST(QuorhostStartup, ADamagedPackThatCannotBeBuiltAgainEndsTheStartNamingIt) {
  if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
  GameFolder game(true);
  const std::string pack = game.dir.file("assets/orvane-selection.bin");
  ASSERT_EQ(game.run({"--frames", "1"}).code, 0);
  const std::string cut = tessel::test::slurp(pack).substr(0, 100);
  tessel::test::write_file(pack, cut);
  const tessel::test::ProcessResult r = game.run({"--jp-rom", kUsRom, "--frames", "2"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "JP selection art " + pack + " cannot be used (Truncated JP selection art pack); it is "
                              "kept as " + pack + ".bad, and it could not be built again:\nJapanese cartridge " +
                              kUsRom + " (--jp-rom) is not the supported Japanese Orvane cartridge"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "\nCould not prepare JP art from your local game files. Check the game log.\n"))
      << r.err;
  EXPECT_FALSE(contains(r.out, "rom_loaded")) << r.out;
  EXPECT_EQ(tessel::test::slurp(pack + ".bad"), cut);
  EXPECT_FALSE(fs::exists(pack)) << "the next start builds it as on a first start";
}

TEST(QuorhostStartup, FolderOfTheExecutableNotOfItsLinkOrTheWorkingFolder) {
  if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
  GameFolder game(true);
  ASSERT_EQ(game.run({"--frames", "1"}).code, 0);
  // Started through a link in another folder, from that folder: the pack and the module are
  // still the ones beside the program.
  tessel::test::ScratchDir elsewhere;
  const std::string link = elsewhere.file("quorhost");
  fs::create_symlink(game.exe, link);
  std::vector<std::string> args = game.args({"--frames", "1"});
  args[0] = link;
  const tessel::test::ProcessResult r = tessel::test::run_process(link, args, elsewhere.path().string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "wrote pack")) << r.err;
  EXPECT_FALSE(fs::exists(elsewhere.file("assets")));
}

// A TCP-driven fixture session: the core parks between client requests.
class QuorhostTcp : public ::testing::Test {
 public:  // a second game of a test drives these too
  void SetUp() override {
    if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
    start();
  }
  void start() {
    std::vector<std::string> extra = extra_args;
    extra.insert(extra.end(), {"--tcp", "{port}"});
    std::vector<std::string> env = {"XDG_STATE_HOME=" + game.dir.path().string() + "/state"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const tessel::test::ServingPid served =
        tessel::test::start_serving_child(game.exe, game.args(extra), game.dir.path().string(), env, client, {}, &last);
    pid = served.pid;
    port = served.port;
    connected = pid > 0;
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      tessel::test::finish_process(pid, game.dir.path().string());
    }
  }
  // Holds player 1's keys for n frames.
  void hold(unsigned keys, int frames) {
    ASSERT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(keys) + "}"), "{\"ok\":true}");
    ASSERT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":" + std::to_string(frames) + "}"), "\"ok\":true"));
  }
  void tap(unsigned keys) {
    hold(keys, 2);
    hold(0, 2);
  }
  std::string status() { return client.ask("{\"cmd\":\"quor_status\"}"); }
  uint32_t iwram_word(uint32_t address) {
    const std::string r =
        client.ask("{\"cmd\":\"read_iwram\",\"addr\":" + std::to_string(address - 0x03000000) + ",\"len\":4}");
    const size_t at = r.find("\"data\":\"");
    if (at == std::string::npos) return 0xFFFFFFFF;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::stoul(r.substr(at + 8 + 2 * i, 2), nullptr, 16);
    return v;
  }
  std::string hex_of(const std::string& reply) {
    const size_t at = reply.find("\"data\":\"");
    return at == std::string::npos ? std::string() : reply.substr(at + 8, reply.find('"', at + 8) - (at + 8));
  }
  std::string menu_label() {
    return hex_of(client.ask("{\"cmd\":\"read_vram\",\"addr\":" + std::to_string(0x11880) + ",\"len\":576}"));
  }
  void enter_training() {
    tap(0x008);  // Start: title menu
    tap(0x008);  // Start: main menu, local versus highlighted
    tap(0x080);  // Down: training
    tap(0x001);  // A
  }
  tessel::test::ProcessResult finish() {
    client.close();
    tessel::test::ProcessResult r = tessel::test::finish_process(pid, game.dir.path().string());
    pid = -1;
    return r;
  }

  std::string selector_pixels() { return client.ask("{\"cmd\":\"quor_selector_pixels\"}"); }
  // Confirms both fighters in training and waits until the match start has come back.
  void confirm_training() {
    tap(0x001);
    tap(0x001);
    hold(0, 20);
  }

  GameFolder game{true};
  std::vector<std::string> extra_args;
  std::vector<std::string> extra_env;
  uint16_t port = 0;
  pid_t pid = -1;
  bool connected = false;
  tessel::test::DebugClient client;
  tessel::test::ProcessResult last;
};

TEST_F(QuorhostTcp, MenuToTrainingSelectToCombatHandOff) {
  ASSERT_TRUE(connected) << last.err;
  hold(0, 4);
  std::string s = status();
  EXPECT_TRUE(contains(s, "\"selector\":\"jp-orvane\",\"scripted_input\":true,\"battle_mode\":\"none\"")) << s;
  EXPECT_TRUE(contains(s, "\"active\":false,\"state\":1,")) << s;
  EXPECT_TRUE(contains(s, ",\"online_status\":\"\",\"players\":[\"Player 1\",\"Player 2\"]}")) << s;

  tap(0x008);  // Start: title menu
  tap(0x008);  // Start: main menu, local versus highlighted
  s = status();
  EXPECT_TRUE(contains(s, "\"state\":4,")) << s;
  // The menu label the cartridge drew has been rewritten once.
  const std::string drawn =
      hex_of(client.ask("{\"cmd\":\"read_rom\",\"addr\":" + std::to_string(0x100000 + 196 * 32) + ",\"len\":576}"));
  ASSERT_EQ(drawn.size(), 1152u);
  const std::string label = menu_label();
  EXPECT_NE(label, drawn);
  hold(0, 3);
  EXPECT_EQ(menu_label(), label);
  tap(0x080);  // Down: training
  tap(0x001);  // A
  s = status();
  EXPECT_TRUE(contains(s, "\"battle_mode\":\"training\"")) << s;
  EXPECT_TRUE(contains(s, "\"active\":true,\"state\":11,")) << s;
  EXPECT_TRUE(contains(s, "\"mode\":6,\"link\":0,\"cursor\":[13,22],\"fighters\":[1,8],\"preview\":[0,7]")) << s;
  EXPECT_EQ(iwram_word(0x03000718), 1u) << "the select start routine ran under its hook";

  // The cursor moves with player 1's keys and the US cursor sound plays.
  const uint32_t sounds = iwram_word(0x03000704);
  tap(0x010);  // Right
  s = status();
  EXPECT_TRUE(contains(s, "\"cursor\":[14,22]")) << s;
  EXPECT_TRUE(contains(s, "\"preview\":[1,7]")) << s;
  EXPECT_EQ(iwram_word(0x03000704), sounds + 1);
  EXPECT_EQ(iwram_word(0x03000700), 14u);

  // Training: player 1 confirms both fighters; the match starts 18 frames later.
  tap(0x001);
  s = status();
  EXPECT_TRUE(contains(s, "\"ready\":[true,false]")) << s;
  tap(0x020);  // Left: player 2's cursor now
  tap(0x001);
  hold(0, 20);
  s = status();
  EXPECT_TRUE(contains(s, "\"ready\":[false,false]")) << s;
  EXPECT_TRUE(contains(s, "\"active\":true,\"state\":11,")) << s;

  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const tessel::test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "jp_entry: training -> JP character select")) << r.out;
  EXPECT_TRUE(contains(r.err, "stub_quorduel: training=1 fighters=2/7 rom=" + std::string(QUOR_FIXTURE_JP_ROM) +
                                  " save=" + game.dir.file("game.sav") + ".jp-local.sav tcp=0 window=0 online=0 "
                                  "names=Player 1/Player 2"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned -2")) << r.err;
}

// Started with the images remembered beside the program and no --bios: the combat request
// carries the BIOS the session found there, and the module accepts it.
class QuorhostRememberedImages : public QuorhostTcp {
  void SetUp() override {
    if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
    game.remember_images();
    start();
  }
};

TEST_F(QuorhostRememberedImages, TheRequestCarriesTheBiosTheSessionFound) {
  ASSERT_TRUE(connected) << last.err;
  enter_training();
  EXPECT_TRUE(contains(status(), "\"active\":true,\"state\":11,")) << status();
  confirm_training();
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const tessel::test::ProcessResult r = finish();
  EXPECT_FALSE(contains(r.err, "stub_quorduel: request refused")) << r.err;
  EXPECT_TRUE(contains(r.err, " socket=ffffffffffffffff bios=" + kBios + "\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned -2")) << r.err;
}

// The menu watcher knows a choice from the frames it is shown on; the cartridge's menu shows a
// choice before A takes it, so Down and A on one frame only move the choice, and the A after
// it enters the Japanese select, never the US one.
TEST_F(QuorhostTcp, DownAndATogetherOnTheMenuMoveTheChoiceBeforeAnyEntry) {
  ASSERT_TRUE(connected) << last.err;
  tap(0x008);  // Start: title menu
  tap(0x008);  // Start: main menu, local versus highlighted
  tap(0x081);  // Down and A on one frame
  std::string s = status();
  EXPECT_TRUE(contains(s, "\"active\":false,\"state\":4,")) << s;
  EXPECT_EQ(iwram_word(0x0300071C), 1u) << "training highlighted";
  tap(0x001);  // A
  s = status();
  EXPECT_TRUE(contains(s, "\"battle_mode\":\"training\"")) << s;
  EXPECT_TRUE(contains(s, "\"active\":true,\"state\":11,")) << s;
}

// The select's state lives outside the guest: savestates are refused while the select is open
// (a state taken there would not bring it back) and work again on the menus.
TEST_F(QuorhostTcp, SavestatesAreRefusedInTheJapaneseSelect) {
  ASSERT_TRUE(connected) << last.err;
  hold(0, 4);
  tap(0x008);
  tap(0x008);
  const std::string menu_state = "menu.state";  // in the session's state folder
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"" + menu_state + "\"}"), "\"ok\":true"));
  tap(0x080);
  tap(0x001);
  ASSERT_TRUE(contains(status(), "\"active\":true,\"state\":11,")) << status();
  const std::string refused = "{\"ok\":false,\"error\":\"Savestates are off while the Japanese select is open.\"}";
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"select.state\"}"), refused);
  for (const auto& e : fs::recursive_directory_iterator(game.dir.path())) EXPECT_NE(e.path().filename(), "select.state");
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_load\",\"path\":\"" + menu_state + "\"}"), refused);
  EXPECT_TRUE(contains(status(), "\"active\":true,\"state\":11,")) << "the select goes on";
  // Back on the menu (B leaves the select), they work again.
  tap(0x002);
  hold(0, 4);
  ASSERT_TRUE(contains(status(), "\"active\":false,\"state\":4,")) << status();
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"savestate_load\",\"path\":\"" + menu_state + "\"}"), "\"ok\":true"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  EXPECT_EQ(finish().code, 0);
}

// The pack is in place, but the module beside the game is damaged: cut inside its loaded
// segments (mapped as it stands, it faults on first touch), empty, or random bytes.
std::string damaged_module(const std::string& kind) {
  if (kind == "empty") return "";
  const std::string sound = tessel::test::slurp(kStubModule);
  if (kind == "random") {
    std::mt19937 rng(56);
    std::string noise(sound.size(), '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    return noise;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, sound.data(), sizeof eh);
  uint64_t last_load = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, sound.data() + eh.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD) last_load = p.p_offset;
  }
  return sound.substr(0, static_cast<size_t>(last_load));
}

struct ModuleDamage {
  const char* kind;
  const char* reason;
};

class QuorhostBrokenModule : public QuorhostTcp, public ::testing::WithParamInterface<ModuleDamage> {
 protected:
  void SetUp() override {
    if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
    ASSERT_EQ(game.run({"--frames", "1"}).code, 0);
    tessel::test::write_file(game.dir.file(QUOR_COMBAT_MODULE_NAME), damaged_module(GetParam().kind));
    start();
  }
};

TEST_P(QuorhostBrokenModule, MatchStartReportsTheFailedLoadAndStaysOnTheSelect) {
  ASSERT_TRUE(connected) << last.err;
  hold(0, 4);
  enter_training();
  ASSERT_TRUE(contains(status(), "\"active\":true,\"state\":11,")) << status();
  confirm_training();
  const std::string s = status();
  EXPECT_TRUE(contains(s, "\"active\":true,\"state\":11,")) << s;
  EXPECT_TRUE(contains(s, "\"ready\":[false,false]")) << s;
  const std::string shown = selector_pixels();
  hold(0, quor::kSelectNoticeFrames);
  const std::string later = selector_pixels();
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  tessel::test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
  const size_t failed = r.err.find("JP combat module load failed: ");
  ASSERT_NE(failed, std::string::npos) << r.err;
  // Why, naming the module, on the next line; then what to do, and the result.
  const size_t next = r.err.find('\n', failed) + 1;
  const std::string why = r.err.substr(next, r.err.find('\n', next) - next);
  EXPECT_EQ(why.rfind(game.dir.file(QUOR_COMBAT_MODULE_NAME), 0), 0u) << r.err;
  EXPECT_TRUE(contains(why, GetParam().reason)) << why;
  EXPECT_TRUE(contains(r.err, "The JP combat module cannot be used. Rebuild the game host.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "local_vs: JP combat returned -1")) << r.err;
  // The window said so too, naming the module and what to do, for a few seconds.
  const std::string notice = quor::module_load_notice(game.dir.file(QUOR_COMBAT_MODULE_NAME), why);
  EXPECT_TRUE(contains(notice, game.dir.file(QUOR_COMBAT_MODULE_NAME))) << notice;
  EXPECT_TRUE(contains(notice, GetParam().reason)) << notice;
  EXPECT_TRUE(contains(notice, "Install the game again")) << notice;
  std::string mismatch;
  EXPECT_TRUE(quor::test::picture_shows_notice(shown, notice, &mismatch)) << mismatch;
  EXPECT_FALSE(quor::test::picture_shows_notice(later, notice, &mismatch)) << "still shown after the notice's time";

  // Without the pack the game imports it through the module at start: a clean refusal too.
  std::filesystem::remove(game.dir.file("assets/orvane-selection.bin"));
  r = game.run({"--frames", "1"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "The JP combat module is missing or could not be loaded. " + why +
                                  ". Rebuild the game host.\n")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Damage, QuorhostBrokenModule,
                         ::testing::Values(ModuleDamage{"truncated", " is cut short: "}, ModuleDamage{"empty", " is empty"},
                                           ModuleDamage{"random", " has no ELF header"}),
                         [](const ::testing::TestParamInfo<ModuleDamage>& info) { return std::string(info.param.kind); });

// The Japanese cartridge named by --jp-rom is not there: no fighter can be chosen, and the select
// says why, naming the file and the option, the log too (once).
struct CartridgeCase {
  const char* name;
  const char* jp_rom;  // in the game folder; "" for an empty value
  const char* shown;   // with %s for the path
};

class QuorhostNoCartridge : public QuorhostTcp, public ::testing::WithParamInterface<CartridgeCase> {
 protected:
  void SetUp() override {
    if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
    ASSERT_EQ(game.run({"--frames", "1"}).code, 0);  // the pack, from the right cartridge
    fs::create_directories(game.dir.file("roms"));
    path = GetParam().jp_rom[0] != '\0' ? game.dir.file(GetParam().jp_rom) : std::string();
    extra_args = {"--jp-rom", path};
    start();
  }
  std::string path;
};

TEST_P(QuorhostNoCartridge, TheSelectSaysWhichFileIsMissingAndWhatToDo) {
  ASSERT_TRUE(connected) << last.err;
  hold(0, 4);
  enter_training();
  ASSERT_TRUE(contains(status(), "\"active\":true,\"state\":11,")) << status();
  hold(0, 4);
  const std::string shown = selector_pixels();
  confirm_training();
  EXPECT_TRUE(contains(status(), "\"ready\":[false,false]")) << "nothing can be confirmed";
  hold(0, quor::kSelectNoticeFrames);
  const std::string later = selector_pixels();
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const tessel::test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;

  char text[512];
  std::snprintf(text, sizeof text, GetParam().shown, path.c_str());
  std::string mismatch;
  EXPECT_TRUE(quor::test::picture_shows_notice(shown, text, &mismatch)) << mismatch;
  EXPECT_FALSE(quor::test::picture_shows_notice(later, text, &mismatch)) << "still shown after the notice's time";
  const std::string logged = std::string("quor: ") + text + "\n";
  EXPECT_NE(r.err.find(logged), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(logged), r.err.rfind(logged)) << "said once for one visit of the select: " << r.err;
  EXPECT_FALSE(contains(r.err, "local_vs: JP combat returned")) << "no match was started: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cartridge, QuorhostNoCartridge,
    ::testing::Values(
        CartridgeCase{"missing", "roms/orvane.gba",
                      "Japanese cartridge %s not found. Give --jp-rom the path of your own Japanese cartridge dump."},
        CartridgeCase{"folder", "roms",
                      "Japanese cartridge %s is not a file. Give --jp-rom the path of your own Japanese cartridge "
                      "dump."},
        CartridgeCase{"empty", "",
                      "No Japanese cartridge given. Start the game with --jp-rom and the path of your own Japanese "
                      "cartridge dump."}),
    [](const ::testing::TestParamInfo<CartridgeCase>& info) { return std::string(info.param.name); });

// A match the module refuses comes back to the select, which shows the module's reason from the
// result block, or says where to look when the module gave none.
TEST_F(QuorhostTcp, AFailedMatchStartShowsTheModulesReason) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string shown;
    const char* logged;
  };
  const Case cases[] = {
      {"the module's reason", {"QUOR_STUB_MESSAGE=Japanese cartridge /x/orvane.gba does not match (another game or a "
                               "bad dump). Give --jp-rom the path of your own Japanese cartridge dump."},
       "Japanese cartridge /x/orvane.gba does not match (another game or a bad dump). Give --jp-rom the path of your "
       "own Japanese cartridge dump.",
       "stub_quorduel: failed with a message, result block given\n"},
      {"no reason", {}, "The Japanese match failed (code -2). The game log says why.",
       "local_vs: JP combat returned -2"},
  };
  for (const Case& c : cases) {
    TearDown();
    connected = false;
    extra_env = c.env;
    start();
    ASSERT_TRUE(connected) << c.name << ": " << last.err;
    hold(0, 4);
    enter_training();
    confirm_training();
    const std::string shown = selector_pixels();
    EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
    const tessel::test::ProcessResult r = finish();
    EXPECT_TRUE(contains(r.err, c.logged)) << c.name << "\n" << r.err;
    std::string mismatch;
    EXPECT_TRUE(quor::test::picture_shows_notice(shown, c.shown, &mismatch)) << c.name << ": " << mismatch;
  }
}

// Started with an invitation: the game presses Start itself until its menu can open the lobby,
// where the join waits for the player. The link names a socket of the test's.
class QuorhostInvitation : public QuorhostTcp {
 protected:
  void SetUp() override {
    if (!fixtures_built()) GTEST_SKIP() << "fixture quorhost not built";
    const char* failed = "";
    named = tessel::platform::udp_open(0, &failed);
    ASSERT_NE(named, tessel::platform::kUdpNoSocket) << failed;
    quor::JoinCode code;
    code.public_ipv4 = htonl(0x7F000001);
    code.public_port = tessel::platform::udp_local_port(named);
    code.lan_port = 7001;
    for (int i = 0; i < 16; ++i) code.room_key[i] = static_cast<uint8_t>(i * 17);
    extra_args = {"--join-code", "  " + quor::format_invite_link(code) + "\n"};
    start();
  }
  void TearDown() override {
    QuorhostTcp::TearDown();
    if (named != tessel::platform::kUdpNoSocket) tessel::platform::udp_close(named);
  }
  // Datagrams that reached the socket the link names.
  int datagrams() {
    uint8_t buffer[1500];
    tessel::platform::Ipv4Endpoint from;
    int n = 0;
    while (tessel::platform::udp_receive(named, buffer, sizeof buffer, &from) >= 0) ++n;
    return n;
  }
  uint64_t named = tessel::platform::kUdpNoSocket;
};

TEST_F(QuorhostInvitation, PendingInvitationOpensTheOnlineLobbyAndWaitsForThePlayer) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_EQ(client.ask("{\"cmd\":\"quor_input\",\"enabled\":false}"), "{\"ok\":true}");
  // Start on counter frames 1 and 2 (title -> title menu), 60 to 62 (-> main menu).
  client.ask("{\"cmd\":\"run_frames\",\"n\":30}");
  EXPECT_TRUE(contains(status(), "\"active\":false,\"state\":2,")) << status();
  client.ask("{\"cmd\":\"run_frames\",\"n\":40}");
  std::string s = status();
  EXPECT_TRUE(contains(s, "\"battle_mode\":\"online\",\"online_lobby\":true")) << s;
  EXPECT_TRUE(contains(s, "\"active\":true,\"state\":11,")) << s;
  // A second of frames in the lobby: no room is opened and nothing is sent to the address.
  for (int i = 0; i < 6; ++i) {
    client.ask("{\"cmd\":\"run_frames\",\"n\":10}");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  s = status();
  EXPECT_TRUE(contains(s, "\"network_ready\":false")) << s;
  EXPECT_EQ(datagrams(), 0);
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const tessel::test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "jp_entry: online lobby -> JP character select")) << r.out;
}

TEST_F(QuorhostTcp, BattleInputAndTheOnlineLobbyEntry) {
  ASSERT_TRUE(connected) << last.err;
  hold(0, 4);
  enter_training();
  ASSERT_TRUE(contains(status(), "\"active\":true,\"state\":11,")) << status();
  // The fixture's Select goes to its battle scene; player 2's keys reach the US battle input.
  ASSERT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":4,\"p2\":16}"), "{\"ok\":true}");
  client.ask("{\"cmd\":\"run_frames\",\"n\":3}");
  std::string s = status();
  EXPECT_TRUE(contains(s, "\"state\":9,")) << s;
  EXPECT_TRUE(contains(s, "\"raw\":[4,16],\"battle_input\":[0,16]")) << s;
  EXPECT_GE(iwram_word(0x03000720), 3u);
  // The battle ends on the fixture's timer, back on the main menu: the mode is left.
  hold(0, 40);
  s = status();
  EXPECT_TRUE(contains(s, "\"active\":false,\"state\":4,")) << s;
  EXPECT_TRUE(contains(s, "\"battle_mode\":\"none\"")) << s;

  // Online: the lobby opens and its commands are taken.
  tap(0x080);
  tap(0x080);
  tap(0x001);
  s = status();
  EXPECT_TRUE(contains(s, "\"battle_mode\":\"online\",\"online_lobby\":true")) << s;
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_online_host\",\"address\":\"192.0.2.1\",\"port\":70000,\"name\":\"Ann\"}"),
            "{\"ok\":true}");
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_online_qualification\",\"frames\":1}"), "{\"ok\":true}");
  // Back out of the lobby: the select is left and the game returns to its menu.
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_online_cancel\"}"), "{\"ok\":true}");
  hold(0, 4);
  s = status();
  EXPECT_TRUE(contains(s, "\"active\":false,\"state\":4,")) << s;

  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const tessel::test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "jp_entry: online lobby -> JP character select")) << r.out;
}

// A second game of its own, for the online tests (started and stopped by the test).
class SecondGame : public QuorhostTcp {
 public:
  void TestBody() override {}
  ~SecondGame() override { TearDown(); }
};

std::string json_text(const std::string& reply, const std::string& key) {
  const std::string at = "\"" + key + "\":\"";
  const size_t from = reply.find(at);
  if (from == std::string::npos) return std::string();
  const size_t begin = from + at.size();
  return reply.substr(begin, reply.find('"', begin) - begin);
}

// From the main menu (local versus highlighted): Down, Down, A.
void tap_online(QuorhostTcp& g) {
  g.tap(0x080);
  g.tap(0x080);  // online
  g.tap(0x001);
}

void open_online_lobby(QuorhostTcp& g) {
  g.hold(0, 2);
  g.tap(0x008);  // title menu
  g.tap(0x008);  // main menu
  tap_online(g);
}

// The host's room on a UDP port of its own (the first one offered from choose): its link.
std::string host_room(QuorhostTcp& host, const tessel::test::PortChooser& choose = tessel::test::random_port) {
  return quor::test::host_room_on_some_port(
      host.pid, "Ann", [&host](const std::string& line) { return host.client.ask(line); }, [&host] { host.hold(0, 2); },
      choose);
}

// Both games open the online lobby; this one hosts on loopback, the other joins with the link,
// and both run until each sees the other.
void meet_on_loopback(QuorhostTcp& host, QuorhostTcp& joiner,
                      const tessel::test::PortChooser& choose = tessel::test::random_port) {
  open_online_lobby(host);
  open_online_lobby(joiner);
  ASSERT_TRUE(contains(host.status(), "\"online_lobby\":true")) << host.status();
  ASSERT_TRUE(contains(joiner.status(), "\"online_lobby\":true")) << joiner.status();
  const std::string link = host_room(host, choose);
  ASSERT_EQ(link.rfind("quorpc://join/QUOR1-", 0), 0u) << host.status();
  EXPECT_EQ(json_text(host.status(), "online_status"), "Code ready. Share it with your opponent.");
  ASSERT_EQ(joiner.client.ask("{\"cmd\":\"quor_online_join\",\"invite\":\"" + link + "\",\"name\":\"Bo\"}"),
            "{\"ok\":true}");
  // The handshake runs on the wall clock, not on frames: a loaded machine may run many frames
  // before the other game's datagrams arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    joiner.hold(0, 2);
    host.hold(0, 2);
    if (contains(host.status(), "\"network_ready\":true") && contains(joiner.status(), "\"network_ready\":true")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(contains(host.status(), "\"network_ready\":true")) << host.status();
  ASSERT_TRUE(contains(joiner.status(), "\"network_ready\":true")) << joiner.status();
}

// This game and a second one, both running.
class QuorhostPair : public QuorhostTcp {
 protected:
  void SetUp() override {
    QuorhostTcp::SetUp();
    if (IsSkipped()) return;
    other.start();
  }
  SecondGame other;
};

TEST_F(QuorhostPair, TwoGamesMeetThroughAJoinCodeOnLoopback) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_TRUE(other.connected) << other.last.err;
  meet_on_loopback(*this, other);
  const std::string a = status(), b = other.status();
  EXPECT_EQ(json_text(a, "online_status"), "Connected. You control Player 1.");
  EXPECT_EQ(json_text(b, "online_status"), "Connected. You control Player 2 with your Player 1 bindings.");
  EXPECT_TRUE(contains(a, "\"players\":[\"Ann\",\"Bo\"]")) << a;
  EXPECT_TRUE(contains(b, "\"players\":[\"Ann\",\"Bo\"]")) << b;

  // The joiner leaves: the host's room closes with the lobby's message.
  EXPECT_EQ(other.client.ask("{\"cmd\":\"quor_online_cancel\"}"), "{\"ok\":true}");
  other.hold(0, 2);
  hold(0, 4);
  EXPECT_EQ(json_text(status(), "online_status"), "Opponent left the room.");
  EXPECT_TRUE(contains(status(), "\"network_ready\":false")) << status();
}

// A room port that another program holds and answers on is passed over: the room is hosted on a
// port of the game's own, the joiner meets it there, and the other program hears nothing.
TEST_F(QuorhostPair, ARoomPortAnotherProgramHoldsIsPassedOver) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_TRUE(other.connected) << other.last.err;
  tessel::test::ForeignServer foreign(tessel::test::Transport::udp);
  ASSERT_NE(foreign.port(), 0);
  std::vector<uint16_t> offered;
  meet_on_loopback(*this, other, [&] {
    offered.push_back(offered.empty() ? foreign.port() : tessel::test::random_port());
    return offered.back();
  });
  if (HasFatalFailure()) return;
  ASSERT_GE(offered.size(), 2u);
  EXPECT_EQ(offered.front(), foreign.port());
  EXPECT_FALSE(tessel::test::sockets_held_by(pid, tessel::test::Transport::udp, offered.back()).empty());
  EXPECT_EQ(foreign.reached(), 0);
}

// The game leaves the online select on its own (the fixture's Select runs a short US battle that
// ends on the main menu): the room closes and tells the peer, and entering Online VS again opens
// a fresh lobby instead of the stale room.
TEST_F(QuorhostPair, LeavingTheOnlineSelectClosesTheRoomForThePeer) {
  ASSERT_TRUE(connected) << last.err;
  ASSERT_TRUE(other.connected) << other.last.err;
  meet_on_loopback(*this, other);
  hold(0x004, 3);  // Select: the US battle
  ASSERT_TRUE(contains(status(), "\"state\":9,")) << status();
  hold(0, 40);
  std::string s = status();
  ASSERT_TRUE(contains(s, "\"active\":false,\"state\":4,")) << s;
  EXPECT_TRUE(contains(s, "\"network_ready\":false")) << s;
  other.hold(0, 4);
  EXPECT_EQ(json_text(other.status(), "online_status"), "Opponent left the room.") << other.status();
  EXPECT_TRUE(contains(other.status(), "\"network_ready\":false")) << other.status();

  tap_online(*this);
  s = status();
  EXPECT_TRUE(contains(s, "\"battle_mode\":\"online\",\"online_lobby\":true,\"network_ready\":false")) << s;
  EXPECT_EQ(json_text(s, "online_invitation"), "") << s;
  EXPECT_EQ(json_text(s, "online_status"), "") << s;
  hold(0, 4);
  EXPECT_TRUE(contains(status(), "\"network_ready\":false")) << status();
}

TEST_F(QuorhostTcp, ProductCommandsOutsideTheirModes) {
  ASSERT_TRUE(connected) << last.err;
  // The online commands belong to the online lobby: elsewhere the server answers them itself.
  const std::string host = client.ask("{\"cmd\":\"quor_online_host\",\"port\":5}");
  EXPECT_FALSE(contains(host, "{\"ok\":true}")) << host;
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_online_cancel\"}"), "{\"ok\":true}");
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":3,\"enabled\":false}"), "{\"ok\":true}");
  EXPECT_TRUE(contains(status(), "\"scripted_input\":false")) << status();
  const std::string pixels = client.ask("{\"cmd\":\"quor_selector_pixels\"}");
  const size_t data = pixels.find("\"data\":\"");
  ASSERT_NE(data, std::string::npos) << pixels.substr(0, 100);
  EXPECT_EQ(pixels.find('"', data + 8) - (data + 8), 230400u);
  EXPECT_TRUE(contains(pixels, "{\"ok\":true,\"w\":240,\"h\":160,\"data\":\"")) << pixels.substr(0, 60);
  // The dark blue band under the select (0x1041) at the bottom left, the stand-in pack's black
  // background row at the top left.
  EXPECT_EQ(pixels.substr(data + 8 + 159 * 240 * 6, 6), "081020");
  EXPECT_EQ(pixels.substr(data + 8, 6), "000000");
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  EXPECT_EQ(finish().code, 0);
}

}  // namespace
