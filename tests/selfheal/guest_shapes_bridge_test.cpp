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

}  // namespace
