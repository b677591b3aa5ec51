// Monotonic time in nanoseconds and sleeping to an absolute deadline.
#pragma once

#include <cstdint>

namespace tessel::platform {

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_now_ns();

// Sleeps until the monotonic clock reaches deadline_ns (absolute); returns at
// once when it has passed. Interrupted sleeps are resumed.
void sleep_until_ns(int64_t deadline_ns);

// Gives up the rest of the time slice.
void yield_thread();

}  // namespace tessel::platform
