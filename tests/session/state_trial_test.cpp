// Savestate loads judged before the session takes them, the irq fixture run through the
// interpreter bridge alone.
#include "session/state_trial_session.h"

TESSEL_STATE_TRIAL_TESTS(StateTrialThroughTheBridge)
