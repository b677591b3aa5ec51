// The combat module as the game host loads it: the fixture libquorduel.so (test BIOS and fixture
// Japanese cartridge units) dlopened by a small driver with a runtime of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"

#include "session/debug_client.h"
#include "session/process_runner.h"
#include "session/serving_child.h"
#include "session/session_test_support.h"

namespace fs = std::filesystem;
using tessel::test::contains;

namespace {

#ifdef QUORDUEL_FIXTURE_MODULE
const std::string kModule = QUORDUEL_FIXTURE_MODULE;
const std::string kDriver = JP_MODULE_DRIVER;
const std::string kJpCart = JP_FIXTURE_CART;
#else
const std::string kModule, kDriver, kJpCart;
#endif
const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";

class JpModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kModule.empty() || !fs::exists(kModule) || !fs::exists(kJpCart)) GTEST_SKIP() << "fixture module not built";
  }
  std::vector<std::string> combat_args(std::vector<std::string> extra) {
    std::vector<std::string> a = {kDriver, kModule, "combat", "rom=" + kJpCart, "bios=" + kBios,
                                  "save=" + dir.file("jp.sav")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  tessel::test::ProcessResult run(const std::vector<std::string>& args) {
    return tessel::test::run_process(kDriver, args, dir.path().string());
  }
  tessel::test::ScratchDir dir;
};

TEST_F(JpModuleTest, OnlyTheTwoExportsAreBound) {
  const auto r = run({kDriver, kModule, "symbols"});
  EXPECT_TRUE(contains(r.out, "QuorRunJpCombat=bound")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "QuorImportJpSelectionArt=bound"));
  EXPECT_TRUE(contains(r.out, "g_cpu=hidden"));
  EXPECT_TRUE(contains(r.out, "runtime_dispatch=hidden"));
  EXPECT_TRUE(contains(r.out, "gba_mod_register_hook=hidden"));
  EXPECT_TRUE(contains(r.out, "run_jp_combat"));
  EXPECT_FALSE(contains(r.out, "EE=bound"));
}

// A refused request touches nothing; its reason goes to the log and, when the request has a result
// block of this layout, to the caller.
TEST_F(JpModuleTest, RejectedRequests) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::string reason;  // its beginning
    bool checked;        // a request check, logged as a refused request
    bool told;           // in the caller's result block too
  };
  const Case cases[] = {
      {{"null=1"}, -1, "The combat module was given no match request.", true, false},
      {{"version=4"}, -1, "The combat module reads match requests of version 6, not 4.", true, false},
      {{"fighter1=0"}, -1, "The Japanese match was asked for fighter 0, which is not one of 1 to 23 and 25.", true,
       true},
      {{"fighter2=24"}, -1, "The Japanese match was asked for fighter 24,", true, true},
      {{"fighter1=26"}, -1, "The Japanese match was asked for fighter 26,", true, true},
      {{"training=2"}, -1, "The Japanese match was asked for mode 2,", true, true},
      // headless, no port, no frame limit
      {{}, -2, "The Japanese match has nothing to run on: no window, no TCP port and no frame limit.", false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("result=1");
    const auto r = run(combat_args(args));
    const std::string name = c.args.empty() ? "headless" : c.args[0];
    EXPECT_TRUE(contains(r.out, "result=" + std::to_string(c.result) + "\n")) << name << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "read_inputs calls=0"));
    EXPECT_TRUE(contains(r.err, std::string("jp_combat: ") + (c.checked ? "request refused: " : "") + c.reason))
        << name << ": " << r.err;
    if (name != "null=1") {
      EXPECT_TRUE(contains(r.out, "message=" + (c.told ? c.reason : std::string("\n")))) << name << ": " << r.out;
    }
  }
  // A null path.
  const auto r = run({kDriver, kModule, "combat", "rom=" + kJpCart, "bios=" + kBios, "result=1"});
  EXPECT_TRUE(contains(r.out, "result=-1")) << r.out;
  EXPECT_TRUE(contains(r.out, "message=The Japanese match was given no path for the Japanese save.\n")) << r.out;
}

