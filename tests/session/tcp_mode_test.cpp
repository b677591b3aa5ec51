// A whole TCP-driven session of the test host, driven from a client over
// 127.0.0.1: pause, steps, memory, savestates in the state folder, quit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "damaged_states.h"
#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/debug_client.h"
#include "session/tcp_host.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

// Runs the host program as a child process that answers JSON commands on loopback, and checks its
// replies, the files it leaves and its exit code. The fixture class starts one SRAM session per
// test with its own save and state folder; the free-standing tests build their command lines
// themselves because they vary folders, options or program. A served session goes start, commands,
// quit, finish, and a failed start leaves its output in early. folder_listing and counter turn a
// folder or a reply into values that can be compared. One test checks the client's socket code
// without a host.
const std::string kHost = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";
const std::string kFixtures = TESSEL_FIXTURE_DIR;

// The tests pass the digest of the very file they name, so rebuilt fixtures need no constant
// changed here.
std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Starts the host with --tcp on a port of its own and connects to it.
class TcpModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bios = kFixtures + "/test_bios.bin";
    if (!fs::exists(kHost)) GTEST_SKIP() << "tessel_run not built at " << kHost;
    if (!fs::exists(bios)) GTEST_SKIP() << "fixtures not built";
    // The link is also argv[0], so the remembered-path files the host keeps beside argv[0] land in
    // the scratch folder and not in the build tree.
    host = dir.file("tessel_run");
    fs::create_symlink(kHost, host);
    save = dir.file("game.sav");
    states = dir.file("states");
    const std::string rom = kFixtures + "/sram.gba";
    // A failed start is only noted, not asserted: the test bodies read last.err first, to tell a
    // host without the forced interpreter, which is a skip, from a real failure.
    connected = served.start(host,
                             {host, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                              file_sha1(rom), "--save", save, "--state-dir", states},
                             dir.path().string(), {"TESSEL_FORCE_INTERP=1"});
  }
  test::ProcessResult finish() { return served.finish(); }

  // Declared before served and so destroyed after it: the folder is the child's working folder and
  // must outlive the session object.
  test::ScratchDir dir;
  std::string host, save, states;
  test::TcpHost served;
  bool connected = false;
  // This and last refer into served, so they must be declared after it and are valid only while it
  // lives. last is the output of a start that failed, not the result of finish().
  test::DebugClient& client = served.client;
  const test::ProcessResult& last = served.early;
};

