/*
 * Runs the alu cartridge for 10 frames, or skips without units.
 */
#include "generated_host.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(GeneratedHost, alu_ReachesItsPassWordThroughGeneratedCode) { GTEST_SKIP() << "no generated units"; }
#else
TESSEL_GENERATED_CART_TEST(alu, 10)
#endif
