/*
 * Checks how guest cycles are counted, held back and handed to the picture unit, timers, serial
 * port and sound unit. runtime_tick adds to g_runtime_cycles and lets cycles pile up in
 * g_runtime_pending_cycles until an event is due or an I/O access needs the devices up to date;
 * runtime_advance_devices moves the devices directly. Several tests first set
 * g_runtime_event_countdown to a large value so that no event interferes. The rest covers stolen
 * DMA cycles, probe mode, side-effect counting, cost helpers and the saving of timing state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime_fixture.h"

namespace {

using tessel::test::MachineTest;

class CycleTest : public MachineTest {};

TEST_F(CycleTest, IoReadsCatchDevicesUpAndOtherReadsDoNot) {
  g_runtime_event_countdown = 1000000;  // nothing due: cycles stay pending
  runtime_tick(5000);
  EXPECT_EQ(g_runtime_pending_cycles, 5000u);
  bus_read_u32(0x02000000u);
  EXPECT_EQ(g_runtime_pending_cycles, 5000u);
  EXPECT_EQ(bus_read_u16(0x04000006u), 4u);  // 5000 cycles reach line 4
  EXPECT_EQ(g_runtime_pending_cycles, 0u);
  EXPECT_EQ(g_runtime_last_io.addr, 0x04000006u);
  EXPECT_EQ(g_runtime_last_io.width, 2u);
}

TEST_F(CycleTest, TickZeroAndProbeModeChargeNothing) {
  g_cpu.cpsr |= CPSR_I_BIT;  // pending but masked: the tick itself is observed
  const uint64_t c = g_runtime_cycles;
  // Enable, request and master enable are set while CPSR masks interrupts. Only the zero tick runs
  // unmasked, so an interrupt entry could come from nowhere else: a tick of 0 must not even look
  // for one.
  bus_write_u16(0x04000200u, 1);
  bus_->io.request_irq(1);
  bus_write_u16(0x04000208u, 1);
  g_cpu.cpsr &= ~CPSR_I_BIT;
  runtime_tick(0);
  EXPECT_EQ(g_runtime_irq_entries, 0u);
  g_cpu.cpsr |= CPSR_I_BIT;
  EXPECT_EQ(g_runtime_cycles, c);

  // In probe mode the 40 and 2 cycles go to their own counter, 42 in total, and real time stands
  // still.
  g_runtime_probe_mode = 1;
  g_runtime_probe_cycles = 0;
  g_runtime_event_countdown = 1000000;
  runtime_tick(40);
  runtime_tick(2);
  EXPECT_EQ(g_runtime_cycles, c);
  EXPECT_EQ(g_runtime_probe_cycles, 42u);
  EXPECT_EQ(g_runtime_irq_entries, 0u);
  g_runtime_probe_mode = 0;
  // Queue 100 real cycles first, then read the line counter while probing: the read that would
  // normally empty the queue has to leave it.
  g_runtime_event_countdown = 1000000;
  runtime_tick(100);
  g_runtime_probe_mode = 1;
  bus_read_u16(0x04000006u);
  EXPECT_EQ(g_runtime_pending_cycles, 100u);  // no catch-up while probing
  g_runtime_probe_mode = 0;
  bus_write_u16(0x04000208u, 0);
}

TEST_F(CycleTest, OneLineRendersAndRaisesHblankIrqOnlyWhenEnabled) {
  for (uint16_t dispstat : {uint16_t{0x0000}, uint16_t{0x0010}}) {
    SetUp();
    bus_write_u16(0x04000004u, dispstat);
    // Writing ones to IF clears those requests, so bit 1, read below, can only come from the line
    // that follows.
    bus_write_u16(0x04000202u, 0xFFFF);
    runtime_advance_devices(bus_, ppu_, 1232);
    EXPECT_EQ(ppu_->vcount(), 1u);
    EXPECT_EQ((bus_->io.stored_u16(0x202) & 2) != 0, dispstat != 0) << dispstat;
    TearDown();
  }
}

TEST_F(CycleTest, FrameRunsVblankAndFrameStartCallbacksOnce) {
  int vblanks = 0, starts = 0;
  runtime_set_vblank_callback([&] { ++vblanks; });
  runtime_set_frame_start_callback([&] { ++starts; });
  bus_write_u16(0x04000004u, 0x0008);
  const uint64_t v0 = g_runtime_vblank_count;
  // Steps of 16 divide the frame length evenly, which lets the total be compared exactly; a step
  // that overshot would fail the cycle check.
  for (uint32_t done = 0; done < gba::GbaPpu::kCyclesPerFrame; done += 16) runtime_tick(16);
  EXPECT_EQ(g_runtime_vblank_count, v0 + 1);
  EXPECT_EQ(vblanks, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_NE(bus_->io.stored_u16(0x202) & 1, 0);
  EXPECT_EQ(g_runtime_cycles, uint64_t{gba::GbaPpu::kCyclesPerFrame});
  // The callbacks capture locals of this test by reference and must be gone before those locals
  // are.
  runtime_set_vblank_callback(nullptr);
  runtime_set_frame_start_callback(nullptr);
}

// The running callback overwrites the very slot it was called from, so the runtime must not depend
// on that slot during the call. The first frame counts once through the lambda and the second once
// through its replacement.
TEST_F(CycleTest, VblankCallbackMayReplaceItself) {
  int calls = 0;
  std::function<void()> again = [&] { ++calls; };
  runtime_set_vblank_callback([&] {
    ++calls;
    runtime_set_vblank_callback(again);
  });
  for (uint32_t done = 0; done < 2 * gba::GbaPpu::kCyclesPerFrame; done += 64) runtime_tick(64);
  EXPECT_EQ(calls, 2);
  runtime_set_vblank_callback(nullptr);
}

// Records what the other devices looked like when the serial port advanced.
struct OrderProbe : gba::SerialDevice {
  gba::GbaPpu* ppu = nullptr;
  // The three vectors get one element per advance call, so their size also tells how many steps
  // the catch-up took.
  std::vector<uint32_t> ppu_dots;
  std::vector<uint16_t> timer0;
  std::vector<uint64_t> apu_time;
  uint16_t read16(uint32_t) override { return 0; }
  void write16(uint32_t, uint16_t, uint16_t) override {}
  void advance(uint32_t, gba::GbaIo& io) override {
    ppu_dots.push_back(ppu->line() * 1232u + ppu->dot() * 4u + ppu->cycle_remainder());
    timer0.push_back(io.timer_counter[0]);
    apu_time.push_back(apu_cycles(*io.apu));
  }
  static uint64_t apu_cycles(const gba::GbaApu& apu) {
    return apu.cycle_accumulator;  // no sound event closes within the step
  }
  // Reports an event as far away as possible, so the probe does not shorten the step it observes.
  uint32_t cycles_to_event() override { return 0xFFFFFFFFu; }
  void owner_changed() override {}
};

TEST_F(CycleTest, CatchUpOrderIsSoundTimersSerialPicture) {
  OrderProbe probe;
  probe.ppu = ppu_;
  bus_->io.attach_serial(&probe);
  bus_write_u16(0x04000102u, 0x0080);  // timer 0 on, every cycle
  runtime_advance_devices(bus_, ppu_, 64);  // let the timer start
  const uint32_t ppu_before = ppu_->line() * 1232u + ppu_->dot() * 4u + ppu_->cycle_remainder();
  // Drop the samples of the warm-up, leaving only those of the measured step.
  probe.ppu_dots.clear();
  probe.timer0.clear();
  probe.apu_time.clear();
  const uint64_t apu_before = OrderProbe::apu_cycles(bus_->apu);
  // One step: shorter than every device's next event.
  const uint32_t n = std::min({bus_->apu.cycles_until_event(), ppu_->cycles_to_event(),
                               bus_->io.cycles_to_timer_event()}) - 1;
  // One cycle less than the nearest event keeps the catch-up in a single step, so the probe sees
  // one sample; a step of zero would prove nothing.
  ASSERT_GE(n, 1u);
  runtime_advance_devices(bus_, ppu_, n);
  ASSERT_EQ(probe.ppu_dots.size(), 1u);
  EXPECT_EQ(probe.ppu_dots[0], ppu_before);             // picture unit not yet advanced
  EXPECT_EQ(probe.timer0[0], bus_->io.timer_counter[0]);  // timers already were
  EXPECT_EQ(probe.apu_time[0], OrderProbe::apu_cycles(bus_->apu));  // and the sound unit
  EXPECT_EQ(probe.apu_time[0], apu_before + n);
  EXPECT_NE(ppu_->line() * 1232u + ppu_->dot() * 4u + ppu_->cycle_remainder(), ppu_before);
  // The probe lives on this function's stack, so the bus must let go of it before the test
  // returns.
  bus_->io.attach_serial(nullptr);
}

// The tick pays for its own cycle and the 50 stolen ones, 51 in all, and empties the DMA counter
// so that they are not charged twice.
TEST_F(CycleTest, DmaStealChargesTheCpu) {
  g_runtime_event_countdown = 1000000;
  bus_->io.dma_pending_cycles = 50;
  const uint64_t c = g_runtime_cycles;
  runtime_tick(1);
  EXPECT_EQ(g_runtime_cycles, c + 51);
  EXPECT_EQ(bus_->io.dma_pending_cycles, 0u);
  EXPECT_EQ(g_runtime_pending_cycles, 0u);  // given to the devices with the stolen cycles

  g_runtime_in_catchup = 1;  // during catch-up the cycles only queue
  bus_->io.dma_pending_cycles = 20;
  // The devices are already being advanced in this state, so the 20 cycles wait in the queue, but
  // the countdown to the next event still shrinks by 20.
  const int64_t countdown = g_runtime_event_countdown;
  runtime_account_dma_cycles(bus_, ppu_);
  EXPECT_EQ(g_runtime_pending_cycles, 20u);
  EXPECT_EQ(g_runtime_event_countdown, countdown - 20);
  g_runtime_in_catchup = 0;
}

TEST_F(CycleTest, SideEffectCounting) {
  // Reads of RAM, BIOS and ordinary cartridge data are free of side effects. Cartridge offsets
  // 0xC0, here through the mirror at 0x0A000000, and 0xCB count, while 0xCC does not.
  const struct {
    uint32_t addr;
    bool counts;
  } reads[] = {{0x02000000u, false}, {0x03001000u, false}, {0x00000100u, false}, {0x08000000u, false},
               {0x0A0000C0u, true},  {0x080000CBu, true},  {0x080000CCu, false}, {0x04000130u, true},
               {0x05000000u, true},  {0x0E000000u, true}};
  for (const auto& r : reads) {
    const uint64_t before = g_runtime_side_effect_count;
    bus_read_u8(r.addr);
    EXPECT_EQ(g_runtime_side_effect_count - before, r.counts ? 1u : 0u) << std::hex << r.addr;
  }
  // A write to work RAM counts, although a read of the same address does not.
  const uint64_t before = g_runtime_side_effect_count;
  bus_write_u8(0x02000000u, 1);
  EXPECT_EQ(g_runtime_side_effect_count - before, 1u);
}

TEST_F(CycleTest, CycleHelpers) {
  const struct {
    uint32_t rs, is_signed, extra, want;
  } muls[] = {{0xFFFFFF80u, 1, 1, 2}, {0xFFFFFF80u, 0, 1, 5}, {0xFFu, 0, 0, 1},     {0x100u, 0, 0, 2},
              {0xFFFFu, 1, 0, 2},     {0x12345678u, 1, 0, 4}, {0xFFFF8000u, 7, 0, 2}, {0x00FFFFFFu, 0, 0, 3}};
  // The cost grows with the significant bytes of rs, plus extra. 0xFFFFFF80 has one when signed, 1
  // + 1 = 2, but four when unsigned, 4 + 1 = 5. A sign argument of 7 works like 1.
  for (const auto& m : muls) EXPECT_EQ(runtime_mul_cycles(m.rs, m.is_signed, m.extra), m.want) << std::hex << m.rs;
  EXPECT_EQ(runtime_mem_cycles(0x02000000u, 4, 0), bus_->mem_cycles(0x02000000u, 4, false));
  // With no bus attached an access costs 1 cycle and a read gives 0. The bus goes back before the
  // fixture takes the machine down.
  runtime_attach_bus(nullptr);
  EXPECT_EQ(runtime_mem_cycles(0x02000000u, 4, 0), 1u);
  EXPECT_EQ(bus_read_u32(0x02000000u), 0u);
  runtime_attach_bus(bus_);
}

TEST_F(CycleTest, TimingRecordsRoundTripAndRestoreMarksAnEpoch) {
  RuntimeTiming t{};
  g_runtime_event_countdown = 77;
  runtime_save_timing(&t);
  EXPECT_EQ(t.event_countdown, 77);
  const uint64_t epoch = g_runtime_state_epoch, side = g_runtime_side_effect_count;
  // The initializer is positional: cycles, vblank count, last presented vblank, pending cycles,
  // event countdown.
  RuntimeTiming other{1000, 3, 2, 10, 5};
  g_runtime_last_io = RuntimeLastIo{0x04000006u, 2, 0x08000000u};
  // A full restore also raises the epoch and the side-effect count and forgets the last I/O
  // access, so anything remembered from before can be recognised as stale. The counters-only
  // restore below leaves the epoch alone.
  runtime_restore_timing(&other);
  EXPECT_EQ(g_runtime_cycles, 1000u);
  EXPECT_EQ(g_runtime_vblank_count, 3u);
  EXPECT_EQ(g_runtime_last_presented_vblank, 2u);
  EXPECT_EQ(g_runtime_pending_cycles, 10u);
  EXPECT_EQ(g_runtime_event_countdown, 5);
  EXPECT_EQ(g_runtime_state_epoch, epoch + 1);
  EXPECT_EQ(g_runtime_side_effect_count, side + 1);
  EXPECT_EQ(g_runtime_last_io.addr, 0u);
  runtime_restore_timing_counters(&t);
  EXPECT_EQ(g_runtime_event_countdown, 77);
  EXPECT_EQ(g_runtime_state_epoch, epoch + 1);
}

// The same call runs twice, and only the one outside probe mode may move the prefetch head: a
// probe must not change the timing of real execution.
TEST_F(CycleTest, PrefetchAdjustLeavesTheHeadInProbeMode) {
  g_runtime_waits.prefetch_enabled = 1;
  g_runtime_waits.prefetch_head = 0;
  g_runtime_probe_mode = 1;
  runtime_prefetch_adjust_slow(4, 0x08000100u, 1);
  EXPECT_EQ(g_runtime_waits.prefetch_head, 0u);
  g_runtime_probe_mode = 0;
  runtime_prefetch_adjust_slow(4, 0x08000100u, 1);
  EXPECT_NE(g_runtime_waits.prefetch_head, 0u);
  g_runtime_waits.prefetch_enabled = 0;
}

}  // namespace
