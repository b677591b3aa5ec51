// The core thread's request protocol on a halted machine: every step
// advances time, so frames come without any guest code.
#include "session/core_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"
#include "session/debug_services.h"
#include "session/run_options.h"
#include "session/session_state.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

using test::ScratchDir;

class CoreThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.run = &run;
    session.bus = std::make_unique<gba::GbaBus>();
    session.ppu = std::make_unique<gba::GbaPpu>();
    session.bus->io.ppu = session.ppu.get();
    session.bus->io.bus = session.bus.get();
    session.bus->io.halted = 1;
    runtime_attach_bus(session.bus.get());
    runtime_attach_ppu(session.ppu.get());
    runtime_arm_begin();
    runtime_schedule_next_event(session.bus.get(), session.ppu.get());
  }
  void TearDown() override {
    runtime_arm_end();
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }
  bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  RunOptions run;
  Session session;
};

TEST_F(CoreThreadTest, StepsPausesResumesAndQuits) {
  CoreThread core(session);
  int vblank_work = 0;
  core.control().after_vblank = [&] { ++vblank_work; };
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(core.parked());  // parked from the start
  ASSERT_TRUE(core.park(2000));  // idle: parks at once
  EXPECT_TRUE(has(core.run_status(), "\"run\":\"paused\",\"parked\":true"));

  const uint64_t frame = session.ppu->frame_counter();
  EXPECT_TRUE(core.step_frame());
  EXPECT_TRUE(core.step_frame());
  EXPECT_EQ(session.ppu->frame_counter(), frame + 2);
  EXPECT_EQ(vblank_work, 2);
  EXPECT_EQ(core.request(), kCoreIdle);

  std::string error;
  const uint64_t steps = session.steps;
  ASSERT_TRUE(core.park(2000));
  EXPECT_TRUE(core.step_instruction(error)) << error;
  EXPECT_EQ(session.steps, steps + 1);

  core.resume();
  EXPECT_EQ(core.request(), kCoreRun);
  EXPECT_TRUE(has(core.run_status(), "\"run\":\"running\""));
  EXPECT_FALSE(core.step_instruction(error));
  EXPECT_EQ(error, "core not parked (running/wedged) \xE2\x80\x94 pause first");
  // A step during the run finishes the running frame, then exactly one more.
  EXPECT_TRUE(core.step_frame());
  EXPECT_EQ(core.request(), kCoreIdle);
  ASSERT_TRUE(core.park(2000));
  EXPECT_TRUE(core.parked());

  core.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core.stop();  // a quit posted during a burst is not lost
  EXPECT_FALSE(core.step_frame());
}

TEST_F(CoreThreadTest, DrivenContextParksForSavestatesAndMachineAccess) {
  ScratchDir dir;
  session.options.state_dir = dir.file("states");
  CoreThread core(session);
  ASSERT_TRUE(core.start());
  DrivenCore driven;
  driven.step_frame = [&] { return core.step_frame(); };
  driven.step_instruction = [&](std::string& e) { return core.step_instruction(e); };
  driven.resume = [&] { core.resume(); };
  driven.park = [&](int ms) { return core.park(ms); };
  driven.request = [&] { return core.request(); };
  driven.run_status = [&] { return core.run_status(); };
  const TcpDebugServerContext ctx = make_driven_context(session, driven);
  EXPECT_TRUE(std::filesystem::is_directory(session.options.state_dir));
  ASSERT_TRUE(ctx.machine_access && ctx.step && ctx.step_inst && ctx.savestate_save && ctx.savestate_load);

  // Machine access while running parks, works, and lets the core run on.
  ctx.continue_run();
  std::string error;
  bool touched = false;
  EXPECT_TRUE(ctx.machine_access([&] { touched = core.parked(); }, error)) << error;
  EXPECT_TRUE(touched);
  EXPECT_EQ(core.request(), kCoreRun);
  ctx.pause();
  EXPECT_TRUE(core.parked());
  EXPECT_TRUE(ctx.step_inst(error)) << error;
  core.stop();
}

}  // namespace
}  // namespace tessel
