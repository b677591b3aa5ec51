/*
 * Checks the runtime's stack of expected return addresses by pushing, cancelling, returning and
 * restoring, then reading back its contents, depth and low water. The stack is global, so the
 * fixture starts the runtime afresh before each test. Restored entries are host-less and are
 * counted by the low water from the bottom up, while pushed entries are live and lie above them. A
 * push onto a full stack evicts the older half of the host-less entries, or aborts when there are
 * none.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/runtime.h"

namespace {

class CallReturnStackTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_arm_begin(); }
  static std::vector<uint32_t> entries() {
    const uint32_t* e = runtime_call_return_stack();
    return std::vector<uint32_t>(e, e + runtime_call_return_depth());
  }
  // Addresses step by 4, so entries are distinct and have bit 0 clear, as the stack stores them.
  static void fill(uint32_t n, uint32_t first = 0x08000000u) {
    for (uint32_t i = 0; i < n; ++i) runtime_call_push_return(first + 4 * i);
  }
};

TEST_F(CallReturnStackTest, PushReturnCancelTable) {
  struct Step {
    char op;  // p push, r should_return, c cancel
    uint32_t addr;
    uint32_t answer;  // should_return only
    std::vector<uint32_t> after;
  };
  const Step steps[] = {
      {'p', 0x08000101u, 0, {0x08000100u}},  // bit 0 ignored
      {'p', 0x08000200u, 0, {0x08000100u, 0x08000200u}},
      {'p', 0x08000100u, 0, {0x08000100u, 0x08000200u, 0x08000100u}},
      {'r', 0x08000101u, 1, {0x08000100u, 0x08000200u}},  // newer of two equal entries
      {'c', 0x08000100u, 0, {0x08000100u, 0x08000200u}},  // not on top: nothing
      {'c', 0x08000201u, 0, {0x08000100u}},
      {'p', 0x08000300u, 0, {0x08000100u, 0x08000300u}},
      {'r', 0x08000400u, 0, {0x08000100u, 0x08000300u}},  // not found
      {'r', 0x08000100u, 1, {}},                          // deeper entry drops those above
      {'r', 0x08000100u, 0, {}},
      {'c', 0x08000100u, 0, {}},
  };
  for (const Step& s : steps) {
    if (s.op == 'p') runtime_call_push_return(s.addr);
    if (s.op == 'c') runtime_call_cancel_return(s.addr);
    if (s.op == 'r') {
      EXPECT_EQ(runtime_call_should_return(s.addr), s.answer) << std::hex << s.addr;
    }
    EXPECT_EQ(entries(), s.after) << s.op << " " << std::hex << s.addr;
  }
}

TEST_F(CallReturnStackTest, RestoreMakesEntriesHostlessAndClampsTo1024) {
  std::vector<uint32_t> src(1500);
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = 0x02000000u + 4 * i;
  runtime_call_return_restore(src.data(), 1500);
  EXPECT_EQ(runtime_call_return_depth(), 1024u);
  EXPECT_EQ(runtime_call_return_low_water(), 1024u);
  EXPECT_EQ(runtime_call_return_stack()[1023], src[1023]);
  // The counter may already be above zero from an earlier test, so only its increase is checked.
  const uint64_t evictions = g_runtime_call_evictions;
  testing::internal::CaptureStderr();
  runtime_call_push_return(0x08000000u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_runtime_call_evictions, evictions + 1);
  // All 1,024 entries are host-less, so the push drops 512 from the bottom: src[512] moves to
  // index 0 and the new entry makes 513.
  EXPECT_EQ(runtime_call_return_depth(), 1024u - 512u + 1u);
  EXPECT_EQ(runtime_call_return_low_water(), 512u);
  EXPECT_EQ(runtime_call_return_stack()[0], src[512]);
}

TEST_F(CallReturnStackTest, EvictionOfTheOlderHostlessHalfAndItsMessage) {
  // Ten host-less entries, then live ones up to a full stack.
  std::vector<uint32_t> src(10);
  for (uint32_t i = 0; i < 10; ++i) src[i] = 0x03000000u + 4 * i;
  runtime_call_return_restore(src.data(), 10);
  fill(1014);
  ASSERT_EQ(runtime_call_return_depth(), 1024u);
  const uint64_t before = g_runtime_call_evictions;
  testing::internal::CaptureStderr();
  runtime_call_push_return(0x09000000u);
  const std::string err = testing::internal::GetCapturedStderr();
  // 1,024 - 5 evicted + 1 pushed.
  EXPECT_EQ(runtime_call_return_depth(), 1020u);
  EXPECT_EQ(runtime_call_return_low_water(), 5u);
  // Half of ten is five, so the sixth restored entry, 0x03000000 + 4 * 5, is now the bottom one.
  EXPECT_EQ(runtime_call_return_stack()[0], 0x03000014u);
  EXPECT_EQ(runtime_call_return_stack()[1019], 0x09000000u);
  // The message ends in a running eviction number, so its exact text holds only for the first
  // eviction in the process.
  if (before == 0) {
    EXPECT_EQ(err,
              "runtime_arm: evicted 5 host-less call-return entries at return_pc=0x09000000 (eviction #1)\n");
  }
}

TEST_F(CallReturnStackTest, ReturnsLowerTheLowWater) {
  std::vector<uint32_t> src = {0x100, 0x200, 0x300};
  runtime_call_return_restore(src.data(), 3);
  fill(2, 0x08000000u);
  // The match at index 1 drops itself and the three entries above it. Only 0x100 remains, so the
  // low water has to fall from 3 to 1 with the depth.
  EXPECT_EQ(runtime_call_should_return(0x200), 1u);
  EXPECT_EQ(runtime_call_return_depth(), 1u);
  EXPECT_EQ(runtime_call_return_low_water(), 1u);
}

using CallReturnStackDeathTest = CallReturnStackTest;

TEST_F(CallReturnStackDeathTest, FullStackWithoutHostlessEntriesAborts) {
  fill(1024);
  EXPECT_DEATH(runtime_call_push_return(0x08001235u),
               "runtime_arm: generated call-return stack overflow at return_pc=0x08001234");
}

}  // namespace
