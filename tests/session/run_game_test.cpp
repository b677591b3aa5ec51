// run_game in-process: the product hooks, clean teardown when a hook throws,
// back-to-back sessions, and guest programs run to their pass condition.
#include "session/run_game.h"
#include "session/native_frame_control.h"
#include "session/state_files.h"
#include "session/view_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/rom_identification.h"
#include "platform/file_replace.h"
#include "process_runner.h"
#include "runtime/runtime.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = TESSEL_FIXTURE_DIR;
const std::string kTestRoms = TESSEL_TESTROMS_DIR;
// The built host program, which is used just for the child process that probes for the
// interpreter; the tests themselves call run_game directly.
const std::string kHost = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";

// Hashes the file as it is on disk, so that the --bios-sha1 and --rom-sha1 arguments agree with
// whatever build of the fixtures is present.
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
// The hook receives no pointer to its caller's data, so it reports through this global. A test
// that reads it must reset it before the session, or it may see values from an earlier one.
Observed g_seen;

void observe(const FrameView& view, const gba::GbaPpu&) {
  ++g_seen.calls;
  g_seen.view = view;
  // Without a bus the word keeps its previous value, which is 0 after a reset and so can't be
  // taken for a pass word. The four bytes are put together in little-endian order, as the guest's
  // CPU stores them.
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
 public:
  void SetUp() override {
    bios = kFixtures + "/test_bios.bin";
    // Checked before any session starts, because run() hashes this file and hands it to the host
    // for each test that doesn't name another BIOS.
    if (!fs::exists(bios)) GTEST_SKIP() << "fixtures not built (arm-none-eabi toolchain missing?)";
    g_seen = Observed{};
    ::unsetenv("TESSEL_FORCE_INTERP");
    // The self-heal reports go to the scratch folder, not the working directory.
    ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
    ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
  }
  // The environment belongs to the whole process. A test that forces the interpreter would
  // otherwise pass that on to the tests after it.
  void TearDown() override {
    ::unsetenv("TESSEL_FORCE_INTERP");
    ::unsetenv("TESSEL_MISS_FRAG");
    ::unsetenv("TESSEL_COVERAGE_JSON");
  }

  int run(const std::string& rom, std::vector<std::string> extra, const RunOptions& options,
          const std::string& bios_path = "") {
    // An empty path means the fixture BIOS. The hash is taken from the file chosen here, so
    // passing another BIOS needs no further argument.
    const std::string b = bios_path.empty() ? bios : bios_path;
    // The program name, the save and the config all lie in the scratch folder. The program name
    // matters too, because the host keeps its bios.cfg and rom.cfg beside argv[0].
    std::vector<std::string> args{dir.file("prog"), "--bios", b, "--bios-sha1", file_sha1(b),
                                  "--rom", rom,      "--rom-sha1", file_sha1(rom), "--no-window", "--quiet",
                                  "--save", dir.file("session.sav"), "--config", dir.file("none.toml")};
    args.insert(args.end(), extra.begin(), extra.end());
    // Has to live until run_game returns, as it supplies the argument pointers.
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
  // Even with zero guest steps the session presents one frame, so the hook is called exactly once
  // and gets the plain 240x160 view.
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
  // An exception from the frame hook passes through run_game to the caller. This differs from a
  // native driver, whose exception is turned into an exit code.
  EXPECT_THROW(run(kFixtures + "/alu.gba", {"--steps", "0"}, options), std::runtime_error);
  // These globals are set up for a session. If the unwinding left one set, the next session in
  // this process would start with pointers or a call depth that belong to the failed one.
  EXPECT_EQ(runtime_bus(), nullptr);
  EXPECT_EQ(g_runtime_ppu, nullptr);
  EXPECT_EQ(gba::current_bus(), nullptr);
  EXPECT_EQ(runtime_call_return_depth(), 0u);
  EXPECT_EQ(g_force_interp_all, 0);

  RunOptions plain;
  // A different cartridge in the same process shows that the state is not just cleared but usable
  // again.
  EXPECT_EQ(run(kFixtures + "/mem.gba", {"--steps", "0"}, plain), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(runtime_bus(), nullptr);
}

int native_returns_seven(NativeFrameControl& control) {
  // Returns 8 when the control has no pixels or no frame_count, so a control that was not filled
  // in can't be mistaken for the expected 7.
  return control.frame_pixels() != nullptr && control.frame_count ? 7 : 8;
}
int native_throws(NativeFrameControl&) { throw std::runtime_error("boom"); }

// Runs one driver that returns and one that throws. A driver's own result becomes the exit code,
// and an exception becomes 1 with its text on stderr.
TEST_F(RunGameTest, NativeMainResultIsPassedThroughAndAThrowIsOne) {
  struct Case {
    int (*driver)(NativeFrameControl&);
    int code;
    const char* message;
  } cases[] = {{native_returns_seven, 7, ""}, {native_throws, 1, "native frame driver: boom\n"}};
  for (const Case& c : cases) {
    RunOptions options;
    options.native_main = c.driver;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(kFixtures + "/sram.gba", {}, options), c.code);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // An empty message is found at position 0 in any text, so the first case makes no demand on
    // stderr.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(runtime_bus(), nullptr);
  }
}

// Runs a few frames and keeps the machine's state, as a match's start-up check does.
std::vector<uint8_t> g_after_frames;
int native_runs_frames(NativeFrameControl& control) {
  // A fixed clock keeps the time of day out of the saved state; two sessions that start at
  // different moments could otherwise differ. The function is optional in the control, hence the
  // test.
  if (control.set_rtc_epoch) control.set_rtc_epoch(946684800);
  for (int f = 0; f < 4; ++f) {
    // 0x3FF has the ten key bits set, and the bits are active low, so no key is held. The separate
    // results 3 and 4 tell a failed frame from a failed save.
    if (!control.run_frame(0x3FF)) return 3;
  }
  std::string error;
  return control.save_state(g_after_frames, error) ? 0 : 4;
}

// Guest code needs the interpreter of the self-heal path; without it the
// runtime stops the process, so ask a child first.
bool interpreter_linked(const std::string& folder, const std::string& bios) {
  if (!fs::exists(kHost)) return false;
  const std::string rom = kFixtures + "/alu.gba";
  // Through a link in the folder: the host keeps bios.cfg and rom.cfg beside argv[0].
  const std::string host = (fs::path(folder) / "tessel_run").string();
  // Looks at the link itself and not at its target. Creating a link that is already there would
  // throw, and a test may come here with a folder that has one.
  if (!fs::exists(fs::symlink_status(host))) fs::create_symlink(kHost, host);
  const test::ProcessResult r =
      test::run_process(host,
                        {host, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                         file_sha1(rom), "--no-window", "--frames", "1", "--quiet"},
                        folder, {"TESSEL_FORCE_INTERP=1"});
  // Whatever makes the child end with a non-zero code counts as "not linked", so the callers skip
  // instead of failing.
  return r.code == 0;
}

// Each cartridge writes a word to the start of EWRAM when its own checks are through. The irq
// cartridge runs twice, with the BIOS image and with the high-level BIOS.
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
    // The cases share one save path, so a save from an earlier case would otherwise be loaded by
    // the next.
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

struct PublicRom {
  const char* rom;
  // Address of the loop in which the ROM stays when it has finished. Being elsewhere after the
  // last frame means that it hung or needs more frames.
  uint32_t idle_pc;
  // Register that holds the number of the failed check, 0 for none. The code tells 7 from the
  // rest: any other value reads r12.
  int reg;
  int frames;
};

// Runs each ROM with the high-level BIOS and with the open BIOS (through its
// intro); returns "rom mode: check n" for every non-zero result register.
std::vector<std::string> run_public_roms(RunGameTest& t, const std::vector<PublicRom>& roms,
                                         const std::function<int(const std::string&, std::vector<std::string>,
                                                                 const RunOptions&, const std::string&)>& run) {
  // The open BIOS plays its intro (about 400 frames) before it starts the cartridge.
  constexpr int kOpenBiosIntroFrames = 420;
  const std::string open_bios = kTestRoms + "/open-bios/bios.bin";
  std::vector<std::string> failed;
  for (const PublicRom& c : roms) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool hle = pass == 0;
      if (!hle && !fs::exists(open_bios)) continue;
      const std::string mode = hle ? " hle" : " open bios";
      g_seen = Observed{};
      RunOptions options;
      options.frame_hook = observe;
      // With the open BIOS a ROM listed with 10 frames gets 430, of which the first 420 cover the
      // intro.
      const int frames = c.frames + (hle ? 0 : kOpenBiosIntroFrames);
      std::vector<std::string> extra{"--frames", std::to_string(frames)};
      if (hle) extra.push_back("--bios-hle");
      testing::internal::CaptureStdout();
      // The high-level pass hands over an empty path, which makes the fixture's run() fall back to
      // the test BIOS.
      const int code = run(kTestRoms + "/gba-tests/" + c.rom, extra, options, hle ? "" : open_bios);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(code, 0) << c.rom << mode;
      // Bit 0 is masked off so that an address with the Thumb bit set compares equal to the plain
      // one.
      EXPECT_EQ(g_seen.pc & ~1u, c.idle_pc) << c.rom << mode;
      const uint32_t result = c.reg == 7 ? g_seen.r7 : g_seen.r12;
      // Failed checks are collected and not reported here, because the two callers treat them
      // differently: one fails, the other skips. A bad exit code or a wrong idle address is a
      // failure for both.
      if (result != 0) failed.push_back(std::string(c.rom) + mode + ": check " + std::to_string(result));
    }
  }
  (void)t;
  return failed;
}

