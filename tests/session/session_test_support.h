// Helpers for the session tests: scratch folders, files, argv vectors and an ended process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessel::test {

// A fresh folder under the system temp folder, removed on destruction.
class ScratchDir {
 public:
  // A folder that cannot be made (a full disk) ends the test program: falling back to the
  // shared temporary folder would have the destructor remove everything in it.
  ScratchDir() {
    char pattern[] = "/tmp/tessel_session_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      std::perror("cannot make a scratch folder under /tmp");
      std::abort();
    }
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's lines without their line ends.
inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Owns argument strings and hands out a char** for them.
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : strings_(args) { rebuild(); }
  explicit Argv(std::vector<std::string> args) : strings_(std::move(args)) { rebuild(); }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  void rebuild() {
    pointers_.clear();
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// The id of a process that has ended (a child that exited and was reaped).
inline int ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<int>(pid);
}

// For a child that writes to ready_fd once it has reached the point where it stops: waits up to
// 30 s for that, then kills and reaps the child and closes ready_fd; true when it got there.
inline bool kill_once_ready(pid_t pid, int ready_fd) {
  pollfd wait_ready{ready_fd, POLLIN, 0};
  const bool stopped = ::poll(&wait_ready, 1, 30000) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready_fd);
  return stopped;
}

}  // namespace tessel::test
