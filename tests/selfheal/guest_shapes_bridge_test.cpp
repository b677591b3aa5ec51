// The guest-shape fixtures through the interpreter bridge alone: no cartridge units linked.
#include "selfheal/guest_shapes.h"

namespace {

TEST(GuestShapes, FlashTailReachesItsPassWordThroughTheBridge) {
  guest_shapes::expect_pass_with_every_bios("flash_tail", guest_shapes::kFlashTailFrames);
}

TEST(GuestShapes, RamSwiReachesItsPassWordThroughTheBridge) {
  guest_shapes::expect_pass_with_every_bios("ram_swi", guest_shapes::kRamSwiFrames);
}

TEST(GuestShapes, HandlerThatNeverReturnsThroughTheBridge) { guest_shapes::expect_irq_leave_pass(false); }

TEST(GuestShapes, HandlerThatNeverReturnsThroughForcedInterpretation) { guest_shapes::expect_irq_leave_pass(true); }

TEST(GuestShapes, NestedInterruptsReturnThroughEveryLevelThroughTheBridge) {
  guest_shapes::expect_irq_nest_pass(false);
}

TEST(GuestShapes, NestedInterruptsReturnThroughEveryLevelThroughForcedInterpretation) {
  guest_shapes::expect_irq_nest_pass(true);
}

TEST(GuestShapes, GuestTimeFollowsTheModelThroughTheBridge) { guest_shapes::expect_timing_pass(false); }

TEST(GuestShapes, GuestTimeFollowsTheModelThroughForcedInterpretation) { guest_shapes::expect_timing_pass(true); }

}  // namespace

namespace {

// The instruction forms where back-ends once disagreed (tests/armv4t/codegen/asm/quirks.s) through
// the bridge and through forced interpretation, which lock-step with generated code does not
// reach: the state copies, the bus and the stops around the interpreter.
TEST(GuestShapes, QuirksReachTheirPassWordThroughTheBridgeAndForcedInterpretation) {
  const std::string test_bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced interpretation" : "the bridge");
    const std::string out = guest_shapes::run_cart("cg_quirks", test_bios, false, 10, forced);
    EXPECT_EQ(guest_shapes::g_result, 0x0000600Du) << std::hex << "result 0x" << guest_shapes::g_result << "\n" << out;
  }
}

}  // namespace
