// Running a call that might wait on a FIFO, or that must meet the file permissions an ordinary
// user meets, from a test.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

namespace tessel::test {

// The user and group an unprivileged call runs as when the test runs as root.
constexpr unsigned kNobody = 65534;

// Runs call on its own thread, which a signal interrupts again and again until the call returns:
// an open that waits for a FIFO's other end then fails with EINTR instead of hanging the test, so
// waiting shows as a wrong result, never as a hang or a time-out. With unprivileged, the thread's
// file accesses are checked as user nobody's when the test runs as root (as its own otherwise);
// *unprivileged_ok, when given, tells whether that took.
template <class Call>
auto call_interrupted(Call call, bool unprivileged = false, bool* unprivileged_ok = nullptr) {
  struct sigaction wake {}, old {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART: a waiting open returns EINTR
  sigaction(SIGUSR2, &wake, &old);
  std::atomic<bool> done{false};
  bool lowered = true;
  decltype(call()) result{};
  std::thread worker([&] {
    if (unprivileged && ::geteuid() == 0) {
      // Per thread: the file-system ids alone, which also drop root's file capabilities.
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
      lowered = static_cast<unsigned>(::setfsuid(kNobody)) == kNobody;
    }
    if (lowered) result = call();
    if (unprivileged && ::geteuid() == 0) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
    done.store(true);
  });
  while (!done.load()) {
    pthread_kill(worker.native_handle(), SIGUSR2);
    sched_yield();
  }
  worker.join();
  sigaction(SIGUSR2, &old, nullptr);
  if (unprivileged_ok != nullptr) *unprivileged_ok = lowered;
  return result;
}

}  // namespace tessel::test
