// A thread of its own for file writes that sync the disk, so that the thread which asks for
// them (a frame loop) never waits for the disk.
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

namespace tessel::platform {

// One thread that runs file writes in the order they were asked for, started at the first one.
// Not copyable; the destructor runs what is queued and joins the thread.
class FileWriter {
 public:
  // A write and what follows from its outcome; runs on the writer's thread.
  using Work = std::function<void()>;
  // The bytes a write puts in its file, when they are known beforehand.
  using Contents = std::shared_ptr<const std::vector<uint8_t>>;

  // failure_prefix starts the stderr line of a write that throws (the exception's text follows).
  explicit FileWriter(std::string failure_prefix) : failure_prefix_(std::move(failure_prefix)) {}
  ~FileWriter() { finish(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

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
  void run_guarded(const Work& work) const;
  bool target_pending(const std::string& target) const;

  const std::string failure_prefix_;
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

// The outcome of one queued write, for the thread that waits for it or looks for it.
class WriteOutcome {
 public:
  void post(bool ok, std::string error);
  // Returns once the write has posted: whether it worked, with the reason in *error when not.
  bool wait(std::string* error);
  // Without waiting: false while the write has not posted; true once it has, with *ok and, when
  // it failed, the reason in *error.
  bool posted(bool* ok, std::string* error);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  bool done_ = false;
  bool ok_ = false;
  std::string error_;
};

}  // namespace tessel::platform
