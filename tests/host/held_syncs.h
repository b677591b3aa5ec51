// The syncs of durable replaces held until the test releases them. A sync asked for on the
// thread that holds them (the test's frame thread) is answered at once and counted instead:
// a frame thread that would wait for the disk shows up as a count, not as a hang.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_replace.h"

namespace tessel::test {

class HeldSyncs {
 public:
  HeldSyncs() {
    State& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.generation;
    s.frame_thread = std::this_thread::get_id();
    s.held = 0;
    s.on_frame_thread = 0;
    s.released = false;
    platform::set_sync_hook(hook);
  }
  // Releases what is held; later syncs run at once.
  ~HeldSyncs() {
    release();
    platform::set_sync_hook(nullptr);
  }
  HeldSyncs(const HeldSyncs&) = delete;
  HeldSyncs& operator=(const HeldSyncs&) = delete;

  // Returns once a sync off the frame thread is held, or one was made on the frame thread: true
  // for the first. A generous guard ends the wait for a write that never comes, so that such a
  // fault fails the test instead of hanging it.
  bool wait_until_held() {
    std::unique_lock<std::mutex> lock(shared().mutex);
    shared().changed.wait_for(lock, std::chrono::minutes(2),
                              [] { return shared().held > 0 || shared().on_frame_thread > 0; });
    return shared().held > 0;
  }
  void release() {
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().released = true;
    shared().changed.notify_all();
  }
  int on_frame_thread() const {
    std::lock_guard<std::mutex> lock(shared().mutex);
    return shared().on_frame_thread;
  }

 private:
  // Static, so that a writer still leaving the hook never meets a destroyed object.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned generation = 0;  // a sync held by an earlier hold is never held again
    std::thread::id frame_thread;
    int held = 0;
    int on_frame_thread = 0;
    bool released = false;
  };
  static State& shared() {
    static State state;
    return state;
  }
  static bool hook(const std::string&, int fd) {
    State& s = shared();
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      if (std::this_thread::get_id() == s.frame_thread) {
        ++s.on_frame_thread;
      } else {
        const unsigned generation = s.generation;
        ++s.held;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.released || s.generation != generation; });
      }
      s.changed.notify_all();
    }
    return ::fsync(fd) == 0;
  }
};

}  // namespace tessel::test
