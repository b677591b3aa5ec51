/*
 * Runs the guest on its own thread while another thread steers it through one shared request word.
 * Callers set the request under the control mutex and notify; the core loop picks it up, calls
 * frame_step until a vblank starts, publishes its counters, then sets a done flag or goes on
 * running. Outside code may touch the machine only while the core is parked with an idle request.
 * A quit request is final: no later call replaces it.
 */
#include "session/core_thread.h"

#include <chrono>

#include "diagnostics/tcp_debug_server.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "session/frame_loop.h"
#include "session/session_state.h"

namespace tessel {

// An odd sequence marks a write in progress, an even one a finished set: from 4 it goes to 5, the
// four values are stored, then it becomes 6.
void PublishedCoreStatus::publish(const Values& v) {
  const uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // Orders the odd sequence before the new values; without it a reader could pick up a new value
  // and still find the old even number.
  std::atomic_thread_fence(std::memory_order_release);
  pc_.store(v.pc, std::memory_order_relaxed);
  cpsr_.store(v.cpsr, std::memory_order_relaxed);
  frame_.store(v.frame, std::memory_order_relaxed);
  vblank_starts_.store(v.vblank_starts, std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);
}

PublishedCoreStatus::Values PublishedCoreStatus::read() const {
  Values v;
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    v.pc = pc_.load(std::memory_order_relaxed);
    v.cpsr = cpsr_.load(std::memory_order_relaxed);
    v.frame = frame_.load(std::memory_order_relaxed);
    v.vblank_starts = vblank_starts_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Retries on an odd number or one that moved: a reader that saw 4 first and 6 now starts over.
    if ((before & 1u) == 0 && sequence_.load(std::memory_order_relaxed) == before) return v;
  }
}

namespace {

// Reads the CPU and machine without a lock of its own, so call it only on the core thread, before
// that thread starts, or under the control mutex while the core is parked.
PublishedCoreStatus::Values live_status(const Session& s) {
  return {g_cpu.R[15], g_cpu.cpsr, s.machine->ppu.frame_counter(), g_runtime_vblank_count};
}

}  // namespace

CoreThread::CoreThread(Session& session) { control_.session = &session; }

CoreThread::~CoreThread() { stop(); }

bool CoreThread::start() {
  {
    // Idle from the start: the thread touches the machine only after a request.
    std::lock_guard<std::mutex> lock(control_.mutex);
    control_.parked = control_.request == kCoreIdle ? 1 : 0;
  }
  // Fills the status for run_status before the first burst. It has to precede the thread start,
  // because publish allows one writer at a time.
  control_.status.publish(live_status(*control_.session));
  return thread_.start(kGuestThreadStackBytes, &CoreThread::main, this);
}

void CoreThread::stop() {
  if (!thread_.running()) return;
  {
    std::lock_guard<std::mutex> lock(control_.mutex);
    control_.request = kCoreQuit;
  }
  control_.wake.notify_all();
  thread_.join();
}

void core_thread_reset_locals() { state_reset_thread(); }

void CoreThread::main(void* self) { core_thread_main(static_cast<CoreThread*>(self)->control_); }

void core_thread_main(CoreThreadControl& c) {
  core_thread_reset_locals();
  Session& s = *c.session;
  for (;;) {
    int32_t r = kCoreIdle;
    {
      std::unique_lock<std::mutex> lock(c.mutex);
      c.parked = c.request == kCoreIdle ? 1 : 0;
      if (c.parked) {
        c.wake.notify_all();
        c.wake.wait_for(lock, std::chrono::milliseconds(4), [&] { return c.request != kCoreIdle; });
      }
      r = c.request;
      // Cleared under the same lock that read the request, so nobody can see a parked core once it
      // has taken work.
      c.parked = r == kCoreIdle ? 1 : 0;
    }
    if (r == kCoreQuit) return;
    if (r == kCoreIdle) continue;
    if (r == kCoreOneStep) {
      const uint64_t before = g_runtime_vblank_count;
      frame_step(s);
      if (g_runtime_vblank_count != before && c.after_vblank) c.after_vblank();
      c.status.publish(live_status(s));
      {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.step_done = 1;
        if (c.request == kCoreOneStep) c.request = kCoreIdle;
      }
      c.wake.notify_all();
      continue;
    }
    const uint64_t start = g_runtime_vblank_count;
    bool reached = false;
    // Bounds a burst for a guest that starts no vblank: after 2,000,000 steps a single-frame
    // request ends with frame_reached 0 and a run falls back to idle. The request is not read
    // inside this loop, so a park or quit waits for the burst to end.
    for (int i = 0; i < 2000000; ++i) {
      frame_step(s);
      if (g_runtime_vblank_count != start) {
        reached = true;
        if (c.after_vblank) c.after_vblank();
        break;
      }
    }
    // Battery saves keep their timing while a tool drives the machine.
    save_tick(s, s.machine->ppu.frame_counter());
    c.status.publish(live_status(s));
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      // A quit that arrived during the burst stays in place.
      if (r == kCoreOneFrame) {
        c.frame_reached = reached ? 1 : 0;
        c.frame_done = 1;
        if (c.request == kCoreOneFrame) c.request = kCoreIdle;
      } else if (!reached && c.request == kCoreRun) {
        c.request = kCoreIdle;
      }
    }
    c.wake.notify_all();
  }
}

