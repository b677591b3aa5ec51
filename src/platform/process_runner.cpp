/*
 * Starts child processes through posix_spawn and turns their wait status into shell-style exit
 * codes. run_process is the blocking path: it opens the log, spawns the child as leader of a new
 * process group, then polls until the child ends, the deadline passes or the cancel flag turns
 * true. spawn_process only starts a child and hands back its pid; its caller then asks
 * poll_process until that returns true, which reaps the child. The path lookups at the end share
 * nothing with the spawning code.
 */
#include "platform/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/regular_file.h"

extern char** environ;

namespace tessel::platform {

namespace {

// Monotonic time, so setting the wall clock cannot shorten or stretch a deadline.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137; a child that itself exits with 137 looks
// the same.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

ProcessRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                       const std::string& log_path, int timeout_ms, const std::atomic<bool>* cancel) {
  ProcessRun run;
  if (argv.empty()) {
    run.error = "empty command";
    return run;
  }
  // Close-on-exec keeps this descriptor out of the child, which sees the log only through the
  // copies on 1 and 2.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) {
    run.error = "cannot create " + log_path + ": " + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out also ends the compiler's children.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    // An empty env vector leaves just this terminator, so the child gets no variables at all; a
    // null env passes on the parent's.
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // The spawn returns its error number instead of setting errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(),
                              env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(log);
  if (rc != 0) {
    run.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return run;
  }
  run.started = true;
  const int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : INT64_MAX;
  int status = 0;
  for (;;) {
    // WNOHANG lets the loop come back to the deadline and the cancel flag while the child runs.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // No status can be had, for instance when the child was already reaped elsewhere: reported as
    // code 1.
    if (done < 0 && errno != EINTR) {
      run.exit_code = 1;
      return run;
    }
    // Checked after waitpid, so a child already found ended keeps its own exit code even past the
    // deadline.
    if (now_ms() >= deadline || (cancel != nullptr && cancel->load())) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Reaps the killed child, so no zombie stays behind, and fills status for the exit code.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.timed_out = true;
      break;
    }
    const timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  run.exit_code = status_code(status);
  return run;
}

bool spawn_process(const std::vector<std::string>& argv, const std::string& log_path, const std::string& working_dir,
                   int* pid, std::string* error, bool* log_refused) {
  if (log_refused != nullptr) *log_refused = false;
  if (argv.empty()) {
    *error = "empty command";
    return false;
  }
  int log = -1;
  if (!log_path.empty()) {
    std::string reason;
    // Opened in the parent, so a refused log is reported with its reason before any child exists.
    log = open_regular_file_for_writing(log_path, 0600, &reason);
    if (log < 0) {
      *error = log_path + ": " + reason;
      if (log_refused != nullptr) *log_refused = true;
      return false;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Carried out in the child alone; the parent's working folder stays as it is.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  // No PATH search here, and with null attributes the child stays in the caller's process group.
  const int rc = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (log >= 0) ::close(log);
  if (rc != 0) {
    *error = std::strerror(rc);
    return false;
  }
  *pid = child;
  return true;
}

// Signal 0 only tests for existence, and EPERM means the process is there but belongs to someone
// else. An ended child not yet reaped still counts. Ids of 0 and below would address process
// groups, so they are turned away first.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool poll_process(int pid, int* exit_code) {
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // Zero means still running. A failed wait falls through as ended with code 1, so a polling loop
  // cannot spin forever on a lost child.
  if (done == 0) return false;
  *exit_code = done == pid ? status_code(status) : 1;
  return true;
}

std::string find_in_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  const std::string dirs(path);
  size_t start = 0;
  // With "/bin:" the start reaches size() and the empty last entry is visited and skipped; the
  // next step moves past size() and ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + program;
      struct stat st {};
      // Folders usually pass the X_OK test too, so the regular-file check is needed as well.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

std::string executable_dir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // "/opt/bin/tool" gives "/opt/bin", while "/tool" keeps its slash and gives "/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace tessel::platform
