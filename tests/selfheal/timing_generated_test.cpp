// The timing fixture through a host linked with its generated units and the test BIOS's:
// ROM code and the RAM windows run as generated code.
#include "selfheal/guest_shapes.h"

namespace {

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GuestShapes, GuestTimeFollowsTheModelThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TEST(GuestShapes, GuestTimeFollowsTheModelThroughGeneratedCode) { guest_shapes::expect_timing_pass(false); }
#endif

}  // namespace
