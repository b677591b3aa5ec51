// A host program started in TCP-driven mode on a free port, with a client
// connected once the program has said that it listens there.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_runner.h"
#include "session/debug_client.h"

namespace tessel::test {

class TcpHost {
 public:
  TcpHost() = default;
  ~TcpHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish_process(pid_, folder_);
    }
  }
  TcpHost(const TcpHost&) = delete;
  TcpHost& operator=(const TcpHost&) = delete;

  // args[0] is the program's name; "--tcp" and the port are appended. False
  // when the program ended before it listened; `early` then holds its output.
  bool start(const std::string& program, std::vector<std::string> args, const std::string& folder,
             const std::vector<std::string>& env) {
    folder_ = folder;
    port_ = free_tcp_port();
    args.insert(args.end(), {"--tcp", std::to_string(port_)});
    pid_ = start_process(program, args, folder, env);
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(port_) + "\n";
    for (int i = 0; i < 6000; ++i) {
      if (contains(read_file(folder + "/.stdout"), listening)) return client.connect_to(port_);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        early.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        early.out = read_file(folder + "/.stdout");
        early.err = read_file(folder + "/.stderr");
        pid_ = -1;
        return false;
      }
      ::usleep(10000);
    }
    return false;
  }

  // Closes the client and waits for the program to end.
  ProcessResult finish() {
    client.close();
    ProcessResult r = finish_process(pid_, folder_);
    pid_ = -1;
    return r;
  }

  DebugClient client;
  ProcessResult early;

 private:
  std::string folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tessel::test
