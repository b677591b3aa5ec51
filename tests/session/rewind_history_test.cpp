// Rewind history: ring size, capture order, the search for a target frame.
#include "session/rewind_history.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// The size is the number of captures in the span, rounded up, plus one: 1 s at interval 7 gives 60
// / 7, rounded up to 9, plus 1 = 10. An interval of 0 counts as 1, and 0 seconds means no ring.
TEST(RewindHistoryTest, RingSizeFromSecondsAndInterval) {
  struct Case {
    uint32_t seconds, interval;
    uint16_t expected;
  } cases[] = {{0, 15, 0}, {10, 15, 41}, {1, 0, 61}, {1, 7, 10}, {255, 1, 15301}};
  for (const Case& c : cases) {
    EXPECT_EQ(RewindHistory::ring_size_for(c.seconds, c.interval), c.expected) << c.seconds << "/" << c.interval;
  }
  EXPECT_EQ(RewindHistory(1, 0).interval(), 1u);
  EXPECT_FALSE(RewindHistory(0, 15).capture_due(100));
}

TEST(RewindHistoryTest, KeepsTheNewestEntriesAndFindsTargets) {
  RewindHistory h(1, 15);  // ring of 5
  ASSERT_EQ(h.ring_size(), 5);
  // Seven captures go into five places, so frames 0 and 15 fall out and index 0 is frame 30.
  for (uint64_t frame = 0; frame <= 90; frame += 15) h.push(frame, {static_cast<uint8_t>(frame)});
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.at(0).frame, 30u);
  EXPECT_EQ(h.at(4).frame, 90u);
  EXPECT_EQ(h.find_at_or_before(29), -1);
  EXPECT_EQ(h.find_at_or_before(30), 0);
  EXPECT_EQ(h.find_at_or_before(59), 1);
  EXPECT_EQ(h.find_at_or_before(1000), 4);
  // The argument is an index, and the entry at that index stays: frames 30 and 45 remain.
  h.drop_newer_than(1);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at(1).bytes, std::vector<uint8_t>{45});
  h.set_next_capture(60);
  EXPECT_FALSE(h.capture_due(59));
  EXPECT_TRUE(h.capture_due(60));
  h.clear();
  EXPECT_EQ(h.find_at_or_before(1000), -1);
}

TEST(RewindHistoryTest, DroppedEntriesLeaveTheirBufferForTheNextCapture) {
  RewindHistory h(1, 30);  // ring of 3
  ASSERT_EQ(h.ring_size(), 3);
  for (uint64_t frame = 0; frame <= 60; frame += 30) h.push(frame, std::vector<uint8_t>(64, 1));
  EXPECT_TRUE(h.take_spare().empty());
  // Noted before the push that evicts this entry. Finding the same address in the spare shows that
  // the allocation was reused, not replaced.
  const uint8_t* oldest = h.at(0).bytes.data();
  h.push(90, std::vector<uint8_t>(64, 2));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.at(0).frame, 30u);
  std::vector<uint8_t> spare = h.take_spare();
  EXPECT_TRUE(spare.empty());
  EXPECT_GE(spare.capacity(), 64u);
  EXPECT_EQ(spare.data(), oldest);
  h.give_spare(std::move(spare));
  EXPECT_EQ(h.take_spare().data(), oldest);
}

}  // namespace
}  // namespace tessel
