// The session's state files (savestate slots, the suspend state and its marker, the battery
// save, the debug server's client files): the checked --state-dir folder they are written in,
// and the writer that writes them off the frame thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // The bytes a write puts in its file, when they are known beforehand.
  using Contents = std::shared_ptr<const std::vector<uint8_t>>;

  StateWriter() = default;
  ~StateWriter() { finish(); }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Queues work that writes target and returns. When the last write of target queued before it
  // has not started and may give way, it takes that one's place: only the newest state is worth
  // writing. gives_way false: this one is always run (someone waits for its outcome). Without a
  // thread the work runs here.
  void write_later(const std::string& target, Work work, Contents contents = nullptr, bool gives_way = true);
  // Runs work after everything queued before it and returns once it has run.
  void write_now(const std::string& target, Work work);
  // Returns once nothing queued for target (for anything, when target is empty) is left to run.
  void wait(const std::string& target = {});
  // True while a write of target is queued or running; *contents is then what the newest of
  // them writes (null when it named none). The file holds that once the writes are done.
  bool pending(const std::string& target, Contents* contents) const;
  // wait(), then ends the thread. Later writes start it again.
  void finish();

 private:
  struct Job {
    std::string target;
    Work work;
    Contents contents;
    bool gives_way = false;
    uint64_t number = 0;
  };
  // Starts the thread; false when it cannot be had. Called with the lock held.
  bool start();
  void serve();
  bool target_pending(const std::string& target) const;

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable ran_;
  std::deque<Job> queue_;
  std::string running_;  // the target being written
  Contents running_contents_;
  bool busy_ = false;
  bool stopping_ = false;
  uint64_t next_number_ = 0;
  uint64_t last_ran_ = 0;
  std::thread thread_;
};

// The outcome of one queued write, for the thread that waits for it.
class WriteOutcome {
 public:
  void post(bool ok, std::string error);
  // Returns once the write has posted: whether it worked, with the reason in *error when not.
  bool wait(std::string* error);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  bool done_ = false;
  bool ok_ = false;
  std::string error_;
};

// The writer of every state file of the process. Its writes outlive the session that asked for
// them (a match inside the game host's process ends without waiting for its disk); it finishes
// them when the process exits.
StateWriter& process_state_writer();

// What the newest write of path still queued or running on the process writer puts there,
// the newest state of that file; null when none is, and the file is then current (a pending
// write that named no bytes is waited for).
StateWriter::Contents pending_file_contents(const std::string& path);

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
  StateWriter& writer() { return process_state_writer(); }
  // Every set of operations handed out passes through wrap (tests hold or fail steps with it).
  void wrap_ops(std::function<SnapshotFileOps(const SnapshotFileOps&)> wrap);

 private:
  std::mutex mutex_;
  std::string checked_dir_;
  std::shared_ptr<const platform::PrivateFolder> folder_;
  std::function<SnapshotFileOps(const SnapshotFileOps&)> wrap_;
};

// The session's own temporary names, left behind when a write was cut short: "state<N>.tmp",
// "suspend.state.tmp" and "suspend.pending.tmp".
bool is_own_leftover(const std::string& name);

}  // namespace tessel
