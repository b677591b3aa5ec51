// Child processes started from an argument vector (never through a shell).
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tessel::platform {

struct ProcessRun {
  bool started = false;    // false: the process could not be created (error says why)
  bool timed_out = false;  // killed at the time limit
  int exit_code = -1;      // 128 + signal number for a child killed by a signal
  std::string error;
};

// Runs argv[0] (searched in PATH when it holds no '/') with standard input
// from /dev/null and standard output and error into log_path (created or
// replaced, mode 0600). env, when not null, is the whole environment of the
// child. After timeout_ms (0: none), or as soon as *cancel turns true, the
// child's process group is killed (timed_out is set).
ProcessRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                       const std::string& log_path, int timeout_ms, const std::atomic<bool>* cancel = nullptr);

// A child started without waiting for it: standard input from /dev/null, standard output and
// error into log_path (created or truncated first, mode 0600, even when the start then fails;
// empty: /dev/null), working folder working_dir when not empty. argv[0] is a path. The log must
// be a regular file: anything else in its place is refused at once, never waited on, and left as
// it is. False with the reason in *error; *log_refused, when given, tells that the log was the
// reason, and *error is then "<log_path>: <what is wrong>".
bool spawn_process(const std::vector<std::string>& argv, const std::string& log_path, const std::string& working_dir,
                   int* pid, std::string* error, bool* log_refused = nullptr);

// Non-blocking look at a child: true once it has ended, with its exit code (128 + signal number
// when a signal ended it). The child is reaped then; its pid must not be polled again.
bool poll_process(int pid, int* exit_code);

// True while a process with this id exists, of this user or another; false for an id that
// names none (or is not positive).
bool process_exists(int pid);

// The full path of an executable regular file named program in one of PATH's absolute folders;
// empty when there is none. Relative entries (the working folder) are never searched.
std::string find_in_path(const char* program);

// The folder of the running executable (from /proc/self/exe), or empty.
std::string executable_dir();

}  // namespace tessel::platform
