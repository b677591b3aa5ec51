// The session's state files (savestate slots, the suspend state and its marker, the battery
// save, the debug server's client files): the checked --state-dir folder they are written in,
// and the writer that writes them off the frame thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_writer.h"
#include "session/file_io.h"

namespace tessel::platform {
class PrivateFolder;
}  // namespace tessel::platform

namespace tessel {

// A write that failed after the session that asked for it had ended, for the session running now.
struct LateWriteFailure {
  enum class Kind : uint8_t { slot_save, battery_save };
  Kind kind = Kind::slot_save;
  std::string path;
  std::string notice;  // a slot save's line for the window; a battery save's line is made from
                       // the writer's records (StateWriter::unsaved) while they last
};

// The state files' writer: a failed write's line names them. Besides the queue it keeps what
// sessions leave behind: the battery-save bytes the disk refused, and the failures of writes
// whose session had ended by the time they failed. Not copyable.
class StateWriter : public platform::FileWriter {
 public:
  StateWriter() : FileWriter("[tessel:runtime] state file write failed: ") {}

  // A write of path failed: contents are its newest state, which the file lacks. Kept until a
  // later write of path succeeds (saved).
  void keep_unsaved(const std::string& path, Contents contents);
  void saved(const std::string& path);
  // The bytes kept for path, null when its file holds its newest state.
  Contents unsaved(const std::string& path) const;

  // Writer thread: a failure for whichever session takes it next.
  void hand_over(LateWriteFailure failure);
  // What was handed over since the last take, oldest first.
  std::vector<LateWriteFailure> take_handed_over();
  // Moves whenever something is handed over or kept unsaved, or a kept file is saved: a frame
  // loop reads it without a lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex records_mutex_;
  std::map<std::string, Contents> unsaved_;
  std::vector<LateWriteFailure> handed_over_;
  std::atomic<uint64_t> generation_{0};
};
using WriteOutcome = platform::WriteOutcome;

// The writer of every state file of the process. Its writes outlive the session that asked for
// them (a match inside the game host's process ends without waiting for its disk); it finishes
// them when the process exits. The combat module, which carries a runtime of its own, adopts
// the game host's, so that one writer writes every file of the process.
StateWriter& process_state_writer();
// From then on process_state_writer() is writer, which must outlive every later write; the
// writes this runtime's own writer still has are finished first. Null changes nothing.
void adopt_process_state_writer(StateWriter* writer);

// What the newest write of path still queued or running on the process writer puts there,
// the newest state of that file; null when none is, and the file is then current (a pending
// write that named no bytes is waited for).
StateWriter::Contents pending_file_contents(const std::string& path);
// The same, and when no write of path is on its way, the bytes the disk refused for it. Either
// way a non-null answer is not known to be in the file yet.
StateWriter::Contents newest_file_contents(const std::string& path);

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
