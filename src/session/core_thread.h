// TCP-driven mode: a core thread runs the guest while the calling thread
// serves the debug server; they meet in CoreThreadControl.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tessel {

struct Session;

enum CoreRequest : int32_t { kCoreIdle = 0, kCoreRun = 1, kCoreOneFrame = 2, kCoreQuit = 3 };

struct CoreThreadControl {
  std::mutex mutex;
  std::condition_variable wake;
  uint8_t parked = 0;
  int32_t request = kCoreIdle;
  uint8_t frame_reached = 0;
  uint8_t frame_done = 0;
  Session* session = nullptr;
};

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

  // Requests one frame and waits for it; true when a vblank was reached.
  bool step_frame();
  void resume();
  // Stops a running core and waits up to timeout_ms for it to park.
  bool park(int timeout_ms);
  // True while the core is parked (idle and not touching the machine).
  bool parked();
  std::string run_status();

  CoreThreadControl& control() { return control_; }

 private:
  static void* main(void* self);
  void run();

  CoreThreadControl control_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace tessel
