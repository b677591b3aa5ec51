// Child processes started from an argument vector (never through a shell).
#pragma once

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
// child. After timeout_ms (0: none) the child's process group is killed.
ProcessRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                       const std::string& log_path, int timeout_ms);

// The folder of the running executable (from /proc/self/exe), or empty.
std::string executable_dir();

}  // namespace tessel::platform
