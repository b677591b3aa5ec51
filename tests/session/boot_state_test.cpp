// The state the skipped BIOS intro leaves against a boot through the test BIOS and through the
// open BIOS: registers and I/O block at the cartridge's first instruction, and a bitmap program
// that sets no affine matrix drawing its picture after each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/rom_identification.h"
#include "runtime/runtime.h"
#include "session/run_game.h"
#include "generated_host.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = TESSEL_FIXTURE_DIR;
const std::string kOpenBios = std::string(TESSEL_TESTROMS_DIR) + "/open-bios/bios.bin";
// The cartridge header's entry branch goes to the code after the header.
constexpr uint32_t kCartCode = 0x080000C0u;
// The open BIOS plays its intro (about 64 frames) before it starts the cartridge.
constexpr int kOpenBiosFrames = 100;

enum Boot { kSkipped, kTestBios, kOpenBios_, kBoots };
const char* const kBootNames[kBoots] = {"skipped intro", "test BIOS", "open BIOS"};

struct Seen {
  bool captured = false;
  uint32_t r[16] = {};
  uint32_t cpsr = 0;
  uint32_t r13_bank[6] = {};
  uint32_t r14_bank[6] = {};
  uint32_t spsr_bank[6] = {};
  uint8_t io[0x400] = {};
  std::vector<uint8_t> picture;
};
Seen g_seen;

// The first frame end at which the cartridge spins at its code.
void capture_state(const FrameView&, const gba::GbaPpu&) {
  gba::GbaBus* bus = gba::current_bus();
  if (g_seen.captured || bus == nullptr || g_cpu.R[15] != kCartCode) return;
  g_seen.captured = true;
  std::memcpy(g_seen.r, g_cpu.R, sizeof g_seen.r);
  g_seen.cpsr = g_cpu.cpsr;
  std::memcpy(g_seen.r13_bank, g_cpu.r13_bank, sizeof g_seen.r13_bank);
  std::memcpy(g_seen.r14_bank, g_cpu.r14_bank, sizeof g_seen.r14_bank);
  std::memcpy(g_seen.spsr_bank, g_cpu.spsr_bank, sizeof g_seen.spsr_bank);
  std::memcpy(g_seen.io, bus->io.regs, sizeof g_seen.io);
}

void capture_picture(const FrameView& view, const gba::GbaPpu& ppu) {
  const uint8_t* front = ppu.front_surface();
  g_seen.picture.assign(front, front + static_cast<size_t>(view.width) * view.height * 3);
}


class BootStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFixtures + "/test_bios.bin") || !fs::exists(kFixtures + "/boot_state.gba"))
      GTEST_SKIP() << "fixtures not built (arm-none-eabi toolchain missing?)";
    // The fixture cartridges have no generated units; the test BIOS runs through its own
    // unit's interpreter fallback the same way.
    ::setenv("TESSEL_FORCE_INTERP", "1", 1);
    ::setenv("TESSEL_PRESENT_IN_PLACE", "0", 1);
    ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
    ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"TESSEL_FORCE_INTERP", "TESSEL_PRESENT_IN_PLACE", "TESSEL_MISS_FRAG", "TESSEL_COVERAGE_JSON"})
      ::unsetenv(v);
  }

  bool have_open_bios() const { return fs::exists(kOpenBios); }

  Seen run(const char* cart, Boot boot, void (*hook)(const FrameView&, const gba::GbaPpu&), int frames) {
    const std::string bios = boot == kOpenBios_ ? kOpenBios : kFixtures + "/test_bios.bin";
    const std::string rom = kFixtures + "/" + cart + ".gba";
    std::vector<std::string> args{dir.file("prog"), "--bios", bios, "--bios-sha1", test::sha1_of_file(bios), "--rom", rom,
                                  "--rom-sha1", test::sha1_of_file(rom), "--no-window", "--quiet", "--frames",
                                  std::to_string(boot == kOpenBios_ ? frames + kOpenBiosFrames : frames), "--save",
                                  dir.file("s.sav"), "--config", dir.file("none.toml")};
    if (boot == kSkipped) args.push_back("--bios-hle");
    test::Argv argv(args);
    RunOptions options;
    options.frame_hook = hook;
    g_seen = Seen{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_game(argv.argc(), argv.argv(), options), 0) << cart << " " << kBootNames[boot];
    testing::internal::GetCapturedStdout();
    return g_seen;
  }

  test::ScratchDir dir;
};

