// The ram_swi fixture through a host linked with its generated units and the test BIOS's.
#include "selfheal/guest_shapes.h"

namespace {

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GuestShapes, RamSwiReachesItsPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TEST(GuestShapes, RamSwiReachesItsPassWordThroughGeneratedCode) {
  guest_shapes::expect_pass_with_every_bios("ram_swi", guest_shapes::kRamSwiFrames);
}
#endif

}  // namespace
