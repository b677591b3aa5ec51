// Threads that run guest code get deep explicit stacks.
#include <pthread.h>

#include "runtime/runtime.h"

namespace {

struct GuestThreadCall {
  const std::function<void()>* fn;
};

void* guest_thread_main(void* arg) {
  const auto* call = static_cast<GuestThreadCall*>(arg);
  (*call->fn)();
  return nullptr;
}

}  // namespace

namespace tessel {

bool run_on_guest_thread(const std::function<void()>& fn, size_t stack_bytes) {
  if (stack_bytes < kGuestThreadStackBytes) stack_bytes = kGuestThreadStackBytes;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  GuestThreadCall call{&fn};
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, guest_thread_main, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tessel
