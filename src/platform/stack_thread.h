// A thread with a stack of a given size: guest code needs deeper stacks than the system's
// default, which std::thread cannot ask for. Not copyable; the owner joins before it goes
// (the destructor joins a thread still running).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::platform {

class StackThread {
 public:
  StackThread() = default;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread() { join(); }

  // Runs main(arg) on a new thread with at least stack_bytes of stack; false when the system
  // refuses (nothing runs then) or a thread is already running.
  bool start(size_t stack_bytes, void (*main)(void*), void* arg);
  // Waits for the thread to end; nothing when none runs.
  void join();
  bool running() const { return running_; }

 private:
  uint64_t handle_ = 0;
  bool running_ = false;
};

}  // namespace tessel::platform
