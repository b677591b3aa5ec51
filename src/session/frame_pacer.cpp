/*
 * Paces presented frames against an absolute deadline kept in FramePacer, with time and waiting
 * supplied by a PacerClock so that another clock can stand in. pacer_init has to come first, since
 * pacer_wait and pacer_reset use the clock pointer it stores. When capped, pacer_wait waits for
 * the deadline and then sets the next one.
 */
#include "session/frame_pacer.h"

#include <algorithm>

#include "base/state_entry.h"
#include "platform/monotonic_clock.h"

namespace tessel {
namespace {

class SystemPacerClock final : public PacerClock {
 public:
  int64_t now_ns() override { return platform::monotonic_now_ns(); }
  void sleep_until_ns(int64_t deadline_ns) override { platform::sleep_until_ns(deadline_ns); }
  void yield() override { platform::yield_thread(); }
};

PacerClock* g_session_clock = nullptr;
TESSEL_PROCESS_LIFETIME(g_session_clock,
    "a clock the caller of run_game lends its sessions (a test), null for the system clock");

}  // namespace

PacerClock& system_pacer_clock() {
  static SystemPacerClock clock;
  TESSEL_PROCESS_LIFETIME(clock, "the system clock, which holds nothing");
  return clock;
}

PacerClock& session_pacer_clock() { return g_session_clock != nullptr ? *g_session_clock : system_pacer_clock(); }

PacerClock* set_session_pacer_clock(PacerClock* clock) {
  PacerClock* previous = g_session_clock;
  g_session_clock = clock;
  return previous;
}

void pacer_init(FramePacer& pacer, double rate, PacerClock& clock) {
  // Written as a negation so that NaN also falls back to the GBA rate.
  if (!(rate > 0)) rate = kGbaFrameRate;
  pacer.clock = &clock;
  // Adding 0.5 rounds to the nearest nanosecond: the GBA rate gives 16742706.
  pacer.period = static_cast<int64_t>(1e9 / rate + 0.5);
  pacer.deadline = clock.now_ns() + pacer.period;
}

void pacer_reset(FramePacer& pacer) { pacer.deadline = pacer.clock->now_ns() + pacer.period; }

void pacer_wait(FramePacer& pacer, uint64_t frames) {
  PacerClock& clock = *pacer.clock;
  int64_t now = clock.now_ns();
  if (pacer.uncapped) {
    // The deadline follows the present time, so capping again does not start from a stale one.
    pacer.deadline = now;
    return;
  }
  if (frames > 1) {
    // With frames at 3, two extra periods are added.
    const int64_t extra = static_cast<int64_t>(std::min<uint64_t>(frames - 1, kPacerMaxCatchUpFrames));
    pacer.deadline += extra * pacer.period;
  }
  // More than a period behind: start afresh instead of rushing frames out.
  if (now > pacer.deadline + pacer.period) {
    pacer.deadline = now + pacer.period;
    return;
  }
  // The kernel's sleep ends on the deadline or just after it; only an early wake-up is yielded out.
  if (pacer.deadline > now) clock.sleep_until_ns(pacer.deadline);
  now = clock.now_ns();
  while (now < pacer.deadline) {
    clock.yield();
    now = clock.now_ns();
  }
  if (now <= pacer.deadline + kPacerLateToleranceNs) {
    // Stepping from the deadline, not from now, keeps a 1 ms late wake-up from adding up.
    pacer.deadline += pacer.period;
  } else {
    pacer.deadline = now + pacer.period;
  }
}

}  // namespace tessel
