// TCP-driven mode: a core thread runs the guest while the calling thread
// serves the debug server; they meet in CoreThreadControl.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/stack_thread.h"

namespace tessel {

struct Session;

// kCoreOneStep runs a single frame_step on the core thread for step_inst.
enum CoreRequest : int32_t { kCoreIdle = 0, kCoreRun = 1, kCoreOneFrame = 2, kCoreQuit = 3, kCoreOneStep = 4 };

// The CPU and frame counters the core thread last published, read by other
// threads while the core runs: a sequence lock over atomic words, so a reader
// gets one consistent set without blocking the core.
class PublishedCoreStatus {
 public:
  struct Values {
    uint32_t pc = 0;
    uint32_t cpsr = 0;
    uint64_t frame = 0;
    uint64_t vblank_starts = 0;
  };
  // One writer at a time (the core thread, or the owner before it starts).
  void publish(const Values& v);
  Values read() const;

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint32_t> pc_{0};
  std::atomic<uint32_t> cpsr_{0};
  std::atomic<uint64_t> frame_{0};
  std::atomic<uint64_t> vblank_starts_{0};
};

struct CoreThreadControl {
  std::mutex mutex;
  std::condition_variable wake;
  uint8_t parked = 0;
  int32_t request = kCoreIdle;
  uint8_t frame_reached = 0;
  uint8_t frame_done = 0;
  uint8_t step_done = 0;
  Session* session = nullptr;
  // Runs after each step that reached a vblank (the WRAM watch tick).
  std::function<void()> after_vblank;
  // Published by the core thread after each burst and each single step.
  PublishedCoreStatus status;
};

// Brings the calling thread's own state (the registry's thread-local entries) to its start value.
void core_thread_reset_locals();
// The core thread's loop; returns at a quit request.
void core_thread_main(CoreThreadControl& control);
// Stops a running core and waits up to timeout_ms for it to park; true when parked.
bool core_park(CoreThreadControl& control, int timeout_ms);

// The core thread of one TCP-driven session. Not copyable; the destructor
// asks the core to quit and joins it, also while an exception propagates.
class CoreThread {
 public:
  explicit CoreThread(Session& session);
  ~CoreThread();
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  // False when the thread could not be started.
  bool start();
  // Quit request, broadcast, join. Safe to call more than once.
  void stop();

  // Requests one frame and waits for it (at most timeout_ms); true when a
  // vblank was reached.
  bool step_frame(int timeout_ms = kStepTimeoutMs);
  // One frame_step on the core thread, only while it is idle (an idle core
  // is given up to kParkWaitMs to park); false with the reason in error otherwise.
  bool step_instruction(std::string& error, int timeout_ms = kStepTimeoutMs);
  // The current request.
  int32_t request();

  // Generous: 2,000,000 interpreted steps under the sanitizers.
  static constexpr int kStepTimeoutMs = 120000;
  static constexpr int kParkWaitMs = 2000;
  void resume();
  // Stops a running core and waits up to timeout_ms for it to park.
  bool park(int timeout_ms);
  // True while the core is parked (idle and not touching the machine).
  bool parked();
  // The run state with R15, CPSR and the frame counters: read live while the
  // core is parked, else as the core last published them.
  std::string run_status();

  CoreThreadControl& control() { return control_; }

 private:
  static void main(void* self);

  CoreThreadControl control_;
  platform::StackThread thread_;
};

}  // namespace tessel
