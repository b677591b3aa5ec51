// Savestate loads judged before the session takes them, the irq fixture run through its
// generated units and the test BIOS's.
#include "session/state_trial_session.h"

#ifdef TESSEL_NO_GENERATED_UNITS
TEST(StateTrialThroughGeneratedCode, Units) { GTEST_SKIP() << "no generated units"; }
#else
TESSEL_STATE_TRIAL_TESTS(StateTrialThroughGeneratedCode)
#endif
