#include "session/state_files.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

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

void StateWriter::write_later(const std::string& target, Work work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!start()) {
    lock.unlock();
    run_guarded(work);
    return;
  }
  for (Job& job : queue_) {
    if (job.gives_way && job.target == target) {
      job.work = std::move(work);
      return;
    }
  }
  queue_.push_back({target, std::move(work), true, ++next_number_});
  queued_.notify_one();
}

void StateWriter::write_now(const std::string& target, Work work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!start()) {
    lock.unlock();
    run_guarded(work);
    return;
  }
  const uint64_t number = ++next_number_;
  queue_.push_back({target, std::move(work), false, number});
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
    lock.unlock();
    run_guarded(job.work);
    job.work = nullptr;
    lock.lock();
    busy_ = false;
    running_.clear();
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

StateFiles::~StateFiles() { writer_.finish(); }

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
