// Runtime switches seen from a whole session in a child process: the hang
// watchdog (TESSEL_HANG_WATCHDOG, TESSEL_HANG_SECONDS) and the fingerprint
// dump at a debug break PC (TESSEL_BREAK_FP).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/debug_client.h"
#include "session/tcp_host.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

const std::string kFixtures = TESSEL_FIXTURE_DIR;
const std::string kTools = std::string(TESSEL_BINARY_DIR) + "/tools";

std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The generated host of a fixture cartridge, with the images and a save path.
std::vector<std::string> host_args(const std::string& cart, const std::string& folder) {
  const std::string bios = kFixtures + "/test_bios.bin";
  const std::string rom = kFixtures + "/" + cart + ".gba";
  return {kTools + "/tessel_run_" + cart, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom,
          "--rom-sha1", file_sha1(rom), "--save", folder + "/" + cart + ".sav"};
}

bool hosts_built() {
  return fs::exists(kTools + "/tessel_run_alu") && fs::exists(kTools + "/tessel_run_irq") &&
         fs::exists(kFixtures + "/test_bios.bin");
}

// alu ends in a branch to itself and never halts; irq halts in every frame
// (VBlankIntrWait). Each session runs until the watchdog has written its dump
// or, for those that must not fire, for 2.5 s, well past the one second.
TEST(RuntimeSwitches, HangWatchdogFiresOnABusySpinAfterItsSeconds) {
  if (!hosts_built()) GTEST_SKIP() << "generated fixture hosts not built";
  struct Case {
    const char* what;
    const char* cart;
    std::vector<std::string> env;
    bool fires;
  };
  const Case cases[] = {
      {"busy spin", "alu", {"TESSEL_HANG_WATCHDOG=1", "TESSEL_HANG_SECONDS=1"}, true},
      {"watchdog off", "alu", {"TESSEL_HANG_WATCHDOG=0", "TESSEL_HANG_SECONDS=1"}, false},
      {"halting guest", "irq", {"TESSEL_HANG_WATCHDOG=1", "TESSEL_HANG_SECONDS=1"}, false},
  };
  std::vector<std::unique_ptr<test::ScratchDir>> dirs;
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<test::ScratchDir>());
    std::vector<std::string> args = host_args(c.cart, dirs.back()->path().string());
    args.insert(args.end(), {"--no-window", "--frames", "100000000"});
    pids.push_back(test::start_process(args[0], args, dirs.back()->path().string(), c.env));
  }
  ::usleep(2500000);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string log = dirs[i]->file("hang_dump.log");
    for (int wait = 0; cases[i].fires && wait < 3000 && !fs::exists(log); ++wait) ::usleep(10000);
    ::kill(pids[i], SIGKILL);
    const test::ProcessResult r = test::finish_process(pids[i], dirs[i]->path().string());
    const bool fired = contains(r.err, "\n[hang-watchdog] guest has not HALTed for several seconds");
    EXPECT_EQ(fired, cases[i].fires) << cases[i].what << "\n" << r.err;
    EXPECT_EQ(fs::exists(log), cases[i].fires) << cases[i].what;
    if (!cases[i].fires) continue;
    // Where the guest spins, in the log and on stderr.
    std::smatch pc;
    const std::string text = test::read_file(log);
    ASSERT_TRUE(std::regex_search(text, pc, std::regex("\npc=(0x0800[0-9A-F]{4})\n"))) << text;
    EXPECT_TRUE(contains(r.err, "  pc=" + pc[1].str() + " cpsr=")) << r.err;
    EXPECT_TRUE(contains(r.err, "[hang-watchdog] wrote hang_trace.csv (")) << r.err;
    EXPECT_TRUE(fs::exists(dirs[i]->file("hang_trace.csv")));
  }
}

// The break PC is set over the debug server at the instruction the guest
// spins on; every step then stops there, and with TESSEL_BREAK_FP set each
// stop writes the instruction-fingerprint ring to that file.
TEST(RuntimeSwitches, BreakPcDumpsTheFingerprintRingWhenAPathIsSet) {
  if (!hosts_built()) GTEST_SKIP() << "generated fixture hosts not built";
  struct Case {
    const char* path;
    bool dumps;
  };
  for (const Case& c : {Case{"break.fp", true}, Case{"", false}}) {
    test::ScratchDir dir;
    test::TcpHost tcp;
    ASSERT_TRUE(tcp.start(kTools + "/tessel_run_alu", host_args("alu", dir.path().string()), dir.path().string(),
                          {"TESSEL_INSN_TRACE=1", std::string("TESSEL_BREAK_FP=") + c.path}))
        << tcp.early.err;
    ASSERT_TRUE(contains(tcp.client.ask("{\"cmd\":\"run_frames\",\"n\":5}"), "\"ok\":true"));
    // Steps run on the server's thread once the core has parked.
    ASSERT_TRUE(contains(tcp.client.ask("{\"cmd\":\"pause\"}"), "\"parked\":true"));
    const std::string regs = tcp.client.ask("{\"cmd\":\"registers\"}");
    const size_t at = regs.find("\"r15\":");
    ASSERT_NE(at, std::string::npos) << regs;
    const uint32_t spin = static_cast<uint32_t>(std::stoul(regs.substr(at + 6)));
    EXPECT_EQ(tcp.client.ask("{\"cmd\":\"set_break_pc\",\"value\":" + std::to_string(spin) + "}"), "{\"ok\":true}");
    for (int i = 0; i < 2; ++i) {
      const std::string step = tcp.client.ask("{\"cmd\":\"step_inst\"}");
      EXPECT_TRUE(contains(step, "{\"ok\":true,\"pc\":" + std::to_string(spin) + ",")) << step.substr(0, 80);
    }
    EXPECT_EQ(tcp.client.ask("{\"cmd\":\"set_break_pc\",\"value\":0}"), "{\"ok\":true}");
    EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
    const test::ProcessResult r = tcp.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    char pc_text[16];
    std::snprintf(pc_text, sizeof pc_text, "0x%08X", spin);
    std::smatch dumped;
    const bool line = std::regex_search(
        r.err, dumped,
        std::regex(std::string("runtime_break: pc=") + pc_text + " \xE2\x80\x94 instruction ring dumped to break\\.fp \\(([0-9]+) records\\)\n"));
    EXPECT_EQ(line, c.dumps) << r.err;
    EXPECT_EQ(fs::exists(dir.file("break.fp")), c.dumps);
    if (!c.dumps || !line) continue;
    EXPECT_GT(std::stoul(dumped[1].str()), 0u);
    EXPECT_GT(fs::file_size(dir.file("break.fp")), 0u);
  }
}

}  // namespace
}  // namespace tessel
