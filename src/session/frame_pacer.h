// Holds a windowed session to the GBA frame rate: sleeps to an absolute
// deadline, yields through the last fraction, tolerates 1.5 ms of lateness
// without drift, catches up at most 15 frames and resynchronises after a stall.
#pragma once

#include <cstdint>

namespace tessel {

// Time source and waits; the default uses the platform clock.
class PacerClock {
 public:
  virtual ~PacerClock() = default;
  virtual int64_t now_ns() = 0;
  virtual void sleep_until_ns(int64_t deadline_ns) = 0;
  virtual void yield() = 0;
};

PacerClock& system_pacer_clock();
// The clock windowed sessions pace with: the system clock unless another was
// put in its place (a test's). Set it only while no session runs; returns the
// clock it replaces, null meaning the system clock.
PacerClock& session_pacer_clock();
PacerClock* set_session_pacer_clock(PacerClock* clock);

inline constexpr double kGbaFrameRate = 16777216.0 / 280896.0;  // 59.72750056960583 Hz
inline constexpr int64_t kPacerLateToleranceNs = 1500000;
inline constexpr int64_t kPacerMaxCatchUpFrames = 15;

struct FramePacer {
  int64_t period = 0;
  int64_t deadline = 0;
  uint8_t uncapped = 0;
  PacerClock* clock = nullptr;
};

// Initialises for `rate` frames per second (<= 0: the GBA rate).
void pacer_init(FramePacer& pacer, double rate, PacerClock& clock);
// frames: guest frames since the previous presented frame.
void pacer_wait(FramePacer& pacer, uint64_t frames);
void pacer_reset(FramePacer& pacer);

}  // namespace tessel