// One long session whose steps build on each other: the memory written after the pause is what the
// savestate must bring back, and the battery save is looked at only after quit has ended the
// program.
TEST_F(TcpModeTest, WholeFixtureRunFromAClient) {
  if (!connected && contains(last.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked";
  ASSERT_TRUE(connected) << last.err;

  // A bare word with a trailing carriage return gets the same answer as the JSON form, so a plain
  // line-based terminal client works too.
  EXPECT_EQ(client.ask("ping\r"), "{\"ok\":true,\"who\":\"tessel_native\"}");
  EXPECT_EQ(client.ask("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
  const std::string idle = client.ask("{\"cmd\":\"run_status\"}");
  // A driven session starts parked, which is why the commands below need no pause first.
  EXPECT_TRUE(contains(idle, "\"run\":\"paused\",\"parked\":true")) << idle;

  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":20}"), "\"ok\":true"));
  // The cartridge has checked its SRAM and reported.
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"read_ewram\",\"addr\":0,\"len\":4}"), "\"data\":\"0d600000\""));

  // step_inst refuses a running core; pause parks it.
  client.ask("{\"cmd\":\"continue\"}");
  const std::string refused = client.ask("{\"cmd\":\"step_inst\"}");
  // Whether the core is already running when step_inst arrives is not fixed, so either answer
  // passes here. The firm check comes after pause has reported the core parked.
  EXPECT_TRUE(contains(refused, "core not parked (running/wedged)") || contains(refused, "\"ok\":true")) << refused;
  const std::string paused = client.ask("{\"cmd\":\"pause\"}");
  EXPECT_TRUE(contains(paused, "\"parked\":true")) << paused;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"step_inst\"}"), "\"ok\":true"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"step\"}"), "\"ok\":true"));
  const std::string regs = client.ask("{\"cmd\":\"registers\"}");
  EXPECT_TRUE(contains(regs, "\"ok\":true")) << regs;

  // Save, change memory, load: the change is undone.
  EXPECT_EQ(client.ask("{\"cmd\":\"write_mem\",\"addr\":33554688,\"hex\":\"11223344\"}"),
            "{\"ok\":true,\"addr\":33554688,\"len\":4}");
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"one.state\"}"), "{\"ok\":true,\"saved\":\"one.state\"}");
  EXPECT_TRUE(fs::exists(fs::path(states) / "one.state"));
  // Taken with no frame run since the save, so it describes the same memories as the file.
  const std::string hash_saved = client.ask("{\"cmd\":\"state_hash\"}");
  // Text that is not hexadecimal is answered like an argument that was left out.
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"write_mem\",\"addr\":33554688,\"hex\":\"zz\"}"), "missing addr/hex"));
  // Different bytes and then three frames: the load has to undo both a direct write and ordinary
  // running.
  client.ask("{\"cmd\":\"write_mem\",\"addr\":33554688,\"hex\":\"55667788\"}");
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":3}"), "\"ok\":true"));
  const std::string loaded = client.ask("{\"cmd\":\"savestate_load\",\"path\":\"one.state\"}");
  EXPECT_TRUE(contains(loaded, "{\"ok\":true,\"pc\":")) << loaded;
  // write_mem takes a bus address and read_ewram an offset: 33554688 is 0x02000100, and EWRAM
  // starts at 0x02000000, so offset 256 names the same four bytes.
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"read_ewram\",\"addr\":256,\"len\":4}"), "\"data\":\"11223344\""));
  // The memories are back (the cycle counter restarts at 0 after a load).
  auto memories = [](const std::string& hash) {
    // Keeps the reply from "iwram" up to the overall hash, which is cut off. A reply without
    // "iwram" comes back whole, so a failed comparison prints what the host really said.
    const size_t from = hash.find("\"iwram\"");
    return from == std::string::npos ? hash : hash.substr(from, hash.find(",\"hash\"") - from);
  };
  EXPECT_EQ(memories(client.ask("{\"cmd\":\"state_hash\"}")), memories(hash_saved));

  // Client paths stay inside the state folder.
  for (const char* path : {"../escape.state", "/tmp/abs.state", ""}) {
    const std::string r = client.ask(std::string("{\"cmd\":\"savestate_save\",\"path\":\"") + path + "\"}");
    EXPECT_TRUE(contains(r, "\"ok\":false")) << path << " " << r;
  }
  // The state folder is dir/states, so a path with ".." that was followed would have put its file
  // here.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.state"));

  const std::string shot = client.ask("{\"cmd\":\"screenshot\"}");
  const size_t data = shot.find("\"data\":\"");
  ASSERT_NE(data, std::string::npos) << shot.substr(0, 200);
  // data + 8 steps over the eight characters of the key, colon and opening quote, so the
  // difference counts just the text between the quotes. 230400 is six characters for each of 240 x
  // 160 pixels.
  EXPECT_EQ(shot.find('"', data + 8) - (data + 8), 230400u);

  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
  // An ASSERT, because fs::file_size throws when the file does not exist.
  ASSERT_TRUE(fs::exists(save));
  EXPECT_EQ(fs::file_size(save), 32768u);
}

