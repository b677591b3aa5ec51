// The core thread's request protocol on a halted machine: every step
// advances time, so frames come without any guest code.
#include "runtime/session_begin.h"
#include "session/core_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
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
    session.machine = std::make_unique<gba::Machine>();
    session.machine->bus.io.halted = 1;
    runtime_begin_session();
    runtime_attach_bus(&session.machine->bus);
    runtime_attach_ppu(&session.machine->ppu);
    runtime_arm_begin();
    runtime_schedule_next_event(&session.machine->bus, &session.machine->ppu);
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

// A loaded machine may take long to run the core thread to its park.
constexpr int kParkMs = 30000;

TEST_F(CoreThreadTest, StepsPausesResumesAndQuits) {
  CoreThread core(session);
  int vblank_work = 0;
  core.control().after_vblank = [&] { ++vblank_work; };
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(core.parked());  // parked from the start
  ASSERT_TRUE(core.park(kParkMs));  // idle: parks at once
  EXPECT_TRUE(has(core.run_status(), "\"run\":\"paused\",\"parked\":true"));

  const uint64_t frame = session.machine->ppu.frame_counter();
  EXPECT_TRUE(core.step_frame());
  EXPECT_TRUE(core.step_frame());
  EXPECT_EQ(session.machine->ppu.frame_counter(), frame + 2);
  EXPECT_EQ(vblank_work, 2);
  EXPECT_EQ(core.request(), kCoreIdle);

  std::string error;
  const uint64_t steps = session.steps;
  ASSERT_TRUE(core.park(kParkMs));
  EXPECT_TRUE(core.step_instruction(error)) << error;
  EXPECT_EQ(session.steps, steps + 1);
  // Back to back and right after a frame, with no park between: an idle core
  // that has not parked again yet is waited for, not refused.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(core.step_instruction(error)) << i << " " << error;
  EXPECT_TRUE(core.step_frame());
  EXPECT_TRUE(core.step_instruction(error)) << error;

  core.resume();
  EXPECT_EQ(core.request(), kCoreRun);
  EXPECT_TRUE(has(core.run_status(), "\"run\":\"running\""));
  EXPECT_FALSE(core.step_instruction(error));
  EXPECT_EQ(error, "core not parked (running/wedged) \xE2\x80\x94 pause first");
  // A step during the run finishes the running frame, then exactly one more.
  EXPECT_TRUE(core.step_frame());
  EXPECT_EQ(core.request(), kCoreIdle);
  ASSERT_TRUE(core.park(kParkMs));
  EXPECT_TRUE(core.parked());

  core.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core.stop();  // a quit posted during a burst is not lost
  EXPECT_FALSE(core.step_frame());
}

uint64_t number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + key.size() + 3));
}

// Another thread asks for the status while the core runs: every answer is one
// published set (the frame and vblank counters move together on a halted
// machine), and a parked core answers with the machine as it stands.
TEST_F(CoreThreadTest, RunStatusWhileRunningIsOnePublishedSet) {
  CoreThread core(session);
  ASSERT_TRUE(core.start());
  const uint64_t offset = g_runtime_vblank_count - session.machine->ppu.frame_counter();
  core.resume();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> answers{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string status = core.run_status();
      if (number_after(status, "vblank_starts") - number_after(status, "frame") != offset) ++torn;
      ++answers;
    }
  });
  // Until the reader has had many answers from a core that has run frames, however long a
  // loaded machine takes to schedule the two threads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((answers.load() < 100 || number_after(core.run_status(), "frame") == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool stood = core.park(kParkMs);
  done = true;
  reader.join();
  ASSERT_TRUE(stood);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(answers.load(), 0);
  EXPECT_GT(session.machine->ppu.frame_counter(), 0u);
  g_cpu.R[15] = 0x08001234u;  // changed while parked: seen at once
  const std::string parked = core.run_status();
  EXPECT_TRUE(has(parked, "\"pc\":\"0x08001234\"")) << parked;
  EXPECT_EQ(number_after(parked, "frame"), session.machine->ppu.frame_counter());
  core.stop();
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