// Also replaces a run request, so a core that was running goes idle after this frame. False covers
// a time-out, a quit, and a burst that ended without a vblank.
bool CoreThread::step_frame(int timeout_ms) {
  std::unique_lock<std::mutex> lock(control_.mutex);
  if (control_.request == kCoreQuit) return false;
  control_.frame_done = 0;
  control_.request = kCoreOneFrame;
  control_.wake.notify_all();
  control_.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return control_.frame_done != 0 || control_.request == kCoreQuit; });
  return control_.frame_done != 0 && control_.frame_reached != 0;
}

bool CoreThread::step_instruction(std::string& error, int timeout_ms) {
  std::unique_lock<std::mutex> lock(control_.mutex);
  // An idle core that has just finished a frame or a step parks within one
  // turn of its loop; a running one is refused.
  const bool parked =
      control_.request == kCoreIdle &&
      control_.wake.wait_for(lock, std::chrono::milliseconds(kParkWaitMs),
                             [&] { return control_.parked != 0 || control_.request != kCoreIdle; }) &&
      control_.request == kCoreIdle;
  if (!parked) {
    error = "core not parked (running/wedged) \xE2\x80\x94 pause first";
    return false;
  }
  control_.step_done = 0;
  control_.request = kCoreOneStep;
  control_.wake.notify_all();
  // A quit ends the wait as well, hence the second look at step_done.
  if (!control_.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return control_.step_done != 0 || control_.request == kCoreQuit; }) ||
      control_.step_done == 0) {
    error = "step_inst did not finish";
    return false;
  }
  return true;
}

int32_t CoreThread::request() {
  std::lock_guard<std::mutex> lock(control_.mutex);
  return control_.request;
}

void CoreThread::resume() {
  {
    std::lock_guard<std::mutex> lock(control_.mutex);
    if (control_.request == kCoreQuit) return;
    control_.request = kCoreRun;
  }
  control_.wake.notify_all();
}

// Turns only a run into idle; a single frame or step finishes first and resets its own request,
// and the wait covers that time too.
bool core_park(CoreThreadControl& c, int timeout_ms) {
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.request == kCoreRun) c.request = kCoreIdle;
  c.wake.notify_all();
  return c.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return c.parked != 0 && c.request == kCoreIdle; });
}

bool CoreThread::park(int timeout_ms) { return core_park(control_, timeout_ms); }

// The parked flag alone is not enough: after resume the request is already 1 while parked stays 1
// until the core wakes.
bool CoreThread::parked() {
  std::lock_guard<std::mutex> lock(control_.mutex);
  return control_.parked != 0 && control_.request == kCoreIdle;
}

std::string CoreThread::run_status() {
  int32_t request = 0;
  bool is_parked = false;
  PublishedCoreStatus::Values v;
  {
    std::lock_guard<std::mutex> lock(control_.mutex);
    request = control_.request;
    is_parked = control_.parked != 0;
    // A parked core cannot leave the park while the lock is held, and the
    // machine may have been changed since the last publish (loads, pokes).
    v = is_parked && request == kCoreIdle ? live_status(*control_.session) : control_.status.read();
  }
  static const char* const kNames[] = {"paused", "running", "stepping", "quit", "stepping"};
  const char* run = request >= 0 && request <= 4 ? kNames[request] : "paused";
  return run_status_reply_driven(run, is_parked, v.pc, v.cpsr, v.frame, v.vblank_starts);
}

}  // namespace tessel