// A client's savestate_load of a damaged file answers the refusal, and the session goes on
// from the state it had: the same state hash, then frames run and a good state loads, also
// with a break PC set where it starts.
TEST_F(TcpModeTest, DamagedStatesAreRefusedAndTheSessionGoesOn) {
  if (!connected && contains(last.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked";
  ASSERT_TRUE(connected) << last.err;
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":20}"), "\"ok\":true"));
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"good.state\"}"),
            "{\"ok\":true,\"saved\":\"good.state\"}");
  // Kept for its pc, which is where good.state starts; it is read out of this reply after the
  // damaged files have been tried.
  const std::string good_status = client.ask("{\"cmd\":\"run_status\"}");
  const std::string good = test::slurp((fs::path(states) / "good.state").string());
  const std::vector<test::DamagedState> damaged =
      test::damaged_states(good, fs::file_size(kFixtures + "/sram.gba"), false);
  // Without this an empty list would let the loop below pass having tested nothing.
  ASSERT_FALSE(damaged.empty());
  // One reference for the whole loop: a refused load that changed anything would show at its own
  // entry and not be hidden by a newer hash.
  const std::string hash = client.ask("{\"cmd\":\"state_hash\"}");
  for (const test::DamagedState& st : damaged) {
    SCOPED_TRACE(st.name);
    // Written straight into the state folder, past the server's own save command, under one name
    // that each round replaces.
    test::write_file((fs::path(states) / "bad.state").string(), st.bytes);
    const std::string reply = client.ask("{\"cmd\":\"savestate_load\",\"path\":\"bad.state\"}");
    EXPECT_TRUE(contains(reply, "\"ok\":false")) << reply;
    EXPECT_TRUE(contains(reply, st.refusal)) << reply;
    // The whole reply must match, unlike after an accepted load in the test above, where just the
    // memories are compared because the cycle counter restarts.
    EXPECT_EQ(client.ask("{\"cmd\":\"state_hash\"}"), hash) << "the session is where it was";
  }
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":3}"), "\"ok\":true"));
  // A break PC is the debugged session's: the good state's trial runs past it, starting there.
  const size_t at = good_status.find("\"pc\":\"0x");
  ASSERT_NE(at, std::string::npos) << good_status;
  // The eight characters stepped over are the key, colon, quote and 0x; strtoul then stops at the
  // closing quote. set_break_pc gets the value as a plain decimal number.
  const unsigned long pc = std::strtoul(good_status.c_str() + at + 8, nullptr, 16);
  EXPECT_EQ(client.ask("{\"cmd\":\"set_break_pc\",\"value\":" + std::to_string(pc) + "}"), "{\"ok\":true}");
  const std::string loaded = client.ask("{\"cmd\":\"savestate_load\",\"path\":\"good.state\"}");
  EXPECT_TRUE(contains(loaded, "{\"ok\":true,\"pc\":")) << loaded;
  EXPECT_EQ(client.ask("{\"cmd\":\"set_break_pc\",\"value\":0}"), "{\"ok\":true}");
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  const test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
}

