// A session linked with the generated units of the test BIOS and one fixture
// cartridge: the cartridge reaches its pass word through generated code alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "process_runner.h"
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

inline void run_generated_cart(const char* cart, int frames) {
  const std::string fixtures = TESSEL_FIXTURE_DIR;
  const std::string bios = fixtures + "/test_bios.bin";
  const std::string rom = fixtures + "/" + cart + ".gba";
  ScratchDir dir;
  ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
  ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
  ::unsetenv("TESSEL_FORCE_INTERP");
  Argv argv({dir.file("prog"), "--bios", bios, "--bios-sha1", sha1_of_file(bios), "--rom", rom, "--rom-sha1",
             sha1_of_file(rom), "--no-window", "--quiet", "--frames", std::to_string(frames), "--save",
             dir.file("g.sav"), "--config", dir.file("none.toml")});
  RunOptions options;
  options.frame_hook = watch_pass_word;
  g_generated_word = 0;
  testing::internal::CaptureStdout();
  const int code = run_game(argv.argc(), argv.argv(), options);
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("TESSEL_MISS_FRAG");
  ::unsetenv("TESSEL_COVERAGE_JSON");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_generated_word, 0x0000600Du) << cart;
  EXPECT_NE(out.find("self_heal_coverage=FULLY_STATIC"), std::string::npos) << out;
}

}  // namespace tessel::test

#define TESSEL_GENERATED_CART_TEST(cart, frames)                                           \
  TEST(GeneratedHost, cart##_ReachesItsPassWordThroughGeneratedCode) {                     \
    if (!std::filesystem::exists(std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin")) {    \
      GTEST_SKIP() << "fixtures not built";                                                \
    }                                                                                      \
    tessel::test::run_generated_cart(#cart, frames);                                       \
  }
