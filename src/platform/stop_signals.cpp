/*
 * Turns SIGTERM and SIGINT into readable events: open blocks both signals and makes a signalfd for
 * them, a wait watches that descriptor, and taken reads one signal from it. The signals stay
 * blocked after the object is destroyed, since the destructor only closes the descriptor.
 */
#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tessel::platform {

StopSignals::~StopSignals() {
  if (handle_ != ~uint64_t{0}) ::close(static_cast<int>(handle_));
}

bool StopSignals::open(const char** failed) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked in every thread (they inherit the mask), the signals stay pending for the descriptor.
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    *failed = "sigprocmask";
    return false;
  }
  const int fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    *failed = "signalfd";
    return false;
  }
  handle_ = static_cast<uint64_t>(fd);
  return true;
}

// The descriptor is non-blocking, so with nothing pending the read fails and gives 0 at once.
int StopSignals::taken() {
  if (handle_ == ~uint64_t{0}) return 0;
  signalfd_siginfo info{};
  const ssize_t n = ::read(static_cast<int>(handle_), &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace tessel::platform