struct RegCase {
  const char* name;
  uint32_t offset;
  uint16_t value;  // after every boot
};

// The I/O registers a boot leaves set; every other I/O halfword is compared between the
// boots below.
const RegCase kBootIo[] = {
    {"DISPCNT", 0x000, 0x0080}, {"BG2PA", 0x020, 0x0100}, {"BG2PB", 0x022, 0},   {"BG2PC", 0x024, 0},
    {"BG2PD", 0x026, 0x0100},   {"BG2X_L", 0x028, 0},     {"BG2X_H", 0x02A, 0},  {"BG2Y_L", 0x02C, 0},
    {"BG2Y_H", 0x02E, 0},       {"BG3PA", 0x030, 0x0100}, {"BG3PB", 0x032, 0},   {"BG3PC", 0x034, 0},
    {"BG3PD", 0x036, 0x0100},   {"BG3X_L", 0x038, 0},     {"BG3X_H", 0x03A, 0},  {"BG3Y_L", 0x03C, 0},
    {"BG3Y_H", 0x03E, 0},       {"SOUNDCNT_H", 0x082, 0x000E}, {"SOUNDBIAS", 0x088, 0x0200},
    {"KEYINPUT", 0x130, 0x03FF}, {"RCNT", 0x134, 0x8000},  {"IE", 0x200, 0},      {"IF", 0x202, 0},
    {"IME", 0x208, 0},
};

// Where a boot may differ from the skipped intro, and why.
struct IoDifference {
  const char* name;
  uint32_t offset;
  Boot boot;
  const char* why;
};
const IoDifference kIoDifferences[] = {
    {"SOUND3CNT_L", 0x070, kOpenBios_, "the open BIOS's own sound start-up selects wave bank 1"},
    {"JOYCNT", 0x140, kOpenBios_, "the open BIOS acknowledges the JOY bus flags; stored as written"},
};

bool io_difference_allowed(uint32_t offset, Boot boot) {
  for (const IoDifference& d : kIoDifferences)
    if (d.offset == offset && d.boot == boot) return true;
  return false;
}

uint16_t io16(const Seen& s, uint32_t offset) {
  return static_cast<uint16_t>(s.io[offset] | s.io[offset + 1] << 8);
}

