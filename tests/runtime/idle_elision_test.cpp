#include <gtest/gtest.h>

#include "runtime_fixture.h"

namespace {

using tessel::test::MachineTest;

class IdleTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    runtime_idle_reset_sites();
    g_runtime_idle_iterations = 0;
    g_runtime_idle_cycles = 0;
  }
  // One iteration of an 8-cycle polling loop at `site`, ending at its back-edge.
  void iteration(uint32_t site, bool write = false) {
    bus_read_u32(0x02000000u);
    if (write) bus_write_u8(0x02000010u, 1);
    runtime_tick(8);
    runtime_idle_backedge(site);
  }
};

TEST_F(IdleTest, ThirdVisitSkipsWholeIterationsBeforeTheEvent) {
  ASSERT_EQ(g_runtime_idle_elision, 1);
  iteration(0x08000200u);
  iteration(0x08000200u);  // measures delta = 8
  g_runtime_event_countdown = 1000 + 8;
  const uint64_t c = g_runtime_cycles;
  iteration(0x08000200u);  // confirms it with a countdown of 1,000
  EXPECT_EQ(g_runtime_idle_iterations, 124u);
  EXPECT_EQ(g_runtime_idle_cycles, 992u);
  EXPECT_EQ(g_runtime_event_countdown, 8);
  EXPECT_EQ(g_runtime_cycles, c + 8 + 992);
}

TEST_F(IdleTest, VcountPollingLoopIsElidedWithItsOwnRead) {
  const uint32_t site = 0x08000500u;
  const uint64_t spins = g_runtime_vcount_spin_elisions;
  for (int i = 0; i < 3; ++i) {
    g_cpu.R[15] = site;  // the loop's first instruction reads VCOUNT
    bus_read_u16(0x04000006u);
    g_cpu.R[15] = site + 8;
    runtime_tick(8);
    runtime_idle_backedge(site);
  }
  EXPECT_GT(g_runtime_idle_iterations, 0u);
  EXPECT_EQ(g_runtime_vcount_spin_elisions, spins + 1);
  // Another I/O register read in the loop is a real side effect.
  const uint64_t before = g_runtime_idle_iterations;
  for (int i = 0; i < 4; ++i) {
    g_cpu.R[15] = site + 0x40;
    bus_read_u16(0x04000130u);
    runtime_tick(8);
    runtime_idle_backedge(site + 0x40);
  }
  EXPECT_EQ(g_runtime_idle_iterations, before);
}

// In vblank with no picture interrupt the next scheduler stop is the frame's wrap,
// but VCOUNT and DISPSTAT change at every boundary: a spin skips up to the next one.
TEST_F(IdleTest, VcountSpinStopsAtThePictureUnitsNextBoundary) {
  runtime_advance_devices(bus_, ppu_, 170u * gba::GbaPpu::kCyclesPerLine + 300u);
  runtime_schedule_next_event(bus_, ppu_);
  ASSERT_GT(g_runtime_event_countdown, int64_t{gba::GbaPpu::kCyclesPerLine});
  const uint32_t site = 0x08000600u;
  for (int i = 0; i < 3; ++i) {
    g_cpu.R[15] = site;
    bus_read_u16(0x04000006u);
    g_cpu.R[15] = site + 8;
    runtime_tick(8);
    runtime_idle_backedge(site);
  }
  EXPECT_GT(g_runtime_idle_iterations, 0u);
  const int64_t to_boundary =
      static_cast<int64_t>(ppu_->cycles_to_event()) - static_cast<int64_t>(g_runtime_pending_cycles);
  EXPECT_GT(to_boundary, 0);  // not past it
  EXPECT_LE(to_boundary, 8);  // but up to it
}

TEST_F(IdleTest, NothingSkippedForSmallCountdownsWritesOrChangingRegisters) {
  struct Case {
    const char* what;
    bool write;
    bool count;
    int64_t countdown;
  };
  const Case cases[] = {{"countdown not above delta", false, false, 8},
                        {"loop writes memory", true, false, 100000},
                        {"register counter", false, true, 100000}};
  uint32_t site = 0x08000300u;
  for (const Case& c : cases) {
    site += 0x10;
    for (int i = 0; i < 5; ++i) {
      if (c.count) ++g_cpu.R[4];
      g_runtime_event_countdown = c.countdown + 8;
      iteration(site, c.write);
    }
    EXPECT_EQ(g_runtime_idle_iterations, 0u) << c.what;
  }
}

TEST_F(IdleTest, ContractLoopElidesThroughGeneratedCode) {
  // afunc_08000200 polls [R3] until it is nonzero; a vblank IRQ is the way out
  // in a game, here the loop ends when the guest time passes a line.
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_I_BIT;
  g_cpu.R[3] = 0x02000100u;
  bus_write_u32(0x02000100u, 0);
  runtime_set_vblank_callback([this] { bus_->ewram[0x100] = 1; });
  call_guest(0x08000200u);
  runtime_set_vblank_callback(nullptr);
  EXPECT_GT(g_runtime_idle_iterations, 1000u);
  EXPECT_GE(g_runtime_vblank_count, 1u);
}

TEST_F(IdleTest, TimingRestoreStartsEverySiteOver) {
  iteration(0x08000400u);
  iteration(0x08000400u);
  RuntimeTiming t{};
  runtime_save_timing(&t);
  runtime_restore_timing(&t);
  EXPECT_EQ(runtime_idle_site_count(), 0u);
  g_runtime_event_countdown = 100000;
  iteration(0x08000400u);
  EXPECT_EQ(g_runtime_idle_iterations, 0u);
}

TEST(IdleSwitchDeathTest, OffWhenZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The switch is read before main: re-run this test in a child with it set.
  if (std::getenv("TESSEL_IDLE_ELISION") != nullptr) {
    runtime_idle_backedge(0x08000000u);
    std::exit(g_runtime_idle_elision == 0 && runtime_idle_site_count() == 0 ? 0 : 1);
  }
  EXPECT_EXIT(
      {
        setenv("TESSEL_IDLE_ELISION", "0", 1);
        execl("/proc/self/exe", "idle", "--gtest_filter=IdleSwitchDeathTest.OffWhenZero", nullptr);
        std::exit(2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
