// Cheats, the memory write watch, the frame-phase profile and the MMIO CSV.
#include "session/dev_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_io.h"
#include "session/host_runner.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

// The capture switch is read once per process: set it before any I/O write.
const bool kCaptureOn = (::setenv("TESSEL_MMIO_CAP", "1", 1), true);

// A closing newline yields no extra empty element, so the size equals the number of lines written
// and row counts can be compared exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Exact stderr text is part of the contract here. The empty entry between the two semicolons is
// skipped without a message, and a bad entry does not stop the ones after it. 03007FFF:16 is
// refused because its second byte would fall at 03008000, past the end of IWRAM.
TEST(DevSwitches, CheatsExampleAcceptsOnePatchAndPatchesEwram) {
  auto bus = std::make_unique<gba::GbaBus>();
  ::setenv("TESSEL_CHEATS", "02000000:16:BEEF;;03007FFF:16:1234;08000000:8:1;garbage", 1);
  testing::internal::CaptureStderr();
  const std::vector<CheatPatch> patches = cheats_from_env(*bus);
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("TESSEL_CHEATS");
  EXPECT_EQ(lines_of(err), (std::vector<std::string>{
                               "[tessel:runtime] cheat outside RAM ignored: 03007FFF:16:1234",
                               "[tessel:runtime] cheat outside RAM ignored: 08000000:8:1",
                               "[tessel:runtime] invalid cheat ignored: garbage",
                               "[tessel:runtime] cheats=ENABLED count=1 (validation only)",
                           }));
  ASSERT_EQ(patches.size(), 1u);
  // Known bytes go in after parsing, so the values checked below can only come from apply_cheats.
  // The 0x55 is a guard: a 16-bit patch must not reach the third byte.
  bus->ewram[0] = 0;
  bus->ewram[1] = 0;
  bus->ewram[2] = 0x55;
  apply_cheats(patches);
  // Values are stored little-endian: 0xBEEF puts EF at the lower address and BE above it.
  EXPECT_EQ(bus->ewram[0], 0xEF);
  EXPECT_EQ(bus->ewram[1], 0xBE);
  EXPECT_EQ(bus->ewram[2], 0x55);
}

// The whole access must fit in one RAM region, not just its first byte. With EWRAM ending at
// 02040000, a 32-bit patch at 0203FFFC covers the last four bytes, while one at 0203FFFD would
// need a byte beyond them.
TEST(DevSwitches, CheatRangesAndWidths) {
  auto bus = std::make_unique<gba::GbaBus>();
  struct Case {
    const char* entry;
    bool accepted;
    uint8_t* where;
  };
  const Case cases[] = {
      {"0203FFFC:32:1", true, bus->ewram + 0x3FFFC},
      {"0203FFFD:32:1", false, nullptr},
      {"03007FFF:8:1", true, bus->iwram + 0x7FFF},
      {"03008000:8:1", false, nullptr},
      {"02000000:24:1", false, nullptr},
      {"01FFFFFF:8:1", false, nullptr},
      {"FFFFFFFFFFFFFFFF:32:1", false, nullptr},  // would wrap past the end
      {"0x03000010:32:0xCAFEF00D", true, bus->iwram + 0x10},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto patches = parse_cheats(c.entry, *bus);
    // The capture is closed before the ASSERT, which returns from the test on failure; googletest
    // allows one stderr capture at a time, so an open one would break the next.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(patches.size(), c.accepted ? 1u : 0u) << c.entry;
    if (c.accepted) {
      // A patch holds a pointer straight into the bus memory, so the bus must outlive the patches.
      EXPECT_EQ(patches[0].host, c.where) << c.entry;
    }
  }
  testing::internal::CaptureStderr();
  apply_cheats(parse_cheats("0x03000010:32:0xCAFEF00D", *bus));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bus->iwram[0x10], 0x0D);
  EXPECT_EQ(bus->iwram[0x13], 0xCA);
}

// Both bounds are inclusive, so equal LO and HI watch a single byte. Ticks count from 0: tick 0
// takes the baseline, tick 1 logs 7 to 8, tick 2 sees no change and logs nothing, tick 3 logs 8 to
// 0. Hence the frames 1 and 3 in the trace.
TEST(DevSwitches, WriteWatchOnOneByteSkipsTheFirstTick) {
  test::ScratchDir dir;
  auto bus = std::make_unique<gba::GbaBus>();
  const std::string path = dir.file("trace.jsonl");
  ::setenv("TESSEL_WRAM_TRACE", path.c_str(), 1);
  ::setenv("TESSEL_WRAM_TRACE_LO", "0x02000010", 1);
  ::setenv("TESSEL_WRAM_TRACE_HI", "0x02000010", 1);
  {
    // The inner block destroys the watch before the trace file is read back.
    WramWatch watch;
    ASSERT_TRUE(wram_watch_setup(watch, *bus));
    EXPECT_EQ(watch.ranges.size(), 1u);  // only EWRAM overlaps the bounds
    bus->ewram[0x10] = 7;
    bus->ewram[0x11] = 9;
    wram_watch_tick(watch);  // fills the shadows only
    bus->ewram[0x10] = 8;
    // This neighbour changes after the baseline, so only the bounds check keeps it out of the
    // trace.
    bus->ewram[0x0F] = 1;
    wram_watch_tick(watch);
    wram_watch_tick(watch);
    bus->ewram[0x10] = 0;
    wram_watch_tick(watch);
  }
  for (const char* v : {"TESSEL_WRAM_TRACE", "TESSEL_WRAM_TRACE_LO", "TESSEL_WRAM_TRACE_HI"}) ::unsetenv(v);
  EXPECT_EQ(test::read_file(path),
            "{\"f\":1,\"adr\":\"0x02000010\",\"old\":\"0x07\",\"val\":\"0x08\"}\n"
            "{\"f\":3,\"adr\":\"0x02000010\",\"old\":\"0x08\",\"val\":\"0x00\"}\n");

  // With the variables unset, setup declines and a tick does nothing, not even advance its
  // counter.
  WramWatch off;
  EXPECT_FALSE(wram_watch_setup(off, *bus));
  wram_watch_tick(off);
  EXPECT_EQ(off.ticks, 0u);
}

