// The session's state files (savestate slots, the suspend state and its marker, the battery
// save, the debug server's client files): the checked --state-dir folder they are written in,
// and the writer that writes them off the frame thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_writer.h"
#include "session/file_io.h"

namespace tessel::platform {
class PrivateFolder;
}  // namespace tessel::platform

namespace tessel {

// The state files' writer: a failed write's line names them.
class StateWriter : public platform::FileWriter {
 public:
  StateWriter() : FileWriter("[tessel:runtime] state file write failed: ") {}
};
using WriteOutcome = platform::WriteOutcome;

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
