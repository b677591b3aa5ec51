/*
 * Exercises runtime_should_yield(), which returns 0 when the guest may continue and 1 when it must
 * yield. Most tests raise a vblank, poll, and check the result along with the number of presents
 * or the global flags. Other yield causes covered are a stop request, a requested unwind, call
 * depth, host stack use, a break PC, a halt and the force-interpret hook. Much of this state is
 * global, so several tests put back what they changed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/runtime_poll.h"
#include "runtime_fixture.h"

namespace {

using tessel::test::MachineTest;

class YieldTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    presents_ = 0;
    runtime_set_present_callback([this] {
      ++presents_;
      return stop_;
    });
  }
  // Raises the counter together with the poll flag, as a new frame needs both: the count to
  // compare with the last presented one, and the flag to have the poll look at it.
  void vblank() {
    ++g_runtime_vblank_count;
    tessel::detail::poll_set(tessel::detail::kPollVblank);
  }
  int presents_ = 0;
  bool stop_ = false;
};

TEST_F(YieldTest, OnePresentPerNewVblankAndContinueInPlace) {
  g_cpu.cpsr = CPU_MODE_USR;
  g_cpu.R[15] = 0x08000100u;
  EXPECT_EQ(runtime_should_yield(), 0);
  vblank();
  vblank();
  EXPECT_EQ(runtime_should_yield(), 0);  // presented in place
  EXPECT_EQ(runtime_should_yield(), 0);
  EXPECT_EQ(presents_, 1);
  // The present catches up with the current count instead of advancing by one, so two vblanks
  // between polls cost a single present.
  EXPECT_EQ(g_runtime_last_presented_vblank, g_runtime_vblank_count);
}

// A blocked present is postponed, not dropped. The single vblank raised here survives the polls in
// SVC mode and at IRQ depth 1, and is presented once the depth returns to 0. SYS mode itself does
// not block it.
TEST_F(YieldTest, NoPresentInsideAHandlerOrPrivilegedMode) {
  vblank();
  g_cpu.cpsr = CPU_MODE_SVC;
  EXPECT_EQ(runtime_should_yield(), 0);
  g_cpu.cpsr = CPU_MODE_SYS;
  g_runtime_irq_depth = 1;
  EXPECT_EQ(runtime_should_yield(), 0);
  EXPECT_EQ(presents_, 0);
  g_runtime_irq_depth = 0;
  EXPECT_EQ(runtime_should_yield(), 0);
  EXPECT_EQ(presents_, 1);
}

// With nobody to present in place, the poll yields instead. That uses up the vblank, so the second
// poll continues.
TEST_F(YieldTest, WithoutACallbackTheFirstPollAfterVblankYields) {
  runtime_set_present_callback(nullptr);
  vblank();
  EXPECT_EQ(runtime_should_yield(), 1);
  EXPECT_EQ(runtime_should_yield(), 0);
}

TEST_F(YieldTest, StopRequestYieldsUntilANewCallback) {
  stop_ = true;
  vblank();
  EXPECT_EQ(runtime_should_yield(), 1);
  // No new vblank has arrived, so this result comes from the latched stop request. Installing
  // another callback is what clears it.
  EXPECT_EQ(runtime_should_yield(), 1);
  EXPECT_EQ(g_runtime_stop_requested, 1);
  runtime_set_present_callback([] { return false; });
  EXPECT_EQ(runtime_should_yield(), 0);
}

// A request made outside a callback is ignored. One made inside is consumed by the same poll, so
// it yields once and leaves no deferred unwind behind.
TEST_F(YieldTest, UnwindRequestedInsideTheCallbackOnly) {
  runtime_request_present_unwind();
  EXPECT_EQ(g_runtime_deferred_unwind, 0);
  runtime_set_present_callback([] {
    runtime_request_present_unwind();
    return false;
  });
  vblank();
  EXPECT_EQ(runtime_should_yield(), 1);
  EXPECT_EQ(g_runtime_deferred_unwind, 0);
  EXPECT_EQ(runtime_should_yield(), 0);
}

TEST_F(YieldTest, CallDepthLimitUnwindsWithPowerOfTwoMessages) {
  // Nothing pops these 600 entries, so each of the three polls exceeds the limit of 512 and
  // yields. Only counts 1 and 2 print a message; the third unwind is silent.
  for (uint32_t i = 0; i < 600; ++i) runtime_call_push_return(0x08000000u + 4 * i);
  g_cpu.R[15] = 0x08001234u;
  std::string all;
  for (int k = 0; k < 3; ++k) {
    vblank();
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_should_yield(), 1);
    all += testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(all,
            "runtime: present-in-place call-depth unwind depth=600 limit=512 count=1 pc=0x08001234\n"
            "runtime: present-in-place call-depth unwind depth=600 limit=512 count=2 pc=0x08001234\n");
}

TEST_F(YieldTest, HostStackBudgetUnwinds) {
  volatile char here = 0;
  // The host stack grows downwards, so a mark 3 MiB above this local looks like at least 3 MiB of
  // use, well over the 1 MiB budget.
  g_runtime_host_stack_mark = reinterpret_cast<uintptr_t>(&here) + (size_t{3} << 20);
  vblank();
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_should_yield(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("runtime: present-in-place host-stack unwind used="), std::string::npos) << err;
  EXPECT_NE(err.find(" budget=1048576 guest_depth=0 count=1 "), std::string::npos) << err;
  runtime_mark_host_stack();  // the mark is now this frame: well within budget
  vblank();
  EXPECT_EQ(runtime_should_yield(), 0);
  g_runtime_host_stack_mark = 0;
}

// The debug server sets the break PC from its own thread while the guest polls.
TEST_F(YieldTest, BreakPcSetFromAnotherThreadStopsThePoll) {
  g_cpu.R[15] = 0x08000200u;
  // Relaxed order is enough because the break PC is the only data passed between the threads.
  std::thread server([] { __atomic_store_n(&g_runtime_break_pc, 0x08000200u, __ATOMIC_RELAXED); });
  while (runtime_should_yield() == 0) {
  }
  server.join();
  EXPECT_EQ(runtime_should_yield(), 1);
  __atomic_store_n(&g_runtime_break_pc, 0u, __ATOMIC_RELAXED);
  EXPECT_EQ(runtime_should_yield(), 0);
}

// These conditions are not used up by a poll as a vblank is: each keeps yielding until its
// variable is cleared.
TEST_F(YieldTest, BreakPcAndHaltYieldEveryPoll) {
  g_cpu.R[15] = 0x08000200u;
  g_runtime_break_pc = 0x08000200u;
  EXPECT_EQ(runtime_should_yield(), 1);
  EXPECT_EQ(runtime_should_yield(), 1);
  g_runtime_break_pc = 0;
  EXPECT_EQ(runtime_should_yield(), 0);
  bus_write_u8(0x04000301u, 0);  // HALTCNT
  ASSERT_EQ(bus_->io.halted, 1);
  EXPECT_EQ(runtime_should_yield(), 1);
  EXPECT_EQ(runtime_should_yield(), 1);
  bus_->io.halted = 0;
  EXPECT_EQ(runtime_should_yield(), 0);
}

TEST_F(YieldTest, BiosLatchFollowsPollsInsideTheBios) {
  g_cpu.cpsr = CPU_MODE_SVC;
  g_cpu.R[15] = 0x08000000u;
  runtime_should_yield();  // outside the BIOS: the poll drops back to its fast path
  // A marker value shows whether a poll rewrites the latch. The first poll at 0x120 leaves it
  // alone, because changing R[15] by itself does not arm the upkeep; the lookup of a BIOS address
  // does.
  bus_->bios_latch = 0x12345678u;
  g_cpu.R[15] = 0x00000120u;
  runtime_should_yield();
  EXPECT_EQ(bus_->bios_latch, 0x12345678u);
  runtime_dispatch_lookup(0x00000008u);  // entering the BIOS arms the latch upkeep
  g_cpu.R[15] = 0x00000120u;
  runtime_should_yield();
  EXPECT_EQ(bus_->bios_latch, bus_->open_bus_value(0x120u, false));
}

TEST_F(YieldTest, ForceInterpretHookClaimUnlessMarked) {
  g_runtime_force_interp_hook = [](uint32_t pc, uint32_t) { return pc == 0x08000300u; };
  g_cpu.R[15] = 0x08000300u;
  EXPECT_EQ(runtime_should_yield(), 1);
  // The hook still claims this PC, but a nonzero marker overrides it.
  g_runtime_force_interp_marker = 1;
  EXPECT_EQ(runtime_should_yield(), 0);
  g_runtime_force_interp_marker = 0;
  g_runtime_force_interp_hook = nullptr;
}

TEST(YieldSwitchesDeathTest, LimitsFromTheEnvironment) {
  // The threadsafe style runs each statement in a freshly executed process, so the variables set
  // for one case cannot reach the next.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* depth;
    const char* stack_kb;
    uint32_t want_depth;
    size_t want_budget;
  } cases[] = {{"0", "32", 512, 1048576}, {"5000", "70000", 512, 1048576}, {"0x10", "64", 16, 65536},
               {"010", "65536", 8, size_t{65536} * 1024}};
  // Out-of-range values fall back to the defaults: depths 0 and 5000 give 512, and 32 or 70000 KB
  // give 1 MiB. Prefixes select the number base, so "0x10" is 16 and "010" is octal 8.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          setenv("TESSEL_PRESENT_IN_PLACE_CALL_DEPTH", c.depth, 1);
          setenv("TESSEL_PRESENT_IN_PLACE_STACK_KB", c.stack_kb, 1);
          const bool ok = runtime_present_call_depth_limit() == c.want_depth &&
                          runtime_present_stack_budget() == c.want_budget;
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.depth << " " << c.stack_kb;
  }
}

}  // namespace

namespace {

using tessel::test::MachineTest;

TEST_F(MachineTest, PresentCallbackReplacedFromInsideItself) {
  static int first = 0, second = 0;
  // Statics keep their values when the test is repeated in one process, so they are reset here.
  first = second = 0;
  runtime_set_present_callback([] {
    ++first;
    runtime_set_present_callback([] {
      ++second;
      return false;
    });
    return false;  // the replacement must not clear a stop it never saw
  });
  // The first poll runs the outer callback, which installs the inner one; the other two polls run
  // the inner one. That gives counts of 1 and 2.
  for (int i = 0; i < 3; ++i) {
    ++g_runtime_vblank_count;
    tessel::detail::poll_set(tessel::detail::kPollVblank);
    EXPECT_EQ(runtime_should_yield(), 0);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