// A local match ends at the request's frame limit, counted in calls of the cartridge's input
// routine from the session's start; the fight starts at the 120th, when the input callback
// begins to be asked. An input callback that throws ends the match with -1 instead of
// unwinding through the cartridge's code; every way out leaves the module's abort handler.
TEST_F(JpModuleTest, LocalFrameLimitAndAFailingInputCallback) {
  struct Case {
    std::vector<std::string> args;
    const char* result;
    unsigned min_calls, max_calls;
    const char* err;
  };
  const Case cases[] = {
      {{"max_frames=100"}, "result=0\n", 0, 0, ""},
      {{"max_frames=150"}, "result=0\n", 31, 33, ""},
      {{"max_frames=150", "throw_inputs=1"}, "result=-1\n", 1, 2, "jp_combat: input device lost\n"},
  };
  for (const Case& c : cases) {
    const pid_t pid = tessel::test::start_process(kDriver, combat_args(c.args), dir.path().string(),
                                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    const auto r = tessel::test::finish_process_within(pid, dir.path().string(), 60000);
    const std::string name = c.args.back();
    ASSERT_FALSE(r.timed_out) << name;
    EXPECT_TRUE(contains(r.out, c.result)) << name << "\n" << r.out << r.err;
    const size_t at = r.out.find("read_inputs calls=");
    ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
    const unsigned calls = static_cast<unsigned>(std::stoul(r.out.substr(at + 18)));
    EXPECT_GE(calls, c.min_calls) << name;
    EXPECT_LE(calls, c.max_calls) << name;
    EXPECT_TRUE(contains(r.err, c.err)) << name << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, "abort handler default")) << name << "\n" << r.out;
  }
}

// The module adopts the writer the request carries: its state files go through the caller's one,
// which then holds what the disk refused of them (the match's save in a folder that cannot be
// made), so the game host sees the module's writes as its own.
TEST_F(JpModuleTest, TheMatchWritesItsFilesThroughTheCallersWriter) {
  tessel::test::write_file(dir.file("blocked"), "");
  const struct {
    std::string save;
    const char* result;
    const char* unsaved;
  } cases[] = {
      {dir.file("blocked/jp.sav"), "result=-1\n", "caller writer unsaved=1\n"},
      {dir.file("jp.sav"), "result=0\n", "caller writer unsaved=0\n"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {kDriver,         kModule,    "combat",   "rom=" + kJpCart, "bios=" + kBios,
                                           "save=" + c.save, "training=1", "max_frames=200", "writer=1"};
    const pid_t pid = tessel::test::start_process(kDriver, args, dir.path().string(),
                                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    const auto r = tessel::test::finish_process_within(pid, dir.path().string(), 120000);
    ASSERT_FALSE(r.timed_out) << c.save;
    EXPECT_TRUE(contains(r.out, c.result)) << c.save << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.unsaved)) << c.save << "\n" << r.out << r.err;
  }
  EXPECT_EQ(tessel::test::slurp(dir.file("jp.sav")).substr(0, 4), std::string("\x01\0\0\0", 4)) << "one fight begun";
}

// A match handed the wrong cartridge does not start: the log names the game host's option and
// the cartridge, and the caller's result block carries the reason for the player.
TEST_F(JpModuleTest, AWrongCartridgeIsRefusedInTheHostsWords) {
  std::string wrong = tessel::test::slurp(kJpCart);
  wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 0x5A);
  tessel::test::write_file(dir.file("orvane.gba"), wrong);
  const std::string advice = " Give --jp-rom the path of your own Japanese cartridge dump.";
  struct Case {
    std::string rom;
    const char* result;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {dir.file("orvane.gba"), "result=-1\n",
       "message=Japanese cartridge " + dir.file("orvane.gba") + " does not match (another game or a bad dump)." +
           advice,
       "jp_combat: " + dir.file("orvane.gba") + " cannot be used.\nJapanese cartridge hash mismatch:\n"},
      {dir.file("gone.gba"), "result=-1\n", "message=Japanese cartridge " + dir.file("gone.gba") + " not found." + advice,
       "jp_combat: Japanese cartridge: " + dir.file("gone.gba") +
           " does not exist. Check the path given with --jp-rom.\n"},
      {kJpCart, "result=0\n", "message=", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kDriver, kModule, "combat", "rom=" + c.rom, "bios=" + kBios,
                                     "save=" + dir.file("jp.sav"), "result=1", "max_frames=30"};
    const pid_t pid = tessel::test::start_process(kDriver, args, dir.path().string(),
                                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    const auto r = tessel::test::finish_process_within(pid, dir.path().string(), 60000);
    ASSERT_FALSE(r.timed_out) << c.rom;
    EXPECT_TRUE(contains(r.out, c.result)) << c.rom << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.message + "\n")) << c.rom << "\n" << r.out;
    EXPECT_TRUE(contains(r.err, c.logged)) << c.rom << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Give --rom")) << r.err;
    EXPECT_FALSE(contains(r.err, "Local VS hash mismatch")) << r.err;
  }
}

