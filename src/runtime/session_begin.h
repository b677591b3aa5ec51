// The one reset that begins a session.
#pragma once

extern "C" {
// Brings every piece of state with static storage of this program (or shared library) that
// the state registry enters to the state of a fresh process, except the entries that live for
// the process (TESSEL_PROCESS_LIFETIME). Call with no machine running and no thread of the
// session alive; the next machine is attached after it.
void runtime_begin_session(void);
}
