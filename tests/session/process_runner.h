// Runs a program in a given folder with extra environment variables and
// collects its exit code, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "session_test_support.h"

namespace tessel::test {

struct ProcessResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) { return read_file(path); }

// Starts the program; env entries are "NAME=value", "NAME" alone removes the
// variable. Output goes to folder/.stdout and folder/.stderr. The descriptors in pass are
// handed to it as 3, 4, ...
inline pid_t start_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& folder, const std::vector<std::string>& env = {},
                           const std::vector<int>& pass = {}) {
  const std::string out_path = folder + "/.stdout";
  const std::string err_path = folder + "/.stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) ::_exit(127);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<int> moved;
    for (int fd : pass) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    for (size_t i = 0; i < moved.size(); ++i) {
      if (moved[i] < 0 || ::dup2(moved[i], static_cast<int>(3 + i)) < 0) ::_exit(127);
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const std::string& kv : env) {
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) {
        ::unsetenv(kv.c_str());
      } else {
        ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
      }
    }
    std::vector<char*> argv;
    std::vector<std::string> copy(args);
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

inline ProcessResult finish_process(pid_t pid, const std::string& folder) {
  ProcessResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(folder + "/.stdout");
  r.err = slurp(folder + "/.stderr");
  return r;
}

// As finish_process, but a child still running after timeout_ms is killed (SIGKILL) and its
// result has timed_out set.
struct TimedProcessResult : ProcessResult {
  bool timed_out = false;
};
inline TimedProcessResult finish_process_within(pid_t pid, const std::string& folder, int timeout_ms) {
  TimedProcessResult r;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      r.out = slurp(folder + "/.stdout");
      r.err = slurp(folder + "/.stderr");
      return r;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  static_cast<ProcessResult&>(r) = finish_process(pid, folder);
  r.timed_out = true;
  return r;
}

inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, const std::vector<std::string>& env = {}) {
  return finish_process(start_process(program, args, folder, env), folder);
}

}  // namespace tessel::test
