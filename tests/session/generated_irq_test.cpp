#include "generated_host.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GeneratedHost, irq_ReachesItsPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TESSEL_GENERATED_CART_TEST(irq, 30)
#endif