// A client that goes away or speaks the wrong protocol may cost its own connection but not the
// session. Each client is closed before the next one connects, and the last one has to find the
// same process still serving to make it quit.
TEST_F(TcpModeTest, ClientLeavingMidReplyDoesNotStopTheSession) {
  if (!connected && contains(last.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked";
  ASSERT_TRUE(connected) << last.err;
  // A large reply, then the client leaves without reading it.
  ASSERT_TRUE(client.send_raw("{\"cmd\":\"screenshot\"}\n{\"cmd\":\"read_vram\",\"addr\":0,\"len\":98304}\n"));
  // The replies now have nowhere to go. On POSIX systems writing to such a socket raises SIGPIPE,
  // whose default action ends the process, so the host has to prevent that and treat the failure
  // as a lost client.
  client.close();
  test::DebugClient again;
  ASSERT_TRUE(served.connect(again));
  EXPECT_EQ(again.ask("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
  again.close();
  // An HTTP request line closes the connection unanswered.
  test::DebugClient web;
  ASSERT_TRUE(served.connect(web));
  // The quit after the blank line is bait: a server that skipped the HTTP lines and read on would
  // obey it, and the next connect would fail.
  EXPECT_EQ(web.ask("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{\"cmd\":\"quit\"}"), "");
  web.close();
  test::DebugClient last_client;
  ASSERT_TRUE(served.connect(last_client));
  EXPECT_TRUE(contains(last_client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  last_client.close();
  const test::ProcessResult r = finish();
  EXPECT_EQ(r.code, 0) << r.err;
}

// The test host's command line for the SRAM fixture with its battery save at
// save, then extra; empty when the host or the fixtures are not built.
std::vector<std::string> sram_fixture_args(const std::string& save, const std::vector<std::string>& extra) {
  const std::string bios = kFixtures + "/test_bios.bin";
  const std::string rom = kFixtures + "/sram.gba";
  // Checked before file_sha1 reads the images; callers turn the empty list into a skip.
  if (!fs::exists(kHost) || !fs::exists(rom) || !fs::exists(bios)) return {};
  // args[0] is the built program itself and not a link, so the files the host keeps beside argv[0]
  // stay out of the folders these tests list.
  std::vector<std::string> args = {kHost, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom,
                                   "--rom-sha1", file_sha1(rom), "--save", save};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Every entry under folder (the host's own output files aside): its kind and
// its bytes or its link target.
std::map<std::string, std::string> folder_listing(const fs::path& folder) {
  // Keyed by relative path in a sorted map, so two listings compare equal whatever order the
  // directory is read in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == ".stdout" || name == ".stderr") continue;
    // Links are tested first because is_directory follows them; recording the target as text also
    // works for a link that points at nothing.
    if (entry.is_symlink()) {
      out[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "folder";
    } else {
      out[name] = "file " + test::slurp(entry.path().string());
    }
  }
  return out;
}

// The state folder is the working folder, which holds the products, their
// settings and the live battery save: no file command may replace any of them,
// nor a folder or a link, and the folder is left exactly as it was.
TEST(TcpModeStateFolder, WritingCommandsReplaceOnlyFilesOfTheirOwnKind) {
  test::ScratchDir dir;
  const fs::path work = dir.path() / "work";
  const std::vector<std::string> args =
      sram_fixture_args((work / "game-us.sav").string(), {"--state-dir", work.string()});
  if (args.empty()) GTEST_SKIP() << "tessel_run or fixtures not built";
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // swallow it.
  const std::string elf = "\x7f" "ELF\x02\x01\x01";
  test::write_file((work / "quorhost").string(), elf + "host");
  test::write_file((work / "libquorduel.so").string(), elf + "module");
  test::write_file((work / "controls.ini").string(), "[player1]\nA=x\n");
  // Exactly the SRAM size, since the host refuses to start with a larger save file.
  test::write_file((work / "game-us.sav").string(), std::string(32768, '\x5a'));
  test::write_file((work / "replays/segment1.replay").string(), "kept");
  // Stands in the way of the name "notes" below: the expected refusal names notes.tmp, so a save
  // has to look at the temporary name as well as the final one.
  test::write_file((work / "notes.tmp").string(), "a user's own file");
  // Begins with the four bytes that mark a savestate, so a kind check that followed link.state
  // would accept it; the refusal has to come from its being a link.
  test::write_file((dir.path() / "elsewhere/victim").string(), "GBAS of someone else");
  fs::create_symlink(dir.path() / "elsewhere/victim", work / "link.state");
  // fs::exists is false for this link, so a writer that asked just that would go on and create the
  // target outside the state folder.
  fs::create_symlink(dir.path() / "elsewhere/nothing", work / "dangling.state");

  test::TcpHost tcp;
  ASSERT_TRUE(tcp.start(kHost, args, work.string(), {"TESSEL_FORCE_INTERP=1", "TESSEL_INSN_TRACE=1"}))
      << tcp.early.err;
  // Taken after the start, so whatever the host creates on its way up is in both listings. It
  // covers the parent folder, so a change under elsewhere shows too.
  const auto before = folder_listing(dir.path());
  const struct {
    const char* name;
    const char* why;  // for savestate_save; fp_save names its own kind
  } refused[] = {
      {"quorhost", "quorhost is not a savestate file"},
      {"libquorduel.so", "libquorduel.so is not a savestate file"},
      {"controls.ini", "controls.ini is not a savestate file"},
      {"game-us.sav", "game-us.sav is not a savestate file"},
      {"replays", "replays is a folder"},
      {"link.state", "link.state is a symbolic link"},
      {"dangling.state", "dangling.state is a symbolic link"},
      {"notes", "notes.tmp is not a savestate file"},
      {"replays/segment1.replay", "must be a plain file name"},
      {"../elsewhere/victim", "must be a plain file name"},
      {"/tmp/x.state", "must be a plain file name"},
  };
  for (const char* command : {"savestate_save", "fp_save"}) {
    for (const auto& c : refused) {
      const std::string reply =
          tcp.client.ask(std::string("{\"cmd\":\"") + command + "\",\"path\":\"" + c.name + "\"}");
      std::string why = c.why;
      if (std::string(command) == "fp_save") {
        // 16 is the length of "a savestate file": "quorhost is not a savestate file" becomes
        // "quorhost is not an instruction fingerprint file". The folder, link and path messages
        // lack that phrase and must be the same for both commands.
        const size_t at = why.find("a savestate file");
        if (at != std::string::npos) why.replace(at, 16, "an instruction fingerprint file");
      }
      EXPECT_TRUE(contains(reply, "{\"ok\":false,\"error\":")) << command << " " << c.name << ": " << reply;
      EXPECT_TRUE(contains(reply, why)) << command << " " << c.name << ": " << reply;
    }
  }
  // One comparison after all 22 refusals shows a replaced, removed or newly made entry, leftover
  // temporary files included.
  EXPECT_EQ(folder_listing(dir.path()), before);

  // A savestate replaces a savestate, and only the right command replaces it.
  EXPECT_EQ(tcp.client.ask("{\"cmd\":\"savestate_save\",\"path\":\"one.state\"}"),
            "{\"ok\":true,\"saved\":\"one.state\"}");
  EXPECT_EQ(tcp.client.ask("{\"cmd\":\"savestate_save\",\"path\":\"one.state\"}"),
            "{\"ok\":true,\"saved\":\"one.state\"}");
  EXPECT_EQ(test::slurp((work / "one.state").string()).substr(0, 4), "GBAS");
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"fp_save\",\"path\":\"one.state\"}"),
                       "one.state is not an instruction fingerprint file"));
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"savestate_load\",\"path\":\"link.state\"}"),
                       "link.state is a symbolic link"));
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"savestate_load\",\"path\":\"one.state\"}"), "\"ok\":true"));
  // The same for an instruction fingerprint file.
  ASSERT_TRUE(contains(tcp.client.ask("{\"cmd\":\"run_frames\",\"n\":1}"), "\"ok\":true"));
  // The first round creates ring.gfp and the second has to replace a file of its own kind.
  for (int i = 0; i < 2; ++i) {
    const std::string dumped = tcp.client.ask("{\"cmd\":\"fp_save\",\"path\":\"ring.gfp\"}");
    EXPECT_TRUE(contains(dumped, "{\"ok\":true,\"count\":") && !contains(dumped, "\"count\":0}")) << dumped;
  }
  EXPECT_EQ(test::slurp((work / "ring.gfp").string()).substr(0, 4), "GFP1");
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"savestate_save\",\"path\":\"ring.gfp\"}"),
                       "ring.gfp is not a savestate file"));
  auto after = folder_listing(dir.path());
  // erase returning 1 proves the file was there; with the two expected files taken out, anything
  // else left behind breaks the comparison.
  EXPECT_EQ(after.erase("work/ring.gfp"), 1u);
  EXPECT_EQ(after.erase("work/one.state"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  EXPECT_EQ(tcp.finish().code, 0);
}

// Without --state-dir the files go to the per-user folder, never the working folder.
TEST(TcpModeStateFolder, WithoutAStateDirClientFilesGoToThePerUserFolder) {
  test::ScratchDir dir;
  const std::vector<std::string> args = sram_fixture_args(dir.file("game.sav"), {});
  if (args.empty()) GTEST_SKIP() << "tessel_run or fixtures not built";
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  test::TcpHost tcp;
  // XDG_STATE_HOME points into the scratch folder, so the real per-user folder is not touched; the
  // host adds tessel/debug-states below it.
  ASSERT_TRUE(tcp.start(kHost, args, work.string(),
                        {"TESSEL_FORCE_INTERP=1", "XDG_STATE_HOME=" + dir.file("state-home")}))
      << tcp.early.err;
  EXPECT_EQ(tcp.client.ask("{\"cmd\":\"savestate_save\",\"path\":\"s.state\"}"),
            "{\"ok\":true,\"saved\":\"s.state\"}");
  const fs::path folder = dir.path() / "state-home/tessel/debug-states";
  EXPECT_TRUE(fs::exists(folder / "s.state"));
  // The folder the host made must be open to its owner alone, mode 0700. The mask drops bits
  // outside the nine permission bits.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(work / "s.state"));
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  EXPECT_EQ(tcp.finish().code, 0);
}

// --load-state is the starting state of a TCP-driven session too.
TEST(TcpModeLoadState, TheNamedStateIsWhereTheSessionStarts) {
  test::ScratchDir dir;
  const std::vector<std::string> args =
      sram_fixture_args(dir.file("game.sav"), {"--state-dir", dir.file("states")});
  if (args.empty()) GTEST_SKIP() << "tessel_run or fixtures not built";
  std::string registers;
  {
    test::TcpHost first;
    ASSERT_TRUE(first.start(kHost, args, dir.path().string(), {"TESSEL_FORCE_INTERP=1"})) << first.early.err;
    ASSERT_TRUE(contains(first.client.ask("{\"cmd\":\"run_frames\",\"n\":10}"), "\"ok\":true"));
    ASSERT_TRUE(contains(first.client.ask("{\"cmd\":\"write_mem\",\"addr\":33554688,\"hex\":\"11223344\"}"),
                         "\"ok\":true"));
    // Read after the last frame and before the save, so it is the register set the second session
    // has to start with.
    registers = first.client.ask("{\"cmd\":\"registers\"}");
    ASSERT_EQ(first.client.ask("{\"cmd\":\"savestate_save\",\"path\":\"start.state\"}"),
              "{\"ok\":true,\"saved\":\"start.state\"}");
    first.client.ask("{\"cmd\":\"quit\"}");
    EXPECT_EQ(first.finish().code, 0);
  }
  const std::string state = dir.file("states/start.state");
  std::vector<std::string> load = args;
  // The path must stay the last element, as load.back() replaces it below. start takes its
  // arguments by value, so the --tcp it appends does not end up in this vector.
  load.insert(load.end(), {"--load-state", state});
  test::TcpHost second;
  ASSERT_TRUE(second.start(kHost, load, dir.path().string(), {"TESSEL_FORCE_INTERP=1"})) << second.early.err;
  // Asked before the second session has run anything, so the complete reply has to be identical.
  EXPECT_EQ(second.client.ask("{\"cmd\":\"registers\"}"), registers);
  EXPECT_TRUE(contains(second.client.ask("{\"cmd\":\"read_ewram\",\"addr\":256,\"len\":4}"), "\"data\":\"11223344\""));
  second.client.ask("{\"cmd\":\"quit\"}");
  const test::ProcessResult r = second.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "savestate_loaded path=\"" + state + "\" pc=0x")) << r.out;

  // A state that cannot be loaded ends the start with its message.
  load.back() = dir.file("states/missing.state");
  test::TcpHost failing;
  EXPECT_FALSE(failing.start(kHost, load, dir.path().string(), {"TESSEL_FORCE_INTERP=1"}));
  EXPECT_EQ(failing.early.code, 1);
  EXPECT_TRUE(contains(failing.early.err, "--load-state \"" + dir.file("states/missing.state") + "\" failed: "))
      << failing.early.err;
}

