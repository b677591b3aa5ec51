#include "session/state_files.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/state_entry.h"
#include "platform/private_folder.h"

namespace tessel {

namespace {

// A write that fails in an unforeseen way is reported and the writer goes on.
void run_guarded(const StateWriter::Work& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[tessel:runtime] state file write failed: %s\n", e.what());
  }
}

}  // namespace

bool StateWriter::start() {
  if (thread_.joinable()) return true;
  stopping_ = false;
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool StateWriter::target_pending(const std::string& target) const {
  if (busy_ && (target.empty() || running_ == target)) return true;
  for (const Job& job : queue_) {
    if (target.empty() || job.target == target) return true;
  }
  return false;
}

void StateWriter::write_later(const std::string& target, Work work, Contents contents, bool gives_way) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!start()) {
    lock.unlock();
    run_guarded(work);
    return;
  }
  // Only the last write of target may give way: replacing an earlier one would run the new
  // state before a write that followed it, which would then leave its older state in the file.
  for (auto job = queue_.rbegin(); job != queue_.rend(); ++job) {
    if (job->target != target) continue;
    if (!job->gives_way) break;
    job->work = std::move(work);
    job->contents = std::move(contents);
    job->gives_way = gives_way;
    return;
  }
  queue_.push_back({target, std::move(work), std::move(contents), gives_way, ++next_number_});
  queued_.notify_one();
}

bool StateWriter::pending(const std::string& target, Contents* contents) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto job = queue_.rbegin(); job != queue_.rend(); ++job) {
    if (job->target != target) continue;
    if (contents != nullptr) *contents = job->contents;
    return true;
  }
  if (!busy_ || running_ != target) return false;
  if (contents != nullptr) *contents = running_contents_;
  return true;
}

void StateWriter::write_now(const std::string& target, Work work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!start()) {
    lock.unlock();
    run_guarded(work);
    return;
  }
  const uint64_t number = ++next_number_;
  queue_.push_back({target, std::move(work), nullptr, false, number});
  queued_.notify_one();
  ran_.wait(lock, [&] { return last_ran_ >= number; });
}

void StateWriter::wait(const std::string& target) {
  std::unique_lock<std::mutex> lock(mutex_);
  ran_.wait(lock, [&] { return !target_pending(target); });
}

void StateWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  stopping_ = true;
  queued_.notify_one();
  lock.unlock();
  thread_.join();
}

void StateWriter::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with everything written
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    running_ = job.target;
    running_contents_ = job.contents;
    lock.unlock();
    run_guarded(job.work);
    job.work = nullptr;
    lock.lock();
    busy_ = false;
    running_.clear();
    running_contents_ = nullptr;
    last_ran_ = job.number;
    ran_.notify_all();
  }
}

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

void WriteOutcome::post(bool ok, std::string error) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  ok_ = ok;
  error_ = std::move(error);
  posted_.notify_all();
}

bool WriteOutcome::wait(std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  posted_.wait(lock, [&] { return done_; });
  if (!ok_ && error != nullptr) *error = error_;
  return ok_;
}

StateWriter& process_state_writer() {
  static StateWriter writer;
  TESSEL_PROCESS_LIFETIME(writer, "writes outlive the session that asked for them; finished when the process exits");
  return writer;
}

StateWriter::Contents pending_file_contents(const std::string& path) {
  StateWriter& writer = process_state_writer();
  StateWriter::Contents contents;
  if (!writer.pending(path, &contents)) return nullptr;
  if (contents == nullptr) writer.wait(path);
  return contents;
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
  if (folder_ == nullptr || checked_dir_ != state_dir) {
    auto folder = std::make_shared<platform::PrivateFolder>();
    std::string why;
    if (!folder->open(state_dir, true, &why)) {
      if (error != nullptr) *error = "state folder refused: " + why;
      return false;
    }
    std::vector<std::string> names;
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