TEST(DevSwitches, FramePhaseRingKeepsTheNewestOldestFirst) {
  test::ScratchDir dir;
  FramePhaseProfile profile;
  // Dumping before start is allowed and reports zero frames.
  EXPECT_EQ(profile.dump(), 0u);
  profile.start(dir.file("phase.csv"));
  using Clock = FramePhaseProfile::Clock;
  Clock::time_point now{};
  // Five records more than the ring holds, so frames 0 to 4 are overwritten and frame 5 becomes
  // the oldest row.
  const uint64_t total = FramePhaseProfile::kRing + 5;
  for (uint64_t f = 0; f < total; ++f) {
    Clock::time_point t[6];
    now += std::chrono::microseconds(100);  // guest time since the last record
    for (int i = 0; i < 6; ++i) {
      t[i] = now;
      now += std::chrono::microseconds(i + 1);
    }
    t[3] = t[2] - std::chrono::microseconds(1);  // a clock that went back reads 0
    profile.record(f, t);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(profile.dump(), FramePhaseProfile::kRing);
  const std::string err = testing::internal::GetCapturedStderr();
  // The count is spelled out here, so changing kRing means changing this string too.
  EXPECT_EQ(err, "[frame-phase] dumped 16384 frames -> " + dir.file("phase.csv") + "\n");
  const auto rows = lines_of(test::read_file(dir.file("phase.csv")));
  ASSERT_EQ(rows.size(), FramePhaseProfile::kRing + 1);
  EXPECT_EQ(rows[0], "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us");
  // Guest time is 100 plus the 6 added after the previous t[5], giving 106. Then t[1]-t[0] is 1
  // and t[2]-t[1] is 2. The phase ending at the moved t[3] would be -1 and is clamped to 0, and
  // the next one grows to 1+3+4 = 8. The last gap is 5.
  EXPECT_EQ(rows[1], "5,106,1,2,0,8,5,0");
  EXPECT_EQ(rows.back(), std::to_string(total - 1) + ",106,1,2,0,8,5,0");
}

TEST(DevSwitches, MmioDumpWritesEveryCapturedAccess) {
  ASSERT_TRUE(kCaptureOn);
  ASSERT_TRUE(gba::mmio_capture_enabled());
  gba::GbaIo io;
  // The capture is shared by the whole process, so earlier tests may have added entries; positions
  // below are taken relative to this count.
  const uint64_t before = gba::mmio_capture_total();
  io.write_u16(0x000, 0x0403);
  io.write_u16(0x208, 1);
  const uint64_t after = gba::mmio_capture_total();
  ASSERT_GE(after, before + 2);
  test::ScratchDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_mmio_dump(dir.file("mmio.csv")), after);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[mmio-dump] wrote 0.." + std::to_string(after) + " -> " + dir.file("mmio.csv") + "\n");
  const auto rows = lines_of(test::read_file(dir.file("mmio.csv")));
  ASSERT_EQ(rows.size(), after + 1);
  EXPECT_EQ(rows[0], "idx,cycle,pc,addr,value,size");
  // Row 0 is the header, so entry n sits in row n+1. Offset 0x000 is logged as the full bus
  // address, and the value is printed without zero padding.
  EXPECT_NE(rows[before + 1].find(",0x04000000,0x403,"), std::string::npos) << rows[before + 1];
  // A path that cannot be opened reports zero entries written.
  EXPECT_EQ(write_mmio_dump(dir.file("no/such/dir.csv")), 0u);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// The cheats example through a headless run: its four lines, and the patch
// written at every frame start (seen in the IWRAM dump at exit).
TEST(DevSwitchesHost, CheatsExampleThroughAHeadlessRun) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  const std::string dump = host.dir.file("iwram.bin");
  const test::ProcessResult r =
      host.run("alu", {"--no-window", "--frames", "3"},
               {"TESSEL_FORCE_INTERP=1",
                "TESSEL_CHEATS=02000000:16:BEEF;;03007FFF:16:1234;08000000:8:1;garbage;03004000:32:CAFEF00D",
                "TESSEL_IWRAM_DUMP=" + dump});
  // This has to come before the exit code check, or a build without the interpreter would fail
  // instead of being skipped.
  if (r.err.find("no self-heal path linked") != std::string::npos) GTEST_SKIP() << "no forced interpreter linked";
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* line : {"[tessel:runtime] cheat outside RAM ignored: 03007FFF:16:1234\n",
                           "[tessel:runtime] cheat outside RAM ignored: 08000000:8:1\n",
                           "[tessel:runtime] invalid cheat ignored: garbage\n",
                           "[tessel:runtime] cheats=ENABLED count=2 (validation only)\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  const std::string iwram = test::read_file(dump);
  // Must stop the test on a short dump, since substr throws when its start lies past the end.
  ASSERT_EQ(iwram.size(), 32768u);
  // Address 03004000 is offset 0x4000 in IWRAM, and CAFEF00D appears there lowest byte first.
  EXPECT_EQ(iwram.substr(0x4000, 4), "\x0D\xF0\xFE\xCA");
}

}  // namespace
}  // namespace tessel
