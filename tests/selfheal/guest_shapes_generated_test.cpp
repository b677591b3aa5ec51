// The guest-shape fixtures through a host linked with their generated units and the test BIOS's.
#include "selfheal/guest_shapes.h"

namespace {

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GuestShapes, ReachTheirPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TEST(GuestShapes, ReachTheirPassWordThroughGeneratedCode) { guest_shapes::run_every_shape(); }
#endif

}  // namespace
