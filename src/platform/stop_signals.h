// The signals that ask a server to stop (SIGTERM, SIGINT), taken as an event instead of ending
// the process in the middle of an answer. Not copyable: it owns the handle a wait watches.
#pragma once

#include <cstdint>

namespace tessel::platform {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // Call before any thread starts: from then on the signals wait for taken() instead of
  // stopping the process. False (with the failing step in *failed) when the system refuses.
  bool open(const char** failed);
  // What udp_wait watches; kUdpNoSocket before open().
  uint64_t handle() const { return handle_; }
  // The number of the signal that came, 0 when none did.
  int taken();

 private:
  uint64_t handle_ = ~uint64_t{0};
};

}  // namespace tessel::platform
