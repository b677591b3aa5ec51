// run_game in-process: the product hooks, clean teardown when a hook throws,
// back-to-back sessions, and guest programs run to their pass condition.
#include "session/run_game.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/rom_identification.h"
#include "process_runner.h"
#include "runtime/runtime.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = TESSEL_FIXTURE_DIR;
const std::string kTestRoms = TESSEL_TESTROMS_DIR;
const std::string kHost = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";

std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// What the frame hook saw last.
struct Observed {
  int calls = 0;
  FrameView view;
  uint32_t ewram_word = 0;
  uint32_t pc = 0;
  uint32_t r7 = 0;
  uint32_t r12 = 0;
};
Observed g_seen;

void observe(const FrameView& view, const gba::GbaPpu&) {
  ++g_seen.calls;
  g_seen.view = view;
  if (gba::GbaBus* bus = gba::current_bus()) {
    g_seen.ewram_word = static_cast<uint32_t>(bus->ewram[0]) | static_cast<uint32_t>(bus->ewram[1]) << 8 |
                        static_cast<uint32_t>(bus->ewram[2]) << 16 | static_cast<uint32_t>(bus->ewram[3]) << 24;
  }
  g_seen.pc = g_cpu.R[15];
  g_seen.r7 = g_cpu.R[7];
  g_seen.r12 = g_cpu.R[12];
}

void throwing_hook(const FrameView&, const gba::GbaPpu&) { throw std::runtime_error("hook failed"); }

class RunGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bios = kFixtures + "/test_bios.bin";
    if (!fs::exists(bios)) GTEST_SKIP() << "fixtures not built (arm-none-eabi toolchain missing?)";
    g_seen = Observed{};
    ::unsetenv("TESSEL_FORCE_INTERP");
  }
  void TearDown() override { ::unsetenv("TESSEL_FORCE_INTERP"); }

  int run(const std::string& rom, std::vector<std::string> extra, const RunOptions& options,
          const std::string& bios_path = "") {
    const std::string b = bios_path.empty() ? bios : bios_path;
    std::vector<std::string> args{dir.file("prog"), "--bios", b, "--bios-sha1", file_sha1(b),
                                  "--rom", rom,      "--rom-sha1", file_sha1(rom), "--no-window", "--quiet",
                                  "--save", dir.file("session.sav"), "--config", dir.file("none.toml")};
    args.insert(args.end(), extra.begin(), extra.end());
    test::Argv argv(args);
    return run_game(argv.argc(), argv.argv(), options);
  }

  test::ScratchDir dir;
  std::string bios;
};

TEST_F(RunGameTest, FrameHookRunsOnceWhenInstalled) {
  RunOptions options;
  options.frame_hook = observe;
  testing::internal::CaptureStdout();
  EXPECT_EQ(run(kFixtures + "/alu.gba", {"--steps", "0"}, options), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.view.width, 240u);
  EXPECT_EQ(g_seen.view.height, 160u);
  EXPECT_EQ(g_seen.view.io_size, 1024u);
  EXPECT_NE(g_seen.view.io, nullptr);
}

TEST_F(RunGameTest, ThrowingHookLeavesNothingAttachedAndTheNextSessionRuns) {
  RunOptions options;
  options.frame_hook = throwing_hook;
  testing::internal::CaptureStdout();
  EXPECT_THROW(run(kFixtures + "/alu.gba", {"--steps", "0"}, options), std::runtime_error);
  EXPECT_EQ(runtime_bus(), nullptr);
  EXPECT_EQ(g_runtime_ppu, nullptr);
  EXPECT_EQ(gba::current_bus(), nullptr);
  EXPECT_EQ(runtime_call_return_depth(), 0u);
  EXPECT_EQ(g_force_interp_all, 0);

  RunOptions plain;
  EXPECT_EQ(run(kFixtures + "/mem.gba", {"--steps", "0"}, plain), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(runtime_bus(), nullptr);
}

// Guest code needs the interpreter of the self-heal path; without it the
// runtime stops the process, so ask a child first.
bool interpreter_linked(const std::string& folder, const std::string& bios) {
  if (!fs::exists(kHost)) return false;
  const std::string rom = kFixtures + "/alu.gba";
  const test::ProcessResult r =
      test::run_process(kHost,
                        {kHost, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                         file_sha1(rom), "--no-window", "--frames", "1", "--quiet"},
                        folder, {"TESSEL_FORCE_INTERP=1"});
  return r.code == 0;
}

TEST_F(RunGameTest, FixtureCartridgesReachTheirPassWord) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  struct Case {
    const char* cart;
    const char* frames;
    bool hle;
  } cases[] = {{"alu", "10", false}, {"mem", "10", false}, {"irq", "30", false},
               {"irq", "30", true},  {"sram", "10", false}, {"demo", "10", false}};
  for (const Case& c : cases) {
    g_seen = Observed{};
    fs::remove(dir.file("session.sav"));
    RunOptions options;
    options.frame_hook = observe;
    std::vector<std::string> extra{"--frames", c.frames};
    if (c.hle) extra.push_back("--bios-hle");
    testing::internal::CaptureStdout();
    const int code = run(kFixtures + "/" + c.cart + ".gba", extra, options);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << c.cart;
    EXPECT_EQ(g_seen.ewram_word, 0x0000600Du) << c.cart << (c.hle ? " hle" : "");
  }
}

TEST_F(RunGameTest, PublicTestRomsPass) {
  if (!fs::exists(kTestRoms + "/gba-tests")) GTEST_SKIP() << "public test ROMs absent at " << kTestRoms;
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  const std::string open_bios = kTestRoms + "/open-bios/bios.bin";
  struct Case {
    const char* rom;
    uint32_t idle_pc;
    int reg;
    const char* frames;
  } cases[] = {{"arm/arm.gba", 0x08001EC4, 12, "10"},        {"thumb/thumb.gba", 0x08000AAC, 7, "10"},
               {"memory/memory.gba", 0x080004C8, 12, "10"},  {"nes/nes.gba", 0x06014248, 12, "10"},
               {"save/sram.gba", 0x08000470, 12, "120"},     {"save/none.gba", 0x080002A8, 12, "120"}};
  for (const Case& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool hle = pass == 0;
      if (!hle && !fs::exists(open_bios)) continue;
      g_seen = Observed{};
      fs::remove(dir.file("session.sav"));
      RunOptions options;
      options.frame_hook = observe;
      std::vector<std::string> extra{"--frames", c.frames};
      if (hle) extra.push_back("--bios-hle");
      testing::internal::CaptureStdout();
      const int code = run(kTestRoms + "/gba-tests/" + c.rom, extra, options, hle ? "" : open_bios);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(code, 0) << c.rom;
      EXPECT_EQ(g_seen.pc & ~1u, c.idle_pc) << c.rom << (hle ? " hle" : " open bios");
      EXPECT_EQ(c.reg == 7 ? g_seen.r7 : g_seen.r12, 0u) << c.rom << (hle ? " hle" : " open bios");
    }
  }
}

}  // namespace
}  // namespace tessel
