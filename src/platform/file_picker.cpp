/*
 * Runs zenity as a child process and reads the chosen path from its standard output through a
 * pipe. The result starts as unavailable and is raised to cancelled, then chosen, as the evidence
 * comes in, so an early return reports the right outcome. The calling thread waits until the
 * dialog ends.
 */
#include "platform/file_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process_runner.h"

extern char** environ;

namespace tessel::platform {
namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}

// "*.bin;*.BIN" -> "*.bin *.BIN"
std::string zenity_patterns(const std::string& pattern) {
  std::string out;
  for (char c : pattern) out.push_back(c == ';' ? ' ' : c);
  return out;
}

}  // namespace

std::vector<std::string> zenity_file_arguments(const FilePickRequest& request) {
  std::vector<std::string> args{"zenity", "--file-selection"};
  // Each option is one element of the argument vector and no shell is involved, so spaces and
  // quotes in a title need no escaping.
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  for (const auto& [description, pattern] : request.filters) {
    if (description.empty() || pattern.empty()) continue;
    args.push_back("--file-filter=" + description + " | " + zenity_patterns(pattern));
  }
  return args;
}

bool file_picker_available() { return has_display() && !find_in_path("zenity").empty(); }

std::string pick_file(const FilePickRequest& request) { return show_file_picker(request).path; }

FilePickResult show_file_picker(const FilePickRequest& request) {
  FilePickResult result;
  if (!has_display()) return result;
  const std::string program = find_in_path("zenity");
  if (program.empty()) return result;

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it only the copy on
  // descriptor 1.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> args = zenity_file_arguments(request);
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn is
  // done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is already closed here. If it stayed open, the read loop would never
  // see the end of the output.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  std::string output;
  char buffer[512];
  // A longer answer is no path: it is dropped rather than returned cut short.
  bool too_long = false;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
      too_long = output.size() > 65536;
      if (too_long) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipe_fds[0]);
  // The read end is closed before the wait, so a child still writing an overlong answer gets an
  // error instead of blocking on a full pipe while this side waits for it. The wait itself leaves
  // no zombie behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // zenity exits 0 with the choice and 1 when closed or cancelled; any other end is a dialog
  // that could not be shown. An answer too long for a path was a dialog that gave no file.
  const bool answered = too_long || (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1));
  if (!answered) return result;
  result.outcome = FilePickOutcome::cancelled;
  // too_long is tested first because the child may then have been ended by a signal, which leaves
  // no exit status to read.
  if (too_long || WEXITSTATUS(status) != 0) return result;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (output.empty()) return result;
  result.outcome = FilePickOutcome::chosen;
  result.path = output;
  return result;
}

}  // namespace tessel::platform
