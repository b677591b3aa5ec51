/*
 * Runs the mem cartridge for 10 frames, or skips without units.
 */
#include "generated_host.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GeneratedHost, mem_ReachesItsPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TESSEL_GENERATED_CART_TEST(mem, 10)
#endif
