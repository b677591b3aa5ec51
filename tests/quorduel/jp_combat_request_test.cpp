// The combat request's checks, the session command line built from it and the per-match save
// path of an online match.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "platform/paths.h"
#include "quorduel/jp_combat.h"
#include "session/session_test_support.h"

namespace quor {
namespace {

// The braces zero the remaining fields, which means versus mode, no TCP port and no window.
// Fighters 1 and 25 are the two ends of the accepted numbers, so the base request also covers both
// limits.
JpCombatRequest valid_request() {
  JpCombatRequest r{};
  r.version = kJpCombatRequestVersion;
  r.rom_path = "jp rom.gba";
  r.bios_path = "bios.bin";
  r.save_path = "local-vs-jp.sav";
  r.fighter1 = 1;
  r.fighter2 = 25;
  return r;
}

// Every refusal says what was wrong in words that fit the caller's result block.
TEST(JpCombatRequest, Checks) {
  EXPECT_EQ(jp_request_problem(nullptr), "The combat module was given no match request.");
  const JpCombatRequest valid = valid_request();
  // An empty text means that the request may run.
  EXPECT_EQ(jp_request_problem(&valid), "");
  const std::string no_path = "The Japanese match was given no path for ";
  struct Case {
    void (*change)(JpCombatRequest&);
    std::string problem;  // empty: the request may run
  };
  // The fighter cases sit on the edges of the accepted set: 0 below it, 23 the last of the
  // unbroken range, 24 the gap and 26 above the end. The expected texts repeat the offending
  // number, so a message that names the wrong fighter fails too.
  const Case cases[] = {
      {[](JpCombatRequest& r) { r.version = 4; },
       "The combat module reads match requests of version 6, not 4. Install the game again so that both come from "
       "one build."},
      {[](JpCombatRequest& r) { r.version = 5; },
       "The combat module reads match requests of version 6, not 5. Install the game again so that both come from "
       "one build."},
      {[](JpCombatRequest& r) { r.rom_path = nullptr; }, no_path + "the Japanese cartridge."},
      {[](JpCombatRequest& r) { r.bios_path = nullptr; }, no_path + "the GBA BIOS."},
      {[](JpCombatRequest& r) { r.save_path = nullptr; }, no_path + "the Japanese save."},
      {[](JpCombatRequest& r) { r.rom_path = ""; }, no_path + "the Japanese cartridge."},
      {[](JpCombatRequest& r) { r.bios_path = ""; }, no_path + "the GBA BIOS."},
      {[](JpCombatRequest& r) { r.save_path = ""; }, no_path + "the Japanese save."},
      {[](JpCombatRequest& r) { r.fighter1 = 0; },
       "The Japanese match was asked for fighter 0, which is not one of 1 to 23 and 25."},
      {[](JpCombatRequest& r) { r.fighter2 = 24; },
       "The Japanese match was asked for fighter 24, which is not one of 1 to 23 and 25."},
      {[](JpCombatRequest& r) { r.fighter1 = 26; },
       "The Japanese match was asked for fighter 26, which is not one of 1 to 23 and 25."},
      {[](JpCombatRequest& r) { r.fighter1 = 23; }, ""},
      {[](JpCombatRequest& r) { r.training = 1; }, ""},
      {[](JpCombatRequest& r) { r.training = 2; },
       "The Japanese match was asked for mode 2, which is neither versus (0) nor training (1)."},
  };
  for (const Case& c : cases) {
    // Starts again from a valid request, so that a problem can come only from this case's change.
    JpCombatRequest r = valid_request();
    c.change(r);
    const std::string problem = jp_request_problem(&r);
    // The pointer difference prints the index of the case in the table, as the cases have no
    // names.
    EXPECT_EQ(problem, c.problem) << &c - cases;
    // Strictly less, because the message array also needs room for the terminating zero.
    EXPECT_LT(problem.size(), sizeof(JpCombatResult::message));
  }
}

// Changes one request step by step, so the order of the blocks matters: the port set for the
// headless run still holds when the window is added. A port alone gives --tcp, a port with a
// window gives --tcp-observe, and port 0 adds no port option.
TEST(JpCombatRequest, SessionCommandLine) {
  JpCombatRequest r = valid_request();
  // The program is the game host's own file, so the match reads the settings beside it.
  const std::string program = tessel::platform::executable_file(4096);
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(jp_session_program(), program);
  const std::vector<std::string> base = {program,      "--rom",  "jp rom.gba", "--bios", "bios.bin",
                                         "--bios-hle", "--save", "s.sav"};
  EXPECT_EQ(jp_combat_command_line(r, "s.sav"), base);
  r.tcp_port = 5000;
  std::vector<std::string> headless = base;
  headless.insert(headless.end(), {"--tcp", "5000"});
  EXPECT_EQ(jp_combat_command_line(r, "s.sav"), headless);
  int window = 0;
  // The address of a local int serves only as a pointer that is not null. Building the command
  // line may test it but must not use it as a window.
  r.window.window = reinterpret_cast<SDL_Window*>(&window);
  std::vector<std::string> windowed = base;
  windowed.insert(windowed.end(), {"--window", "--tcp-observe", "5000"});
  EXPECT_EQ(jp_combat_command_line(r, "s.sav"), windowed);
  r.tcp_port = 0;
  std::vector<std::string> window_only = base;
  window_only.push_back("--window");
  EXPECT_EQ(jp_combat_command_line(r, "s.sav"), window_only);
}

TEST(JpCombatRequest, PerMatchSavePaths) {
  JpCombatRequest r = valid_request();
  // This value is above 2147483647, so printing it as a signed 32-bit number would give -294967296
  // in the file name.
  r.handoff.session_value = 4000000000u;
  r.handoff.own_side = 1;
  EXPECT_EQ(online_save_path(r), "local-vs-jp.sav.online-4000000000-1");
  r.handoff.session_value = 7;
  // The side is part of the name, so the two sides of one match get different files even when both
  // requests name the same save.
  r.handoff.own_side = 0;
  EXPECT_EQ(online_save_path(r), "local-vs-jp.sav.online-7-0");
}

// The cartridge a match is handed is checked in the game host's words: its option and the
// cartridge's name, short enough for the result block, the full report for the log.
TEST(JpCombatRequest, CartridgeProblemsNameTheHostsOption) {
  tessel::test::ScratchDir dir;
  const std::string right = dir.file("orvane.gba");
  const std::string bytes(4096, 'Q');
  tessel::test::write_file(right, bytes);
  // The expected hash is taken from the made-up bytes, so the test needs no real cartridge.
  const std::string digest = gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // Has the same size as the right file, so only the hash tells them apart.
  tessel::test::write_file(dir.file("other.gba"), std::string(4096, 'R'));
  tessel::test::write_file(dir.file("empty.gba"), "");
  // A folder name of 150 characters is still legal, but makes the full path too long for the
  // result message.
  const std::string deep = dir.file(std::string(150, 'd'));
  std::filesystem::create_directories(deep);
  tessel::test::write_file(deep + "/other.gba", std::string(4096, 'R'));
  const std::string advice = " Give --jp-rom the path of your own Japanese cartridge dump.";
  struct Case {
    std::string path;
    std::string shown;  // empty: usable
    const char* logged;
  };
  const Case cases[] = {
      {right, "", ""},
      {dir.file("gone.gba"), "Japanese cartridge " + dir.file("gone.gba") + " not found." + advice,
       "Check the path given with --jp-rom."},
      {dir.file("other.gba"),
       "Japanese cartridge " + dir.file("other.gba") + " does not match (another game or a bad dump)." + advice,
       "Japanese cartridge hash mismatch:"},
      {dir.file("empty.gba"), "Japanese cartridge " + dir.file("empty.gba") + " cannot be read." + advice,
       "Give --jp-rom the path of your own Japanese cartridge dump."},
      // Too long with the whole path: the file's name alone, the advice kept.
      {deep + "/other.gba", "Japanese cartridge other.gba does not match (another game or a bad dump)." + advice,
       "Japanese cartridge hash mismatch:"},
  };
  for (const Case& c : cases) {
    std::string log;
    const std::string shown = jp_cartridge_problem(c.path, digest.c_str(), &log);
    EXPECT_EQ(shown, c.shown) << c.path;
    EXPECT_LT(shown.size(), sizeof(JpCombatResult::message)) << c.path;
    // Searching for an empty text always succeeds, so the usable cartridge places no demand on the
    // log here.
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.path << "\n" << log;
    // The option --jp-rom does not contain the text --rom, since jp stands between the dashes and
    // the word, so this finds only the session program's own option name.
    EXPECT_EQ(log.find("--rom"), std::string::npos) << log;
    EXPECT_EQ(log.find("Local VS"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quor
