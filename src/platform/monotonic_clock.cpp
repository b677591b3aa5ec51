/*
 * Reads and sleeps on the same clock, so a deadline can be computed from monotonic_now_ns.
 */
#include "platform/monotonic_clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace tessel::platform {

int64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline_ns) {
  if (deadline_ns <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
  // The error comes back as the result, not in errno; an absolute deadline keeps retries from
  // lengthening the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void yield_thread() { sched_yield(); }

}  // namespace tessel::platform
