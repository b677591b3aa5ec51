/*
 * Begins a session by handing the whole reset to the state registry.
 */
#include "runtime/session_begin.h"

#include "machine/state_registry.h"

extern "C" void runtime_begin_session(void) { tessel::state_reset(); }
