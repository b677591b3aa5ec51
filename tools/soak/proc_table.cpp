/*
 * Takes process facts from Linux's /proc and follows a growing log file by its path. The process
 * functions share a few helpers that read a whole small file, walk a folder and pick out a
 * process's state; each call reads /proc afresh, so a process may vanish between two reads. The
 * log follower keeps its place between calls: new bytes join an unfinished line, finished lines go
 * to the caller and into a bounded history, and the tail is cut from that history.
 */
#include "proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soak {
namespace {

// A file that can't be opened gives an empty string, which callers take as a process that is gone.
std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_number(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Entries come unfiltered, "." and ".." included, so callers test the names with is_number.
template <class F>
void each_entry(const std::string& folder, F f) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) f(e->d_name);
  ::closedir(d);
}

char state_of(pid_t pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' ends
  // it: in "12 (a) b) S 1" the state is two past it, 'S'.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  // The kernel lists children under the thread that created them, so every thread's list is read.
  each_entry(tasks, [&](const char* tid) {
    if (!is_number(tid)) return;
    std::istringstream kids(read_small(tasks + "/" + tid + "/children"));
    pid_t kid = 0;
    while (kids >> kid) {
      if (state_of(kid) != 'Z') out.push_back(kid);
    }
  });
  return out;
}

ProcSample sample_process(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::istringstream status(read_small(base + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) s.alive = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = static_cast<unsigned>(std::strtoul(line.c_str() + 8, nullptr, 10));
  }
  each_entry(base + "/fd", [&](const char* fd) {
    if (is_number(fd)) ++s.fds;
  });
  return s;
}

std::vector<pid_t> processes_marked(const std::string& mark) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  each_entry("/proc", [&](const char* name) {
    if (!is_number(name)) return;
    const pid_t pid = static_cast<pid_t>(std::atol(name));
    if (pid == self || state_of(pid) == 'Z') return;
    const std::string env = read_small(std::string("/proc/") + name + "/environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const size_t len = (end == std::string::npos ? env.size() : end) - at;
      // The whole entry must match: "A=1" does not find "A=12".
      if (len == mark.size() && env.compare(at, len, mark) == 0) {
        out.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  });
  return out;
}

std::string command_of(pid_t pid) {
  std::string raw = read_small("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

std::vector<std::string> LogTail::fresh_lines() {
  std::vector<std::string> out;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return out;
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);
  // Another inode or a size below the offset means a new file: reading restarts at 0, and the old
  // unfinished line goes to the history only, not to the caller.
  if (inode != inode_ || static_cast<uint64_t>(st.st_size) < offset_) {
    // Recreated (the launcher makes a new game log at every launch).
    if (inode_ != 0 && !partial_.empty()) text_ += partial_ + "\n";
    inode_ = inode;
    offset_ = 0;
    partial_.clear();
    text_ += "----- " + path_ + " (new file) -----\n";
  }
  if (static_cast<uint64_t>(st.st_size) == offset_) return out;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  std::string chunk(static_cast<size_t>(st.st_size - static_cast<off_t>(offset_)), '\0');
  const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset_));
  ::close(fd);
  if (n <= 0) return out;
  chunk.resize(static_cast<size_t>(n));
  // Advances by what was really read, so the rest of a short read comes with the next call.
  offset_ += static_cast<uint64_t>(n);
  partial_ += chunk;
  size_t start = 0;
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    out.push_back(partial_.substr(start, nl - start));
    start = nl + 1;
  }
  // From "ab\ncd", "ab" is returned and "cd" waits for its newline.
  partial_.erase(0, start);
  for (const std::string& l : out) text_ += l + "\n";
  // Reports need the end of a long log, not all of it.
  if (text_.size() > (4u << 20)) text_.erase(0, text_.size() - (2u << 20));
  return out;
}

std::string LogTail::tail(size_t lines) const {
  std::string all = text_ + partial_;
  size_t at = all.size();
  // Steps back over lines + 1 newlines, as the first one met ends the last finished line: 2 lines
  // of "a\nb\nc\n" give "b\nc\n". An unfinished line comes on top of the count.
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    const size_t nl = all.rfind('\n', at - 1);
    if (nl == std::string::npos) {
      at = 0;
      break;
    }
    at = nl;
    if (n == lines) ++at;
  }
  return all.substr(at);
}

}  // namespace soak
