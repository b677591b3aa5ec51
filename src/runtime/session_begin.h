// The one reset that begins a session.
#pragma once

#include <span>

namespace tessel {

// State with static storage that lives for the whole process, which the
// session reset leaves alone; every other writable variable of the runtime,
// self-heal, machine and host libraries is entered in the state registry.
struct ProcessLifetimeState {
  const char* library;  // the archive it is defined in
  const char* symbol;   // as nm -C prints it, less "(anonymous namespace)::", parameter lists and ABI tags
  const char* rule;     // what keeps it for the process
};

std::span<const ProcessLifetimeState> process_lifetime_state();

}  // namespace tessel

extern "C" {
// Brings every piece of runtime, self-heal, view and host state of this
// program (or shared library) to the state of a fresh process, except what
// process_lifetime_state lists. Call with no machine running and no thread
// of the session alive; the next machine is attached after it.
void runtime_begin_session(void);
}
