/*
 * Drives the frame pacer with a clock that the test controls, so that deadlines can be worked out
 * to the nanosecond and no real time is spent. The fixture sets up the pacer on that clock before
 * each test; pacer_wait then moves the time through sleep_until_ns and yield, and the tests read
 * the deadline, the time and the call counts. A wait that comes early or slightly late builds on
 * the old deadline, while one that comes too late starts again from the current time.
 */
#include "session/frame_pacer.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// Time moves only when the pacer sleeps or yields, or when the test says so.
class FakeClock final : public PacerClock {
 public:
  int64_t now_ns() override { return now; }
  void sleep_until_ns(int64_t deadline) override {
    ++sleeps;
    if (deadline > now) now = deadline + oversleep;
  }
  void yield() override {
    ++yields;
    // Each yield costs a microsecond, so a loop that yields until the deadline comes to an end.
    now += 1000;
  }
  int64_t now = 1'000'000'000;
  int64_t oversleep = 0;
  int sleeps = 0;
  int yields = 0;
};

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override { pacer_init(pacer, 0, clock); }
  FakeClock clock;
  FramePacer pacer;
};

TEST_F(PacerTest, PeriodIsTheGbaFrameTime) {
  // A rate of 0 selects the GBA's own: 280896 cycles at 16777216 Hz take 16.742706 ms.
  EXPECT_EQ(pacer.period, 16'742'706);
  EXPECT_EQ(pacer.deadline, clock.now + pacer.period);
  FramePacer other;
  pacer_init(other, 60.0, clock);
  EXPECT_EQ(other.period, 16'666'667);
}

TEST_F(PacerTest, OnTimeFramesKeepTheScheduleWithoutDrift) {
  const int64_t first = pacer.deadline;
  for (int i = 0; i < 5; ++i) pacer_wait(pacer, 1);
  EXPECT_EQ(pacer.deadline, first + 5 * pacer.period);
  // The first wait ends at the first deadline, so five waits span four more periods.
  EXPECT_GE(clock.now, first + 4 * pacer.period);
  EXPECT_LT(clock.now, first + 4 * pacer.period + 1'500'000);
  EXPECT_GT(clock.sleeps, 0);
}

TEST_F(PacerTest, LatenessWithinToleranceKeepsScheduleBeyondItRestarts) {
  struct Case {
    int64_t late_ns;
    // A delay of exactly 1.5 ms still keeps the schedule; 1.6 ms does not.
    bool keeps;
  } cases[] = {{0, true}, {1'000'000, true}, {1'500'000, true}, {1'600'000, false}, {2'000'000, false}};
  for (const Case& c : cases) {
    pacer_init(pacer, 0, clock);
    const int64_t deadline = pacer.deadline;
    clock.now = deadline + c.late_ns;
    pacer_wait(pacer, 1);
    if (c.keeps) {
      EXPECT_EQ(pacer.deadline, deadline + pacer.period) << c.late_ns;
    } else {
      EXPECT_EQ(pacer.deadline, clock.now + pacer.period) << c.late_ns;
    }
  }
}

TEST_F(PacerTest, StallResynchronisesWithoutBurst) {
  clock.now += 2'000'000'000;
  const int sleeps = clock.sleeps;
  pacer_wait(pacer, 1);
  EXPECT_EQ(clock.sleeps, sleeps);  // no wait
  EXPECT_EQ(pacer.deadline, clock.now + pacer.period);
  const int64_t before = clock.now;
  pacer_wait(pacer, 1);
  EXPECT_GE(clock.now, before + pacer.period);  // the next frame is paced again
}

TEST_F(PacerTest, CatchUpIsCappedAtFifteenFrames) {
  const int64_t deadline = pacer.deadline;
  const int64_t now = clock.now;
  // Of the 40 frames only 15 count.
  pacer_wait(pacer, 40);
  // Waits up to deadline + 15 periods, then schedules one more period.
  EXPECT_EQ(pacer.deadline, deadline + 16 * pacer.period);
  EXPECT_GE(clock.now, deadline + 15 * pacer.period);
  EXPECT_GT(clock.now, now);
}

TEST_F(PacerTest, UncappedNeverWaitsAndFollowsTheClock) {
  pacer.uncapped = 1;
  for (int i = 0; i < 3; ++i) {
    clock.now += 123;
    pacer_wait(pacer, 1);
    EXPECT_EQ(pacer.deadline, clock.now);
  }
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(clock.yields, 0);
}

TEST_F(PacerTest, ResetStartsFromNow) {
  clock.now += 5'000'000'000;
  pacer_reset(pacer);
  EXPECT_EQ(pacer.deadline, clock.now + pacer.period);
}

TEST_F(PacerTest, OversleepingKernelStillEndsOnTheDeadline) {
  clock.oversleep = 300'000;  // the sleep ends 0.3 ms after its target
  const int64_t deadline = pacer.deadline;
  pacer_wait(pacer, 1);
  EXPECT_GE(clock.now, deadline);
  EXPECT_EQ(pacer.deadline, deadline + pacer.period);
}

}  // namespace
}  // namespace tessel
