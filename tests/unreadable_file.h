// Running code where a file exists but cannot be read by it. For a user the file's mode is made
// 000; modes do not stop root, so a root test runs the code in a child process that has become the
// user nobody, with the file's folder opened to every user (so that nobody may look at the file and
// write beside it). The code's answer comes back as text.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tessel::test {

// Runs code in a child process that has become the user nobody when the test runs as root (as
// itself otherwise, in this process), and returns its text; "(the child as nobody failed)" when
// the child could not become nobody or did not end well.
inline std::string run_as_nobody(const std::function<std::string()>& code) {
  if (::geteuid() != 0) return code();
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const std::string text = code();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "(the child as nobody failed)";
}

inline std::string run_where_unreadable(const std::string& file, const std::string& folder,
                                        const std::function<std::string()>& code) {
  ::chmod(file.c_str(), 0);
  if (::geteuid() == 0) ::chmod(folder.c_str(), 0777);
  return run_as_nobody(code);
}

}  // namespace tessel::test
