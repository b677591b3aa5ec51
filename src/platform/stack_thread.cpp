/*
 * Runs a function on a pthread whose stack size is fixed by attributes before creation. start
 * passes the function and its argument in a heap block that the new thread frees once the function
 * returns; join waits for that and makes the object ready for another start.
 */
#include "platform/stack_thread.h"

#include <pthread.h>

#include <memory>

namespace tessel::platform {

namespace {

struct Start {
  void (*main)(void*);
  void* arg;
};

void* thread_main(void* start) {
  const std::unique_ptr<Start> s(static_cast<Start*>(start));
  s->main(s->arg);
  return nullptr;
}

}  // namespace

// The handle is stored as a uint64_t, so the cast in start must not lose bits.
static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

bool StackThread::start(size_t stack_bytes, void (*main)(void*), void* arg) {
  if (running_) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  auto start = std::make_unique<Start>(Start{main, arg});
  pthread_t thread{};
  const bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                  pthread_create(&thread, &attr, thread_main, start.get()) == 0;
  pthread_attr_destroy(&attr);
  // No thread took the block, so the unique_ptr still owns it and frees it here.
  if (!ok) return false;
  start.release();  // the thread owns it now
  handle_ = static_cast<uint64_t>(thread);
  running_ = true;
  return true;
}

void StackThread::join() {
  if (!running_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  running_ = false;
}

}  // namespace tessel::platform
