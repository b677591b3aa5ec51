// stops.gba through its generated units and the test BIOS's: the scheduler's stops leave
// what the guest sees alone.
#include "selfheal/stops_run.h"

#ifndef TESSEL_NO_GENERATED_UNITS
extern "C" const NativeDispatchEntry g_bios_dispatch_table[];
extern "C" const uint32_t g_bios_dispatch_count;
extern "C" const NativeDispatchEntry g_cart_dispatch_table[];
extern "C" const uint32_t g_cart_dispatch_count;
#endif

namespace {

class StopsGenerated : public selfheal_test::MachineTest {
 public:
  void SetUp() override {
    selfheal_test::MachineTest::SetUp();
#ifndef TESSEL_NO_GENERATED_UNITS
    g_runtime_bios_dispatch_table = g_bios_dispatch_table;
    g_runtime_bios_dispatch_count = g_bios_dispatch_count;
    g_runtime_cart_dispatch_table = g_cart_dispatch_table;
    g_runtime_cart_dispatch_count = g_cart_dispatch_count;
#endif
  }
};

TEST_F(StopsGenerated, SchedulerStopsLeaveGuestTimingAlone) {
#ifdef TESSEL_NO_GENERATED_UNITS
  GTEST_SKIP() << "no generated units";
#else
  if (!stops_test::fixtures_built()) GTEST_SKIP() << "fixtures not built";
  stops_test::expect_guest_timing_alone(*this, stops_test::Backend::dispatch);
  EXPECT_EQ(tessel::self_heal_interpreted_insns(), 0u);  // all of it generated code
#endif
}

}  // namespace