// Reads the number after the quoted key; the 3 is its two quotes and the colon, and the opening
// quote keeps a longer key with the same ending from matching. A key that is absent gives all
// ones, which no equality check here expects.
uint64_t counter(const std::string& reply, const std::string& key) {
  const size_t at = reply.find("\"" + key + "\":");
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(reply.substr(at + key.size() + 3));
}

// The client takes a socket connected to itself for no server: bound to the port it then
// connects to, a socket reaches itself as a connect in the ephemeral range can by chance, while
// a connection to a listener is a real one.
TEST(TcpModeClient, ASocketConnectedToItselfIsNoServer) {
  const auto loopback = [](uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  };
  const int self = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr, which is
  // used as the target.
  sockaddr_in addr = loopback(0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(self, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  // Succeeds with no listener: TCP allows a simultaneous open, and here both ends are the same
  // socket.
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(test::connected_to_itself(self));
  ::close(self);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = loopback(0);
  // getsockname overwrote size with the length it returned, so it is set again before the next
  // call.
  size = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  test::DebugClient client;
  // Nobody calls accept: the kernel completes the handshake for a listening socket, which is
  // enough for connect to succeed.
  EXPECT_TRUE(client.connect_to(ntohs(addr.sin_port), 1));
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(test::connected_to_itself(other));
  ::close(other);
  ::close(listener);
}

// The interrupt fixture waits for every frame with VBlankIntrWait, its vblank
// interrupt enabled: one SWI and one vblank request a frame.
TEST(TcpModeCounters, CountSwisAndVblankInterruptsWhereTheyHappen) {
  const std::string host = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_irq";
  const std::string bios = kFixtures + "/test_bios.bin";
  const std::string rom = kFixtures + "/irq.gba";
  if (!fs::exists(host) || !fs::exists(rom)) GTEST_SKIP() << "tessel_run_irq not built";
  test::ScratchDir dir;
  test::TcpHost tcp;
  ASSERT_TRUE(tcp.start(host,
                        {host, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                         file_sha1(rom), "--save", dir.file("irq.sav")},
                        dir.path().string(), {}))
      << tcp.early.err;
  // No frame has been run yet, so both counters must still be zero.
  const std::string before = tcp.client.ask("{\"cmd\":\"counters\"}");
  EXPECT_EQ(counter(before, "swi_entries"), 0u) << before;
  EXPECT_EQ(counter(before, "vblank_irqs_raised"), 0u) << before;
  ASSERT_TRUE(contains(tcp.client.ask("{\"cmd\":\"run_frames\",\"n\":30}"), "\"ok\":true"));
  const std::string first = tcp.client.ask("{\"cmd\":\"counters\"}");
  EXPECT_EQ(counter(first, "vblank_irqs_raised"), 30u) << first;
  // A lower bound, because the first thirty frames can hold start-up SWIs besides the frame waits.
  // The second thirty are the steady loop, so there the difference must be exactly 30.
  EXPECT_GE(counter(first, "swi_entries"), 30u) << first;
  ASSERT_TRUE(contains(tcp.client.ask("{\"cmd\":\"run_frames\",\"n\":30}"), "\"ok\":true"));
  const std::string second = tcp.client.ask("{\"cmd\":\"counters\"}");
  EXPECT_EQ(counter(second, "vblank_irqs_raised") - counter(first, "vblank_irqs_raised"), 30u) << second;
  EXPECT_EQ(counter(second, "swi_entries") - counter(first, "swi_entries"), 30u) << second;
  // Each vblank request has to lead to an interrupt entry; other entries may add to the count,
  // hence no equality.
  EXPECT_GE(counter(second, "irq_entries"), counter(second, "vblank_irqs_raised")) << second;
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  EXPECT_EQ(tcp.finish().code, 0);
}

}  // namespace
}  // namespace tessel