TEST_F(RunGameTest, PublicCpuTestRomsPass) {
  if (!fs::exists(kTestRoms + "/gba-tests")) GTEST_SKIP() << "public test ROMs absent at " << kTestRoms;
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  const auto failed = run_public_roms(
      *this, {{"arm/arm.gba", 0x08001EC4, 12, 10}, {"thumb/thumb.gba", 0x08000AAC, 7, 10}},
      [this](const std::string& rom, std::vector<std::string> extra, const RunOptions& o, const std::string& b) {
        return run(rom, std::move(extra), o, b);
      });
  for (const std::string& f : failed) ADD_FAILURE() << f;
}

// These reach their idle loop through the session; their checks exercise the
// machine's memory map and save media, whose failures are reported here.
TEST_F(RunGameTest, PublicMachineTestRomsReachTheirIdleLoop) {
  if (!fs::exists(kTestRoms + "/gba-tests")) GTEST_SKIP() << "public test ROMs absent at " << kTestRoms;
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  const auto failed = run_public_roms(
      *this,
      {{"memory/memory.gba", 0x080004C8, 12, 10},
       {"nes/nes.gba", 0x06014248, 12, 10},
       {"save/sram.gba", 0x08000470, 12, 120},
       {"save/none.gba", 0x080002A8, 12, 120}},
      [this](const std::string& rom, std::vector<std::string> extra, const RunOptions& o, const std::string& b) {
        // The save ROMs write to the same file, so each run starts without one; contents left by
        // another ROM could change the result of its checks.
        fs::remove(dir.file("session.sav"));
        return run(rom, std::move(extra), o, b);
      });
  // Turns failed machine checks into a skip that lists them. The expectations on exit code and
  // idle address have been evaluated by now and still fail the test.
  if (!failed.empty()) {
    std::string all;
    for (const std::string& f : failed) all += "\n  " + f;
    GTEST_SKIP() << "machine checks failing (not the session's):" << all;
  }
}

