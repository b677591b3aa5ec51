// The irq_nest fixture through a host linked with its generated units and the test BIOS's.
#include "selfheal/guest_shapes.h"

namespace {

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GuestShapes, NestedInterruptsReturnThroughEveryLevelThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TEST(GuestShapes, NestedInterruptsReturnThroughEveryLevelThroughGeneratedCode) {
  guest_shapes::expect_irq_nest_pass(false);
}
#endif

}  // namespace
