/*
 * Keeps the records of failed state file writes, picks the process's single writer and hands out
 * the file operations a state path is written with. The records share one mutex, and a change to
 * them also moves an atomic counter that can be polled without it. Lookups of a file's newest
 * bytes try the write still on its way first, then what was kept after a failure. Operations for a
 * path inside the state folder are bound to a folder handle that is opened once and reused.
 */
#include "session/state_files.h"

#include <utility>
#include <vector>

#include "base/state_entry.h"
#include "platform/private_folder.h"

namespace tessel {

// At least one digit must stand between prefix and suffix: "state3.tmp" (10 characters) passes,
// while "state.tmp" (9, the two lengths together) is turned down by the size test, which also
// keeps the two compares from overlapping.
bool is_own_leftover(const std::string& name) {
  if (name == "suspend.state.tmp" || name == "suspend.pending.tmp") return true;
  constexpr size_t kPrefix = 5, kSuffix = 4;  // "state", ".tmp"
  if (name.size() <= kPrefix + kSuffix || name.compare(0, kPrefix, "state") != 0 ||
      name.compare(name.size() - kSuffix, kSuffix, ".tmp") != 0) {
    return false;
  }
  for (size_t i = kPrefix; i < name.size() - kSuffix; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

void StateWriter::keep_unsaved(const std::string& path, Contents contents) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  unsaved_[path] = std::move(contents);
  generation_.fetch_add(1, std::memory_order_release);
}

void StateWriter::saved(const std::string& path) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  // The counter moves only if something was kept for path, so ordinary successful writes don't
  // wake a polling reader.
  if (unsaved_.erase(path) != 0) generation_.fetch_add(1, std::memory_order_release);
}

StateWriter::Contents StateWriter::unsaved(const std::string& path) const {
  std::lock_guard<std::mutex> lock(records_mutex_);
  const auto kept = unsaved_.find(path);
  return kept != unsaved_.end() ? kept->second : nullptr;
}

void StateWriter::hand_over(LateWriteFailure failure) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  handed_over_.push_back(std::move(failure));
  generation_.fetch_add(1, std::memory_order_release);
}

std::vector<LateWriteFailure> StateWriter::take_handed_over() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  std::vector<LateWriteFailure> taken;
  // The swap empties the list under the lock, so each failure is taken once; the counter stays
  // put.
  taken.swap(handed_over_);
  return taken;
}

namespace {

StateWriter& own_state_writer() {
  static StateWriter writer;
  TESSEL_PROCESS_LIFETIME(writer, "writes outlive the session that asked for them; finished when the process exits");
  return writer;
}

std::atomic<StateWriter*> g_adopted_writer{nullptr};
TESSEL_PROCESS_LIFETIME(g_adopted_writer, "the game host's writer, adopted by the combat module for the process");

}  // namespace

StateWriter& process_state_writer() {
  StateWriter* adopted = g_adopted_writer.load(std::memory_order_acquire);
  return adopted != nullptr ? *adopted : own_state_writer();
}

void adopt_process_state_writer(StateWriter* writer) {
  if (writer == nullptr || writer == g_adopted_writer.load(std::memory_order_acquire)) return;
  // No file may have writes on two writers at once.
  process_state_writer().wait();
  // Stored only after the old writer has drained. The release pairs with the acquire load in
  // process_state_writer.
  g_adopted_writer.store(writer, std::memory_order_release);
}

StateWriter::Contents pending_file_contents(const std::string& path) {
  StateWriter& writer = process_state_writer();
  StateWriter::Contents contents;
  if (!writer.pending(path, &contents)) return nullptr;
  if (contents == nullptr) writer.wait(path);
  return contents;
}

StateWriter::Contents newest_file_contents(const std::string& path) {
  // A pending write comes first because bytes kept from an earlier failure may be older.
  if (StateWriter::Contents pending = pending_file_contents(path)) return pending;
  return process_state_writer().unsaved(path);
}

StateFiles::~StateFiles() = default;

bool StateFiles::ops_for(const std::string& state_dir, const std::string& path, SnapshotFileOps& ops,
                         std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool inside = !state_dir.empty() && !name_in_folder(state_dir, path).empty();
  if (!inside) {
    ops = wrap_ ? wrap_(default_snapshot_file_ops()) : default_snapshot_file_ops();
    return true;
  }
  // Both members are set only after a successful open, so a refused folder is tried again, and
  // another state_dir is opened and swept anew.
  if (folder_ == nullptr || checked_dir_ != state_dir) {
    auto folder = std::make_shared<platform::PrivateFolder>();
    std::string why;
    if (!folder->open(state_dir, true, &why)) {
      if (error != nullptr) *error = "state folder refused: " + why;
      return false;
    }
    std::vector<std::string> names;
    // A folder that can't be listed is still used; only the clearing is skipped.
    if (folder->entry_names(names)) {
      for (const std::string& name : names) {
        if (is_own_leftover(name) && folder->is_regular_file(name)) folder->remove(name);
      }
    }
    folder_ = std::move(folder);
    checked_dir_ = state_dir;
  }
  const SnapshotFileOps bound = folder_file_ops(folder_, state_dir);
  ops = wrap_ ? wrap_(bound) : bound;
  return true;
}

void StateFiles::wrap_ops(std::function<SnapshotFileOps(const SnapshotFileOps&)> wrap) {
  std::lock_guard<std::mutex> lock(mutex_);
  wrap_ = std::move(wrap);
}

}  // namespace tessel