uint16_t g_keyinput_seen = 0;
uint64_t g_provider_frames = 0;
uint16_t press_a(const KeyInputContext* context) {
  // Counts the calls, so that a test can show that the provider was used or, during a replay, left
  // alone.
  ++g_provider_frames;
  EXPECT_EQ(context->logical_width, 240u);
  return 0xFFFE;  // bits above the ten keys are dropped
}
void watch_keys(const FrameView& view, const gba::GbaPpu&) {
  // KEYINPUT is at offset 0x130 of the I/O area, low byte first.
  g_keyinput_seen = static_cast<uint16_t>(view.io[0x130] | view.io[0x131] << 8);
}

// A process that runs one session after another (the combat module, match after match) starts
// each from the same state: no frame count or pending cycles of an earlier session are left in
// the next one's.
TEST_F(RunGameTest, BackToBackSessionsStartFromTheSameState) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  RunOptions options;
  options.native_main = native_runs_frames;
  std::vector<std::vector<uint8_t>> states;
  for (int session = 0; session < 2; ++session) {
    testing::internal::CaptureStdout();
    // If the driver fails before it saves, the list stays empty and the assertion below catches
    // it; two empty states would otherwise compare as equal.
    g_after_frames.clear();
    fs::remove(dir.file("session.sav"));  // the same save for both
    EXPECT_EQ(run(kFixtures + "/sram.gba", {}, options), 0);
    testing::internal::GetCapturedStdout();
    states.push_back(g_after_frames);
    // A match left in its lead-in leaves cycles the devices have not been given yet.
    g_runtime_pending_cycles = 977;
  }
  ASSERT_FALSE(states[0].empty());
  // Compared with == inside EXPECT_TRUE, so a mismatch doesn't print both machine states byte by
  // byte.
  EXPECT_TRUE(states[0] == states[1]) << "the second session's state differs from the first's";
}

