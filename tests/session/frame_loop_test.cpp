// The frame loop's step on a halted CPU: it ticks from scheduler stop to stop, so
// the CPU wakes exactly at the stop that raises its interrupt, however many
// cycles the devices had not yet been given.
#include "session/frame_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/attached_machine.h"
#include "runtime/runtime.h"
#include "session/session_state.h"

namespace {

// Sessions with only their machine, attached to the runtime.
class FrameStep : public tessel::test::AttachedMachine {
 protected:
  std::unique_ptr<tessel::Session> halted_session() {
    tessel::test::reset_runtime_globals(nullptr, 0, nullptr, 0);
    attach_machine();
    auto s = std::make_unique<tessel::Session>();
    s->machine = std::move(machine_);
    // Interrupts masked: a wake takes no handler, the CPU goes on after its halt.
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_I_BIT;
    g_cpu.R[15] = 0x08000100u;
    return s;
  }
  void TearDown() override { detach_machine(); }
};

constexpr uint32_t kWakeCycles = 7;

TEST_F(FrameStep, HaltedCpuWakesAtTheStopThatRaisesItsInterrupt) {
  struct Case {
    const char* name;
    uint16_t dispstat, ie, timer0_reload;
    uint64_t stop;  // cycle of the event that requests the interrupt
  };
  const Case cases[] = {
      {"hblank of line 0", 0x0010, 0x0002, 0, 1008},
      {"VCOUNT match at line 3", 3 << 8 | 0x0020, 0x0004, 0, 3 * 1232},
      {"timer 0 overflow", 0x0000, 0x0008, 0xFC00, 1024},
      {"vblank", 0x0008, 0x0001, 0, 160 * 1232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = halted_session();
    bus_write_u16(0x04000004u, c.dispstat);
    bus_write_u16(0x04000200u, c.ie);
    bus_write_u16(0x04000208u, 1);
    if (c.timer0_reload != 0) {
      bus_write_u16(0x04000100u, c.timer0_reload);
      bus_write_u16(0x04000102u, 0x00C0);
    }
    // Cycles the CPU ran before its halt, not yet given to the devices.
    runtime_tick(300);
    ASSERT_EQ(g_runtime_pending_cycles, 300u);
    s->machine->bus.io.halted = 1;
    tessel::frame_step(*s);
    EXPECT_EQ(s->machine->bus.io.halted, 0);
    EXPECT_EQ(g_runtime_cycles, c.stop + kWakeCycles);
    EXPECT_EQ(s->step_cycles, c.stop - 300);
    EXPECT_EQ(s->halted_steps, 1u);
  }
  // Nothing enabled: one frame's cycles and the halt stays.
  const auto s = halted_session();
  s->machine->bus.io.halted = 1;
  tessel::frame_step(*s);
  EXPECT_EQ(s->machine->bus.io.halted, 1);
  EXPECT_EQ(s->step_cycles, gba::GbaPpu::kCyclesPerFrame);
}

// The halted step does not stop at the sound unit's batches (the scheduler has no
// such stop): the unit closes every batch a tick crosses, in order. Against steps
// that also stop at every batch and at every picture-unit boundary, with the
// devices caught up before each, a halted frame with a tone playing gives the same
// samples, history and wake.
TEST_F(FrameStep, HaltedStepsLeaveTheSoundUnitAsStoppingAtItsBatchesDoes) {
  auto run = [this](bool every_batch) {
    const auto s = halted_session();
    bus_write_u16(0x04000084u, 0x0080);  // master enable
    bus_write_u16(0x04000080u, 0x1177);  // tone 1 on both sides, full volume
    bus_write_u16(0x04000062u, 0xF080);  // duty 2, envelope 15
    bus_write_u16(0x04000064u, 0x8600);  // restart, frequency 0x600
    bus_write_u16(0x04000004u, 0x0008);  // vblank interrupt
    bus_write_u16(0x04000200u, 0x0001);
    runtime_tick(300);
    s->machine->bus.io.halted = 1;
    if (every_batch) {
      gba::GbaBus& bus = s->machine->bus;
      while (bus.io.halted) {
        runtime_io_catch_up(0x04000000u);
        uint32_t n = s->machine->ppu.cycles_to_event();
        n = std::min(n, bus.io.cycles_to_timer_event());
        n = std::min(n, bus.apu.cycles_until_event());
        runtime_tick(n == 0 || n == 0xFFFFFFFFu ? 1u : n);
      }
    } else {
      tessel::frame_step(*s);
    }
    struct Result {
      uint64_t cycles, samples;
      std::vector<int16_t> out;
      std::vector<gba::HistoryEntry> history;
    } r{g_runtime_cycles, s->machine->bus.apu.samples_generated, {}, {}};
    r.out.resize(s->machine->bus.apu.samples_generated);
    uint32_t rate = 0;
    r.out.resize(s->machine->bus.apu.pull_samples(r.out.data(), r.out.size(), &rate));
    r.history.resize(r.samples);
    uint64_t first = 0;
    r.history.resize(s->machine->bus.apu.read_history(0, r.samples, r.history.data(), &first));
    return r;
  };
  const auto stops = run(false);
  const auto batches = run(true);
  EXPECT_EQ(stops.cycles, 160u * 1232 + kWakeCycles);
  EXPECT_EQ(stops.cycles, batches.cycles);
  ASSERT_GT(stops.samples, 380u);  // 32,768 Hz: one sample every 512 cycles
  EXPECT_EQ(stops.samples, batches.samples);
  EXPECT_EQ(stops.out, batches.out);
  ASSERT_EQ(stops.history.size(), batches.history.size());
  bool nonzero = false;
  for (size_t i = 0; i < stops.history.size(); ++i) {
    EXPECT_EQ(stops.history[i].mixed, batches.history[i].mixed) << i;
    EXPECT_EQ(stops.history[i].ch1, batches.history[i].ch1) << i;
    nonzero = nonzero || stops.history[i].ch1 != 0;
  }
  EXPECT_TRUE(nonzero);
}

}  // namespace
