// Threads that run guest code get deep explicit stacks.
#include "platform/stack_thread.h"
#include "runtime/runtime.h"

namespace {

void guest_thread_main(void* fn) { (*static_cast<const std::function<void()>*>(fn))(); }

}  // namespace

namespace tessel {

bool run_on_guest_thread(const std::function<void()>& fn, size_t stack_bytes) {
  if (stack_bytes < kGuestThreadStackBytes) stack_bytes = kGuestThreadStackBytes;
  platform::StackThread thread;
  if (!thread.start(stack_bytes, guest_thread_main, const_cast<std::function<void()>*>(&fn))) return false;
  thread.join();
  return true;
}

}  // namespace tessel
