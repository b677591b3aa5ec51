// Fixture cartridges shaped like guest programs written elsewhere, run through the session host
// with the test BIOS or the high-level BIOS: each must reach its pass word. Included by the
// bridge-only program (no cartridge units linked) and the generated one.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "session/run_game.h"
#include "runtime/runtime.h"
#include "session/session_test_support.h"

namespace guest_shapes {

inline uint32_t g_result = 0;
inline void watch_result(const tessel::FrameView&, const gba::GbaPpu&) {
  if (gba::GbaBus* bus = gba::current_bus()) {
    g_result = static_cast<uint32_t>(bus->ewram[0]) | static_cast<uint32_t>(bus->ewram[1]) << 8 |
               static_cast<uint32_t>(bus->ewram[2]) << 16 | static_cast<uint32_t>(bus->ewram[3]) << 24;
  }
}

inline std::string file_sha1(const std::string& path) {
  const std::string bytes = tessel::test::read_file(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

using FrameHook = void (*)(const tessel::FrameView&, const gba::GbaPpu&);

// Runs the fixture cartridge `cart` for `frames` frames with the BIOS image `bios`, every
// instruction through the forced interpreter step when `force_interp` is set; returns the
// session's standard output. `hook` sees every frame (it must keep g_result current).
// Interrupts entered and the deepest host nesting, over the sessions run_cart ran.
inline uint64_t g_irq_entries = 0;
inline uint64_t g_irq_max_depth = 0;

inline std::string run_cart(const char* cart, const std::string& bios, bool hle_bios, int frames,
                            bool force_interp = false, FrameHook hook = watch_result) {
  const std::string fixtures = TESSEL_FIXTURE_DIR;
  const std::string rom = fixtures + "/" + cart + ".gba";
  if (!std::filesystem::exists(rom) || !std::filesystem::exists(bios)) {
    ADD_FAILURE() << "fixture not built: " << rom;
    return {};
  }
  tessel::test::ScratchDir dir;
  ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
  ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
  if (force_interp) {
    ::setenv("TESSEL_FORCE_INTERP", "1", 1);
  } else {
    ::unsetenv("TESSEL_FORCE_INTERP");
  }
  ::unsetenv("TESSEL_SAVE_TYPE");
  tessel::test::Argv argv({dir.file("prog"), "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom,
                           "--rom-sha1", file_sha1(rom), "--no-window", "--frames", std::to_string(frames),
                           "--save", dir.file("g.sav"), "--config", dir.file("none.toml"),
                           hle_bios ? "--bios-hle" : "--no-bios-hle"});
  tessel::RunOptions options;
  options.frame_hook = hook;
  g_result = 0;
  testing::internal::CaptureStdout();
  const int code = tessel::run_game(argv.argc(), argv.argv(), options);
  // Each session counts from zero.
  g_irq_entries += g_runtime_irq_entries;
  g_irq_max_depth = std::max(g_irq_max_depth, g_runtime_irq_max_depth);
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("TESSEL_MISS_FRAG");
  ::unsetenv("TESSEL_COVERAGE_JSON");
  ::unsetenv("TESSEL_FORCE_INTERP");
  EXPECT_EQ(code, 0) << out;
  return out;
}

// Runs `cart` with the test BIOS and with the high-level BIOS and, when the public test ROMs are
// here, with the open BIOS (its intro first), which the generated hosts' BIOS units were not made
// from; each run must reach the pass word.
inline void expect_pass_with_every_bios(const char* cart, int frames, FrameHook hook = watch_result,
                                        std::string (*report)() = nullptr) {
  const std::string test_bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  const std::string open_bios = std::string(TESSEL_TESTROMS_DIR) + "/open-bios/bios.bin";
  constexpr int kOpenBiosIntroFrames = 120;
  struct Run {
    const std::string* bios;
    bool hle;
    int frames;
    const char* name;
  };
  std::vector<Run> runs = {{&test_bios, false, frames, "the test BIOS"}, {&test_bios, true, frames, "the high-level BIOS"}};
  if (std::filesystem::exists(open_bios)) {
    runs.push_back({&open_bios, true, frames, "the open BIOS image and the high-level BIOS"});
    runs.push_back({&open_bios, false, frames + kOpenBiosIntroFrames, "the open BIOS"});
  }
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(cart) + " with " + r.name);
    const std::string out = run_cart(cart, *r.bios, r.hle, r.frames, false, hook);
    EXPECT_EQ(g_result, 0x0000600Du) << std::hex << "result 0x" << g_result << "\n"
                                     << (report != nullptr ? report() : std::string()) << out;
  }
}

// irq_leave: 10,000 interrupts whose handler never returns, each from inside the main loop
// the one before it branched to. Every one leaves its level behind: the host never nests
// them, so its stack stays bounded. Runs `cart` with the test BIOS through the forced
// interpreter step when `force_interp` is set, else with every BIOS.
inline constexpr int kIrqLeaveFrames = 45;
inline void expect_irq_leave_pass(bool force_interp) {
  const std::string test_bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  g_runtime_irq_max_depth = 0;
  if (!force_interp) {
    expect_pass_with_every_bios("irq_leave", kIrqLeaveFrames);
  } else {
    const std::string out = run_cart("irq_leave", test_bios, false, kIrqLeaveFrames, true);
    EXPECT_EQ(g_result, 0x0000600Du) << std::hex << "result 0x" << g_result << "\n" << out;
  }
  // A handler's level ends where it leaves IRQ mode; only an interrupt taken in that very
  // instruction's tick finds one still open.
  EXPECT_LE(g_runtime_irq_max_depth, 2u);
}

// irq_nest: 1,024 rounds of an interrupt nested in a handler's subroutine, in IRQ mode, in
// System mode and in the BIOS's Halt, every 128th 400 levels deep. Each level returns to what
// it interrupted; the host runs every level past the first from its run loop, so the guest's
// depth never shows in the host's. Runs `cart` with the test BIOS through the forced
// interpreter step when `force_interp` is set, else with every BIOS.
inline constexpr int kIrqNestFrames = 20;
inline void expect_irq_nest_pass(bool force_interp) {
  const std::string test_bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  g_irq_entries = 0;
  g_irq_max_depth = 0;
  if (!force_interp) {
    expect_pass_with_every_bios("irq_nest", kIrqNestFrames);
  } else {
    const std::string out = run_cart("irq_nest", test_bios, false, kIrqNestFrames, true);
    EXPECT_EQ(g_result, 0x0000600Du) << std::hex << "result 0x" << g_result << "\n" << out;
  }
  EXPECT_GT(g_irq_entries, 4000u);
  EXPECT_LE(g_irq_max_depth, 2u);
}

// timing: guest time across known sequences against the model's counts. Its last frame's
// table: every entry whose measured count differs, with its name and both counts.
inline std::string g_timing_differences;
inline void watch_timing(const tessel::FrameView& view, const gba::GbaPpu& ppu) {
  watch_result(view, ppu);
  gba::GbaBus* bus = gba::current_bus();
  if (bus == nullptr || bus->rom == nullptr) return;
  auto word = [&](uint32_t off) {
    uint32_t v;
    std::memcpy(&v, bus->ewram + off, 4);
    return v;
  };
  const uint32_t count = word(0xF0), expected = word(0xF4) - 0x08000000u, names = word(0xF8) - 0x08000000u;
  if (count == 0 || count > 2048 || expected + 2 * count > bus->mapper.rom_size || names >= bus->mapper.rom_size) {
    return;
  }
  std::string out;
  const char* name = reinterpret_cast<const char*>(bus->rom + names);
  const char* end = reinterpret_cast<const char*>(bus->rom + bus->mapper.rom_size);
  for (uint32_t i = 0; i < count && name < end; ++i) {
    uint16_t want, got;
    std::memcpy(&want, bus->rom + expected + 2 * i, 2);
    std::memcpy(&got, bus->ewram + 0x100 + 2 * i, 2);
    if (got != want) out += "  " + std::to_string(i) + " " + name + ": " + std::to_string(got) + ", model " +
                            std::to_string(want) + "\n";
    name += std::strlen(name) + 1;
  }
  g_timing_differences = out;
}
inline std::string timing_report() { return g_timing_differences; }
inline constexpr int kTimingFrames = 6;
// Through every BIOS, or with the test BIOS through the forced interpreter step.
inline void expect_timing_pass(bool force_interp) {
  g_timing_differences.clear();
  if (!force_interp) {
    expect_pass_with_every_bios("timing", kTimingFrames, watch_timing, timing_report);
    return;
  }
  const std::string test_bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  const std::string out = run_cart("timing", test_bios, false, kTimingFrames, true, watch_timing);
  EXPECT_EQ(g_result, 0x0000600Du) << std::hex << "result 0x" << g_result << "\n" << g_timing_differences << out;
}

// flash_tail: its save signature is the image's last bytes.
inline constexpr int kFlashTailFrames = 10;
// ram_swi: RAM code reached by BX from the entry calls the BIOS.
inline constexpr int kRamSwiFrames = 30;

}  // namespace guest_shapes
