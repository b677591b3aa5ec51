// A session linked with the generated units of the test BIOS and one fixture
// cartridge: the cartridge reaches its pass word through generated code alone,
// and leaves the machine the reference interpreter leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "native_snapshot_parts.h"
#include "process_runner.h"
#include "runtime/runtime.h"
#include "session/native_frame_control.h"
#include "session/run_game.h"
#include "session_test_support.h"

namespace tessel::test {

inline uint32_t g_generated_word = 0;
inline void watch_pass_word(const FrameView&, const gba::GbaPpu&) {
  if (gba::GbaBus* bus = gba::current_bus()) {
    g_generated_word = static_cast<uint32_t>(bus->ewram[0]) | static_cast<uint32_t>(bus->ewram[1]) << 8 |
                       static_cast<uint32_t>(bus->ewram[2]) << 16 | static_cast<uint32_t>(bus->ewram[3]) << 24;
  }
}

inline std::string sha1_of_file(const std::string& path) {
  const std::string bytes = slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Runs the fixture cartridge `cart` on the test BIOS in a session of this process, through
// generated code or, with `interpret`, every instruction through the reference interpreter
// (TESSEL_FORCE_INTERP); `extra` follows the images on the command line. Returns run_game's
// result; the session's standard output goes to *out.
inline int run_fixture_session(const char* cart, bool interpret, const std::vector<std::string>& extra,
                               const RunOptions& options, std::string* out) {
  const std::string fixtures = TESSEL_FIXTURE_DIR;
  const std::string bios = fixtures + "/test_bios.bin";
  const std::string rom = fixtures + "/" + cart + ".gba";
  ScratchDir dir;
  ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
  ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
  if (interpret) {
    ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  } else {
    ::unsetenv("TESSEL_FORCE_INTERP");
  }
  std::vector<std::string> args{dir.file("prog"), "--bios", bios, "--bios-sha1", sha1_of_file(bios), "--rom", rom,
                                "--rom-sha1", sha1_of_file(rom), "--no-window", "--quiet", "--save",
                                dir.file("g.sav"), "--config", dir.file("none.toml")};
  args.insert(args.end(), extra.begin(), extra.end());
  Argv argv(args);
  testing::internal::CaptureStdout();
  const int code = run_game(argv.argc(), argv.argv(), options);
  *out = testing::internal::GetCapturedStdout();
  ::unsetenv("TESSEL_FORCE_INTERP");
  ::unsetenv("TESSEL_MISS_FRAG");
  ::unsetenv("TESSEL_COVERAGE_JSON");
  return code;
}

inline void run_generated_cart(const char* cart, int frames) {
  RunOptions options;
  options.frame_hook = watch_pass_word;
  g_generated_word = 0;
  std::string out;
  EXPECT_EQ(run_fixture_session(cart, false, {"--frames", std::to_string(frames)}, options, &out), 0);
  EXPECT_EQ(g_generated_word, 0x0000600Du) << cart;
  EXPECT_NE(out.find("self_heal_coverage=FULLY_STATIC"), std::string::npos) << out;
}

// The machine a session leaves after some frames: its native frame snapshot, with the clock
// pinned to one date, and what the bus counts outside it.
struct LeftMachine {
  int frames = 0;
  std::vector<uint8_t> snapshot;
  uint64_t unmapped = 0;
  std::string error;
};
inline LeftMachine g_left;

inline int keep_left_machine(NativeFrameControl& control) {
  control.set_rtc_epoch(946684800);
  for (int f = 0; f < g_left.frames; ++f) {
    if (!control.run_frame(0x3FF)) {
      g_left.error = "frame " + std::to_string(f) + " stopped";
      return 1;
    }
  }
  if (!control.save_state(g_left.snapshot, g_left.error)) return 1;
  g_left.unmapped = runtime_bus()->unmapped_count;
  return 0;
}

// After `frames` frames of `cart`, generated code and the reference interpreter leave the same
// machine: CPU, guest time, memory, devices and the bus's latches and counters. bios_options
// choose the BIOS back-end.
inline void expect_same_machine_as_the_interpreter(const char* cart, int frames,
                                                   const std::vector<std::string>& bios_options) {
  LeftMachine left[2];
  for (int interpret = 0; interpret < 2; ++interpret) {
    g_left = LeftMachine{};
    g_left.frames = frames;
    RunOptions options;
    options.native_main = keep_left_machine;
    std::string out;
    EXPECT_EQ(run_fixture_session(cart, interpret != 0, bios_options, options, &out), 0) << g_left.error << out;
    left[interpret] = std::move(g_left);
  }
  EXPECT_EQ(snapshot_difference(left[0].snapshot, left[1].snapshot), "") << cart;
  EXPECT_EQ(left[0].unmapped, left[1].unmapped) << cart << ": unmapped accesses";
}

// The same with the test BIOS and with the high-level BIOS.
inline void expect_same_machine_on_both_bioses(const char* cart, int frames) {
  if (!std::filesystem::exists(std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin")) {
    GTEST_SKIP() << "fixtures not built";
  }
  const struct {
    const char* bios;
    std::vector<std::string> options;
  } backends[] = {{"the test BIOS", {"--no-bios-hle"}}, {"the high-level BIOS", {"--bios-hle"}}};
  for (const auto& b : backends) {
    SCOPED_TRACE(b.bios);
    expect_same_machine_as_the_interpreter(cart, frames, b.options);
  }
}

}  // namespace tessel::test

#define TESSEL_GENERATED_CART_TEST(cart, frames)                                           \
  TEST(GeneratedHost, cart##_ReachesItsPassWordThroughGeneratedCode) {                     \
    if (!std::filesystem::exists(std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin")) {    \
      GTEST_SKIP() << "fixtures not built";                                                \
    }                                                                                      \
    tessel::test::run_generated_cart(#cart, frames);                                       \
  }