TEST_F(JpModuleTest, OnlineMatchRefusesAnExistingPerMatchSave) {
  tessel::test::write_file(dir.file("jp.sav.online-77-1"), "left over");
  const auto r = run(combat_args({"online=1", "session=77", "side=1", "result=1"}));
  EXPECT_TRUE(contains(r.out, "result=-3")) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dir.file("jp.sav.online-77-1")));  // never reused, never removed
  EXPECT_EQ(tessel::test::slurp(dir.file("jp.sav.online-77-1")), "left over");
  // The lobby says which file is in the way.
  EXPECT_TRUE(contains(r.out, "message=The online match's save " + dir.file("jp.sav.online-77-1") +
                                  " is already there (left by an earlier match?). Move it away to play this match.\n"))
      << r.out;
  EXPECT_TRUE(contains(r.err, "jp_combat: the online match's save " + dir.file("jp.sav.online-77-1") +
                                  " is already there; it is left as it is\n"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "abort handler default")) << r.out;
}

// A headless match on the module's TCP server: the status before and after the start, scripted
// input reaching the cartridge, a savestate with the match state, and quit.
TEST_F(JpModuleTest, HeadlessMatchOverTcp) {
  tessel::test::DebugClient client;
  tessel::test::ProcessResult early;
  const pid_t pid = tessel::test::start_serving_child(kDriver, combat_args({"tcp={port}", "inputs=0x1"}),
                                                      dir.path().string(), {"XDG_STATE_HOME=" + dir.file("state-home")},
                                                      client, {}, &early)
                        .pid;
  ASSERT_GT(pid, 0) << early.out << early.err;

  const std::string booting = client.ask("{\"cmd\":\"quor_status\"}");
  EXPECT_TRUE(contains(booting, "{\"ok\":true,\"engine\":\"jp\",\"scripted_input\":false,\"training\":false,"
                                "\"started\":false,\"ended\":false")) << booting;
  EXPECT_TRUE(contains(booting, "\"raw\":[0,0]")) << booting;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":100}"), "\"ok\":true"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quor_status\"}"), "\"started\":false"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":30}"), "\"ok\":true"));
  const std::string fighting = client.ask("{\"cmd\":\"quor_status\"}");
  EXPECT_TRUE(contains(fighting, "\"started\":true,\"ended\":false,\"state\":4,")) << fighting;
  EXPECT_TRUE(contains(fighting, "\"fighters\":[1,8]")) << fighting;
  // The request's callback feeds player 1's A once the fight runs: one hit on the right fighter.
  EXPECT_TRUE(contains(fighting, "\"raw\":[1,0],\"battle_input\":[1,0],\"hp\":[60,50]")) << fighting;

  // Scripted input replaces the callback: Start for player 1, A for player 2.
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":8,\"p2\":\"0x1\"}"), "{\"ok\":true}");
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":2}"), "\"ok\":true"));
  const std::string scripted = client.ask("{\"cmd\":\"quor_status\"}");
  EXPECT_TRUE(contains(scripted, "\"scripted_input\":true")) << scripted;
  EXPECT_TRUE(contains(scripted, "\"raw\":[8,1],\"battle_input\":[8,1]")) << scripted;
  EXPECT_EQ(client.ask("{\"cmd\":\"quor_input\",\"p1\":\"0x3FF\",\"enabled\":0}"), "{\"ok\":true}");
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quor_status\"}"), "\"scripted_input\":false"));
  // Not a product command: the server's own answer.
  EXPECT_FALSE(contains(client.ask("{\"cmd\":\"quor_nothing\"}"), "\"engine\""));

  const std::string saved = client.ask("{\"cmd\":\"savestate_save\",\"path\":\"match.state\"}");
  EXPECT_TRUE(contains(saved, "\"ok\":true")) << saved;
  std::string state_file;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.path().filename() == "match.state") state_file = e.path().string();
  }
  ASSERT_FALSE(state_file.empty()) << saved;
  const std::string bytes = tessel::test::read_file(state_file);
  EXPECT_TRUE(contains(bytes, "MODS"));
  EXPECT_TRUE(contains(bytes, "quor.jp-match"));
  // The match's state loads again: its trial runs the cartridge without the module's hooks.
  const std::string loaded = client.ask("{\"cmd\":\"savestate_load\",\"path\":\"match.state\"}");
  EXPECT_TRUE(contains(loaded, "\"ok\":true")) << loaded;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":2}"), "\"ok\":true"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quor_status\"}"), "\"started\":true,\"ended\":false"));

  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  client.close();
  const auto r = tessel::test::finish_process(pid, dir.path().string());
  EXPECT_TRUE(contains(r.out, "jp_combat: native fighters 1 / 8, versus, no serial\n")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "result=0\n")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "caller g_cpu intact")) << r.out;
  EXPECT_TRUE(contains(r.out, "abort handler default")) << r.out;
}

