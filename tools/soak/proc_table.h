// What the process table says about the products the soak runs: children, resident memory,
// open descriptors and threads, and every process that carries the soak's run mark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct ProcSample {
  bool alive = false;
  uint64_t rss_kib = 0;
  unsigned fds = 0;
  unsigned threads = 0;
};

// Live children (zombies left out) of a process.
std::vector<pid_t> children_of(pid_t parent);
ProcSample sample_process(pid_t pid);
// Processes whose environment holds the entry mark ("NAME=value"), the caller left out.
std::vector<pid_t> processes_marked(const std::string& mark);
std::string command_of(pid_t pid);

// Reads a growing text file (a log) a piece at a time.
class LogTail {
 public:
  LogTail() = default;
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // The complete lines added since the last call; a file that was recreated starts over.
  std::vector<std::string> fresh_lines();
  // Everything read so far, for reports.
  const std::string& text() const { return text_; }
  std::string tail(size_t lines) const;

 private:
  std::string path_;
  std::string text_;
  uint64_t offset_ = 0;
  uint64_t inode_ = 0;
  std::string partial_;
};

}  // namespace soak