TEST_F(BootStateTest, SkippedIntroLeavesTheStateOfABiosBoot) {
  Seen seen[kBoots];
  seen[kSkipped] = run("boot_state", kSkipped, capture_state, 3);
  seen[kTestBios] = run("boot_state", kTestBios, capture_state, 3);
  const int boots = have_open_bios() ? 3 : 2;
  if (boots == 3) seen[kOpenBios_] = run("boot_state", kOpenBios_, capture_state, 3);
  for (int b = 0; b < boots; ++b) ASSERT_TRUE(seen[b].captured) << kBootNames[b] << " never reached the cartridge";

  struct Reg {
    const char* name;
    uint32_t (*get)(const Seen&);
    uint32_t value;
    uint32_t open_value;  // differs from value only where the open BIOS is allowed to
  };
  const Reg regs[] = {
      {"R13 (SP_sys)", [](const Seen& s) { return s.r[13]; }, 0x03007F00u, 0x03007F00u},
      // The skipped intro leaves R14 = 0 by definition; the open BIOS enters the cartridge
      // with BX LR and leaves the entry there.
      {"R14", [](const Seen& s) { return s.r[14]; }, 0, 0x08000000u},
      {"R15", [](const Seen& s) { return s.r[15]; }, kCartCode, kCartCode},
      {"CPSR", [](const Seen& s) { return s.cpsr; }, 0x1F, 0x1F},
      {"R13_fiq", [](const Seen& s) { return s.r13_bank[1]; }, 0, 0},
      {"R13_irq", [](const Seen& s) { return s.r13_bank[2]; }, 0x03007FA0u, 0x03007FA0u},
      {"R13_svc", [](const Seen& s) { return s.r13_bank[3]; }, 0x03007FE0u, 0x03007FE0u},
      {"R14_irq", [](const Seen& s) { return s.r14_bank[2]; }, 0, 0},
      {"R14_svc", [](const Seen& s) { return s.r14_bank[3]; }, 0, 0},
      {"SPSR_irq", [](const Seen& s) { return s.spsr_bank[2]; }, 0, 0},
      {"SPSR_svc", [](const Seen& s) { return s.spsr_bank[3]; }, 0, 0},
  };
  for (int b = 0; b < boots; ++b)
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(seen[b].r[i], 0u) << "R" << i << " after the " << kBootNames[b];
  for (const Reg& r : regs)
    for (int b = 0; b < boots; ++b)
      EXPECT_EQ(r.get(seen[b]), b == kOpenBios_ ? r.open_value : r.value)
          << r.name << " after the " << kBootNames[b] << std::hex << std::showbase;

  for (const RegCase& c : kBootIo)
    for (int b = 0; b < boots; ++b)
      EXPECT_EQ(io16(seen[b], c.offset), c.value) << c.name << " after the " << kBootNames[b] << std::hex
                                                 << std::showbase;
  for (uint32_t offset = 0; offset < 0x400; offset += 2) {
    for (int b = 1; b < boots; ++b) {
      if (io_difference_allowed(offset, static_cast<Boot>(b))) continue;
      EXPECT_EQ(io16(seen[b], offset), io16(seen[kSkipped], offset))
          << "I/O 0x" << std::hex << offset << " after the " << kBootNames[b];
    }
  }

  if (boots < 3) GTEST_SKIP() << "open BIOS absent at " << kOpenBios << ": compared the test BIOS only";
}

// Mode 3, windows 0 and 1, no matrix set: the gradient the cartridge wrote, pixel for pixel.
TEST_F(BootStateTest, BitmapProgramWithoutAMatrixDrawsItsPicture) {
  if (!fs::exists(kFixtures + "/bitmap.gba")) GTEST_SKIP() << "fixtures not built";
  const int boots = have_open_bios() ? 3 : 2;
  for (int b = 0; b < boots; ++b) {
    const Seen s = run("bitmap", static_cast<Boot>(b), capture_picture, 12);
    ASSERT_EQ(s.picture.size(), size_t{240 * 160 * 3}) << kBootNames[b];
    int wrong = 0;
    for (uint32_t y = 0; y < 160; ++y) {
      for (uint32_t x = 0; x < 240; ++x) {
        const uint32_t c = x >> 3 | (y >> 3) << 5 | ((x + y) >> 4) << 10;
        const uint8_t* p = &s.picture[(y * 240 + x) * 3];
        for (int k = 0; k < 3; ++k) {
          const uint32_t v = (c >> (5 * k)) & 31;
          if (p[k] != static_cast<uint8_t>(v << 3 | v >> 2)) {
            if (wrong++ < 3)
              ADD_FAILURE() << kBootNames[b] << ": pixel (" << x << ", " << y << ") channel " << k << " is "
                            << int(p[k]);
            break;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << kBootNames[b];
  }
  if (boots < 3) GTEST_SKIP() << "open BIOS absent at " << kOpenBios << ": drew through the test BIOS only";
}

}  // namespace
}  // namespace tessel