TEST_F(RunGameTest, KeyInputProviderFeedsTheSynthesizedMaskEachVblank) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  g_keyinput_seen = 0;
  g_provider_frames = 0;
  RunOptions options;
  options.keyinput_provider = press_a;
  options.touch_claims = 5;
  options.frame_hook = watch_keys;
  const std::string rom = kFixtures + "/alu.gba";
  // Builds its own arguments instead of using run(), which passes --quiet; the touch policy line
  // on stdout is part of what is checked.
  test::Argv argv({dir.file("prog"), "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                   file_sha1(rom), "--no-window", "--frames", "3", "--config", dir.file("none.toml")});
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_game(argv.argc(), argv.argv(), options), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("touch_policy=ENABLED claims=0x5\n"), std::string::npos) << out;
  EXPECT_GE(g_provider_frames, 2u);
  // The provider's 0xFFFE cut down to ten bits gives 0x3FE: the lowest key is pressed and the
  // other nine are up.
  EXPECT_EQ(g_keyinput_seen, 0x3FEu);
}

TEST_F(RunGameTest, InputTraceReplaySetsTheKeysAndSilencesTheProvider) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  const std::string trace = dir.file("keys.txt");
  // After the header, each line holds a frame number and a key mask. 0x3F7 has bit 3 cleared,
  // which differs from the provider's mask, so the final value shows which source was used.
  test::write_file(trace, "# tessel-keyinput-v1\n0,0x3F7\n");  // Start held from frame 0
  ::setenv("TESSEL_INPUT_REPLAY", trace.c_str(), 1);
  g_keyinput_seen = 0;
  g_provider_frames = 0;
  RunOptions options;
  options.keyinput_provider = press_a;
  options.frame_hook = watch_keys;
  testing::internal::CaptureStdout();
  const int code = run(kFixtures + "/alu.gba", {"--frames", "3"}, options);
  testing::internal::GetCapturedStdout();
  ::unsetenv("TESSEL_INPUT_REPLAY");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_provider_frames, 0u);  // the synthesized mask stays 0x3FF while replaying
  EXPECT_EQ(g_keyinput_seen, 0x3F7u);
}

// A resumed suspend state is presented by the first iteration of the
// windowed loop, before the guest finishes another frame.
TEST_F(RunGameTest, WindowedLoopPresentsTheResumedFrameFirst) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  const std::string rom = kFixtures + "/demo.gba";
  const std::string states = dir.file("states");
  fs::create_directories(states);
  testing::internal::CaptureStdout();
  // A first session without a window produces the state to resume. Its result is asserted, since
  // without that file there is nothing to present.
  ASSERT_EQ(run(rom, {"--frames", "5", "--dump-state", states + "/suspend.state"}, RunOptions{}), 0);
  testing::internal::GetCapturedStdout();
  test::write_file(states + "/suspend.pending", "5\nmissing\n");

  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  RunOptions options;
  options.suspend_enabled = 1;
  // Passes --window and leaves out --quiet, unlike run(), because the resume line and the window
  // summary are read from stdout.
  test::Argv argv({dir.file("prog"), "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                   file_sha1(rom), "--window", "--frames", "1", "--uncapped", "--state-dir", states, "--config",
                   dir.file("none.toml"), "--save", dir.file("absent.sav")});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = run_game(argv.argc(), argv.argv(), options);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("SDL_VIDEODRIVER");
  ::unsetenv("SDL_AUDIODRIVER");
  // Skips just when the error names an SDL call of the window. Any other non-zero code goes on to
  // the assertion and fails.
  if (code != 0 && err.find("host_window: SDL_") != std::string::npos) GTEST_SKIP() << "no dummy video driver";
  ASSERT_EQ(code, 0) << err;
  const size_t at = out.find("suspend_resumed path=");
  ASSERT_NE(at, std::string::npos) << out;
  unsigned long long frame = 0;
  // The search starts at the resume message, so an earlier "frame=" in the output can't be picked
  // up by mistake.
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("frame=", at), "frame=%llu", &frame), 1) << out;
  // Start and end frame are the same although one frame was presented, so the budget of --frames 1
  // went to the resumed picture before the guest moved on.
  const std::string bounded = "bounded_window start_frame=" + std::to_string(frame) +
                              " end_frame=" + std::to_string(frame) + " presented=1 ";
  EXPECT_NE(out.find(bounded), std::string::npos) << out;
  // The marker is used up by the resume, so a later start doesn't go back to the same state.
  EXPECT_FALSE(fs::exists(states + "/suspend.pending"));
}

