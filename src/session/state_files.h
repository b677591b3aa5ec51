// The session's state files (savestate slots, the suspend state and its marker, the debug
// server's client files): the checked --state-dir folder they are written in, and the writer
// that writes them off the frame thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/file_io.h"

namespace tessel::platform {
class PrivateFolder;
}  // namespace tessel::platform

namespace tessel {

// One thread that runs file writes in the order they were asked for, started at the first one.
// Not copyable; the destructor runs what is queued and joins the thread.
class StateWriter {
 public:
  // A write and what follows from its outcome; runs on the writer's thread.
  using Work = std::function<void()>;

  StateWriter() = default;
  ~StateWriter() { finish(); }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Queues work that writes target and returns. A queued write of the same target that has not
  // started yet gives way to it: only the newest state is worth writing. Without a thread the
  // work runs here.
  void write_later(const std::string& target, Work work);
  // Runs work after everything queued before it and returns once it has run.
  void write_now(const std::string& target, Work work);
  // Returns once nothing queued for target (for anything, when target is empty) is left to run.
  void wait(const std::string& target = {});
  // wait(), then ends the thread. Later writes start it again.
  void finish();

 private:
  struct Job {
    std::string target;
    Work work;
    bool gives_way = false;
    uint64_t number = 0;
  };
  // Starts the thread; false when it cannot be had. Called with the lock held.
  bool start();
  void serve();
  bool target_pending(const std::string& target) const;

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable ran_;
  std::deque<Job> queue_;
  std::string running_;  // the target being written
  bool busy_ = false;
  bool stopping_ = false;
  uint64_t next_number_ = 0;
  uint64_t last_ran_ = 0;
  std::thread thread_;
};

class StateFiles {
 public:
  StateFiles() = default;
  ~StateFiles();
  StateFiles(const StateFiles&) = delete;
  StateFiles& operator=(const StateFiles&) = delete;

  // The operations that write `path`. For a path directly in state_dir they work in that folder
  // as it was checked and opened at its first use (made when missing, this session's own
  // leftover temporary files cleared then), whatever becomes of its path afterwards; a folder
  // that fails the check is tried again at the next use. Any other path gets the default ones.
  // False with the reason when state_dir is refused.
  bool ops_for(const std::string& state_dir, const std::string& path, SnapshotFileOps& ops, std::string* error);
  StateWriter& writer() { return writer_; }
  // Every set of operations handed out passes through wrap (tests hold or fail steps with it).
  void wrap_ops(std::function<SnapshotFileOps(const SnapshotFileOps&)> wrap);

 private:
  std::mutex mutex_;
  std::string checked_dir_;
  std::shared_ptr<const platform::PrivateFolder> folder_;
  std::function<SnapshotFileOps(const SnapshotFileOps&)> wrap_;
  // Last: its writes finish before the folder they use goes.
  StateWriter writer_;
};

// The session's own temporary names, left behind when a write was cut short: "state<N>.tmp",
// "suspend.state.tmp" and "suspend.pending.tmp".
bool is_own_leftover(const std::string& name);

}  // namespace tessel