// An online match between two processes, each with its own module and one end of a loopback
// socket pair already aimed at the other: warm-up, start-up proof, rollback session and the
// end-state agreement of a 300-frame qualification run.
TEST_F(JpModuleTest, OnlineQualificationBetweenTwoProcesses) {
  struct Case {
    const char* fighter_of_side1;
    const char* result;
    const char* message;
  };
  for (const Case& c : {Case{"1", "result=0", "message=Online match finished"},
                        Case{"2", "result=-1", "message=Opponent uses a different online battle configuration"}}) {
    // Each side's socket, bound here and handed to it open: no other program can take a port
    // in between.
    uint64_t sockets[2];
    uint16_t ports[2];
    for (int side = 0; side < 2; ++side) {
      const char* failed = "";
      sockets[side] = tessel::platform::udp_open(0, &failed);
      ASSERT_NE(sockets[side], tessel::platform::kUdpNoSocket) << failed;
      ports[side] = tessel::platform::udp_local_port(sockets[side]);
    }
    tessel::test::ProcessResult r[2];
    std::thread sides[2];
    for (int side = 0; side < 2; ++side) {
      sides[side] = std::thread([&, side] {
        std::vector<std::string> a = combat_args(
            {"online=1", "session=9001", "side=" + std::to_string(side), "qual=300",
             "fighter1=" + std::string(side == 1 ? c.fighter_of_side1 : "1"), "udp_fd=3",
             "peer_port=" + std::to_string(ports[1 - side]), "save=" + dir.file("jp" + std::to_string(side) + ".sav")});
        // Each side in its own folder: the output files are per folder.
        const std::string folder = dir.file("side" + std::to_string(side));
        fs::create_directories(folder);
        const pid_t pid =
            tessel::test::start_process(kDriver, a, folder, {}, {static_cast<int>(sockets[side])});
        r[side] = tessel::test::finish_process(pid, folder);
      });
    }
    for (std::thread& t : sides) t.join();
    for (uint64_t s : sockets) tessel::platform::udp_close(s);
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(contains(r[side].out, c.result)) << side << "\n" << r[side].out << r[side].err;
      EXPECT_TRUE(contains(r[side].out, c.message)) << side << "\n" << r[side].out;
    }
    if (std::string(c.result) == "result=0") {
      EXPECT_TRUE(contains(r[0].out, "online converged=1 frames=300")) << r[0].out;
      const auto crc = [](const std::string& out) { return out.substr(out.find("end_crc="), 17); };
      EXPECT_EQ(crc(r[0].out), crc(r[1].out)) << "both machines reached the same state";
      EXPECT_FALSE(fs::exists(dir.file("jp0.sav.online-9001-0"))) << "the per-match copy is removed";
    }
  }
}

}  // namespace