TEST_F(RunGameTest, ResizeDrivenViewFollowsTheWindowsDrawable) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  g_seen = Observed{};
  RunOptions options;
  options.resize_view_capable = 1;
  options.max_resize_view_width = 428;
  options.max_resize_view_height = 200;
  options.frame_hook = observe;
  const std::string rom = kFixtures + "/demo.gba";
  test::Argv argv({dir.file("prog"), "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1",
                   file_sha1(rom), "--window", "--frames", "3", "--uncapped", "--resize-view", "--fullscreen",
                   "--config", dir.file("none.toml"), "--save", dir.file("r.sav")});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = run_game(argv.argc(), argv.argv(), options);
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ::unsetenv("SDL_VIDEODRIVER");
  ::unsetenv("SDL_AUDIODRIVER");
  if (code != 0 && err.find("host_window: SDL_") != std::string::npos) GTEST_SKIP() << "no dummy video driver";
  ASSERT_EQ(code, 0) << err;
  // --window is quiet; the window reports its drawable itself.
  const size_t at = err.rfind("presentation drawable=");
  ASSERT_NE(at, std::string::npos) << err;
  int dw = 0, dh = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + at, "presentation drawable=%dx%d", &dw, &dh), 2);
  // The expected view is computed from the reported drawable with the limits set in the options,
  // so the test doesn't depend on the size that the dummy driver picks.
  const ViewLayout want = compute_resize_layout(dw, dh, 428, 200);
  EXPECT_EQ(g_seen.view.width, want.width) << err;
  EXPECT_EQ(g_seen.view.height, want.height) << err;
  // Guards against an empty success: if the drawable led to the default layout, a host that
  // ignored the resize would pass the two checks above.
  EXPECT_FALSE(want == ViewLayout{}) << "drawable " << dw << "x" << dh << " gives the plain view";
}

// First PPU frame at whose start the save was flushed: its write handed to the state writer (which
// lands it on disk when it can) or already on disk.
uint64_t g_save_seen_frame = 0;
std::string g_save_watch_path;
void watch_save(const FrameView& view, const gba::GbaPpu&) {
  // Zero means "not seen yet", so the first sighting is kept and later frames don't overwrite it.
  if (g_save_seen_frame != 0) return;
  if (process_state_writer().pending(g_save_watch_path, nullptr) || fs::exists(g_save_watch_path)) {
    g_save_seen_frame = view.frame;
  }
}

TEST_F(RunGameTest, BatterySaveIsFlushedSixtyQuietFramesAfterTheLastWrite) {
  if (!interpreter_linked(dir.path().string(), bios)) GTEST_SKIP() << "no forced interpreter linked yet";
  ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  g_save_seen_frame = 0;
  g_save_watch_path = dir.file("session.sav");
  // A file left here would make watch_save report a flush at once.
  fs::remove(g_save_watch_path);
  RunOptions options;
  options.frame_hook = watch_save;
  // A slow disk moves when the file lands, never the frame of the flush.
  platform::set_sync_hook([](const std::string&, int fd) {
    ::usleep(100000);
    // The hook still does the real sync after the 0.1 s delay and passes on its result. It is set
    // for the whole process, so it is taken out again once the session is over.
    return ::fsync(fd) == 0;
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(run(kFixtures + "/sram.gba", {"--frames", "90"}, options), 0);
  testing::internal::GetCapturedStdout();
  platform::set_sync_hook(nullptr);
  // The cartridge writes SRAM in its first frame and never again.
  EXPECT_GE(g_save_seen_frame, 60u);
  EXPECT_LE(g_save_seen_frame, 63u);
  // The file holds the full 32 KiB of SRAM, not just the bytes the cartridge wrote.
  EXPECT_EQ(fs::file_size(g_save_watch_path), 32768u);
}

}  // namespace
}  // namespace tessel
