// The flash_tail fixture through a host linked with its generated units and the test BIOS's.
#include "selfheal/guest_shapes.h"

namespace {

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GuestShapes, FlashTailReachesItsPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TEST(GuestShapes, FlashTailReachesItsPassWordThroughGeneratedCode) {
  guest_shapes::expect_pass_with_every_bios("flash_tail", guest_shapes::kFlashTailFrames);
}
#endif

}  // namespace
