// The irq_leave fixture through a host linked with its generated units and the test BIOS's.
#include "selfheal/guest_shapes.h"

namespace {

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GuestShapes, HandlerThatNeverReturnsThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TEST(GuestShapes, HandlerThatNeverReturnsThroughGeneratedCode) { guest_shapes::expect_irq_leave_pass(false); }
#endif

}  // namespace
