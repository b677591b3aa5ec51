/*
 * Runs file writes on one background thread, in the order they were queued. write_later() and
 * write_now() add jobs to queue_ under mutex_ and signal queued_; serve() takes the front job,
 * runs it unlocked, then records its number in last_ran_ and signals ran_, on which wait() and
 * write_now() sleep. When no thread can be started, the calling thread runs the work instead.
 * WriteOutcome is a separate holder that carries one result from a write to another thread.
 */
#include "platform/file_writer.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace tessel::platform {

// A write that fails in an unforeseen way is reported and the writer goes on.
void FileWriter::run_guarded(const Work& work) const {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s%s\n", failure_prefix_.c_str(), e.what());
  }
}

bool FileWriter::start() {
  if (thread_.joinable()) return true;
  // finish() leaves the flag set; a thread started with it still true would end as soon as the
  // queue was empty.
  stopping_ = false;
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool FileWriter::target_pending(const std::string& target) const {
  if (busy_ && (target.empty() || running_ == target)) return true;
  for (const Job& job : queue_) {
    if (target.empty() || job.target == target) return true;
  }
  return false;
}

void FileWriter::write_later(const std::string& target, Work work, Contents contents, bool gives_way) {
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
    // The replaced job keeps its place and number, so numbers still rise along the queue, as
    // write_now() needs.
    job->gives_way = gives_way;
    return;
  }
  queue_.push_back({target, std::move(work), std::move(contents), gives_way, ++next_number_});
  queued_.notify_one();
}

// Searched from the back, then the running job, so the first match is the write that lands last.
bool FileWriter::pending(const std::string& target, Contents* contents) const {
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

void FileWriter::write_now(const std::string& target, Work work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!start()) {
    lock.unlock();
    run_guarded(work);
    return;
  }
  const uint64_t number = ++next_number_;
  queue_.push_back({target, std::move(work), nullptr, false, number});
  queued_.notify_one();
  // Jobs run in number order, so job 5 is done once last_ran_ is 5 or more. Called from inside a
  // job, this would wait for itself.
  ran_.wait(lock, [&] { return last_ran_ >= number; });
}

void FileWriter::wait(const std::string& target) {
  std::unique_lock<std::mutex> lock(mutex_);
  ran_.wait(lock, [&] { return !target_pending(target); });
}

void FileWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  stopping_ = true;
  queued_.notify_one();
  // serve() needs the mutex to drain the queue and see stopping_, so joining with it held would
  // hang.
  lock.unlock();
  thread_.join();
}

void FileWriter::serve() {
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
    // Destroys what the work captured before the lock is retaken and before waiters hear that the
    // job has run.
    job.work = nullptr;
    lock.lock();
    busy_ = false;
    running_.clear();
    running_contents_ = nullptr;
    last_ran_ = job.number;
    ran_.notify_all();
  }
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
  // done_ stays set, so a post() that came before this call is not missed.
  posted_.wait(lock, [&] { return done_; });
  if (!ok_ && error != nullptr) *error = error_;
  return ok_;
}

bool WriteOutcome::posted(bool* ok, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done_) return false;
  if (ok != nullptr) *ok = ok_;
  if (!ok_ && error != nullptr) *error = error_;
  return true;
}

}  // namespace tessel::platform
