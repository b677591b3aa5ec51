// Threads with a stack of the size asked for, as guest code needs.
#include "platform/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

namespace tessel::platform {
namespace {

struct Seen {
  std::atomic<bool> ran{false};
  size_t stack = 0;
};

void record(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &seen->stack);
  pthread_attr_destroy(&attr);
  seen->ran = true;
}

TEST(StackThread, RunsOnTheStackAskedForAndJoins) {
  constexpr size_t kStack = 24u << 20;
  Seen seen;
  StackThread thread;
  EXPECT_FALSE(thread.running());
  thread.join();  // nothing runs: nothing to wait for
  ASSERT_TRUE(thread.start(kStack, record, &seen));
  EXPECT_TRUE(thread.running());
  EXPECT_FALSE(thread.start(kStack, record, &seen));  // one thread at a time
  thread.join();
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(seen.ran);
  EXPECT_GE(seen.stack, kStack);
  // Joined, the object starts another.
  Seen again;
  ASSERT_TRUE(thread.start(kStack, record, &again));
  thread.join();
  EXPECT_TRUE(again.ran);
}

TEST(StackThread, RefusedStartRunsNothing) {
  Seen seen;
  StackThread thread;
  EXPECT_FALSE(thread.start(1, record, &seen));  // below the system's least stack
  EXPECT_FALSE(thread.running());
  EXPECT_FALSE(seen.ran);
}

}  // namespace
}  // namespace tessel::platform
