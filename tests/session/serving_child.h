// Servers that a test starts on a loopback port. Any other program on the machine may hold a
// port, or take one the moment it is free, so no port is asked of the kernel and handed on: a
// port is chosen at random and offered to the server, a server that cannot have it is offered
// another, and a client connects only to a listener that the test's own process holds.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/debug_client.h"
#include "session/process_runner.h"

namespace tessel::test {

// Picks the next port to offer a server.
using PortChooser = std::function<uint16_t()>;

// A port at random from 1024 up, outside the range the kernel takes its own choices from.
inline uint16_t random_port() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const bool room_outside = low > 1024 + 4096 || high < 65535 - 4096;
  for (;;) {
    const unsigned port = std::uniform_int_distribution<unsigned>(1024, 65535)(rng);
    if (!room_outside || port < low || port > high) return static_cast<uint16_t>(port);
  }
}

enum class Transport { tcp, udp };

// The inodes of the sockets on a local port, on any address of either family: listening TCP
// sockets, or UDP sockets.
inline std::vector<unsigned long> sockets_on_port(Transport transport, uint16_t port) {
  std::vector<unsigned long> out;
  static const char* const kTcp[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  static const char* const kUdp[] = {"/proc/net/udp", "/proc/net/udp6"};
  for (const char* table : transport == Transport::tcp ? kTcp : kUdp) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (transport == Transport::tcp && state != "0A") continue;  // listening
      out.push_back(inode);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether process pid has the socket of that inode open.
inline bool process_has_socket(pid_t pid, unsigned long inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (const dirent* e = ::readdir(fds)) {
    char target[64];
    const ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The inodes of the sockets on the port when every one of them is process pid's; empty when
// there is none or another process holds one.
inline std::vector<unsigned long> sockets_held_by(pid_t pid, Transport transport, uint16_t port) {
  std::vector<unsigned long> sockets = sockets_on_port(transport, port);
  for (unsigned long inode : sockets) {
    if (!process_has_socket(pid, inode)) return {};
  }
  return sockets;
}

// Connects client to the port only while its listener is process pid's, before and after the
// connection was made: a client never reaches a server another program put there.
inline bool connect_to_process(pid_t pid, uint16_t port, DebugClient& client) {
  const std::vector<unsigned long> before = sockets_held_by(pid, Transport::tcp, port);
  if (before.empty() || !client.connect_once(port)) return false;
  if (sockets_held_by(pid, Transport::tcp, port) != before) {
    client.close();
    return false;
  }
  return true;
}

// What offering a port to a server came to.
enum class Offer { serving, port_taken, failed };

// Offers ports from choose until the server serves on one, at most `tries` of them: the port,
// or 0 when the server failed for another reason than its port or no port could be had.
inline uint16_t serve_on_some_port(const std::function<Offer(uint16_t)>& offer, const PortChooser& choose = random_port,
                                   int tries = 40) {
  for (int i = 0; i < tries; ++i) {
    const uint16_t port = choose();
    const Offer result = offer(port);
    if (result == Offer::serving) return port;
    if (result == Offer::failed) return 0;
  }
  return 0;
}

// The entries with every "{port}" replaced by the port.
inline std::vector<std::string> with_port(std::vector<std::string> entries, uint16_t port) {
  for (std::string& e : entries) {
    for (size_t at; (at = e.find("{port}")) != std::string::npos;) e.replace(at, 6, std::to_string(port));
  }
  return entries;
}

// How a child says where it serves. Lines hold "{port}" for the port offered.
struct ServeOptions {
  PortChooser choose = random_port;
  int tries = 40;
  // From the start of a child to its listening line (or its end).
  int timeout_ms = 120000;
  // On its standard output once it listens.
  std::string listening = "native: tcp_debug_server listening on 127.0.0.1:{port}\n";
  // On its standard error when the port cannot be had.
  std::vector<std::string> port_taken = {"tcp_debug_server: bind 127.0.0.1:{port} failed\n",
                                         "tcp_debug_server: listen failed\n"};
};

// Whether a server's standard error says that it could not have the port.
inline bool says_port_taken(const std::string& err, uint16_t port, const ServeOptions& options = {}) {
  for (const std::string& line : with_port(options.port_taken, port)) {
    if (contains(err, line)) return true;
  }
  return false;
}

// For a server of this process: waits until this process listens on the port, then connects
// client to it. False when give_up() holds first (say, the server ended, or another process
// holds the port) or after timeout_ms.
inline bool connect_when_listening(uint16_t port, DebugClient& client, const std::function<bool()>& give_up,
                                   int timeout_ms = 120000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!give_up() && std::chrono::steady_clock::now() < deadline) {
    if (!sockets_held_by(::getpid(), Transport::tcp, port).empty()) return connect_to_process(::getpid(), port, client);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Whether another process than this one listens on the port.
inline bool another_process_listens(uint16_t port) {
  for (unsigned long inode : sockets_on_port(Transport::tcp, port)) {
    if (!process_has_socket(::getpid(), inode)) return true;
  }
  return false;
}

// The entries under folder (recursively, links not followed), by their names relative to it.
inline std::set<std::string> folder_entries(const std::string& folder) {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(fs::relative(it->path(), folder, ec).string());
  }
  return names;
}

// Removes every entry under folder that `kept` does not name.
inline void remove_entries_but(const std::string& folder, const std::set<std::string>& kept) {
  namespace fs = std::filesystem;
  std::vector<fs::path> gone;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (kept.count(fs::relative(it->path(), folder, ec).string()) != 0) continue;
    gone.push_back(it->path());
    if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
  }
  for (const fs::path& p : gone) fs::remove_all(p, ec);
}

// A child started by start_serving_child; pid -1 when none serves.
struct ServingPid {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts program (args[0] its name) in folder with env (as start_process takes them, "{port}"
// standing for the port offered in both), waits until it says it listens on that port, and
// connects client to it. A child that says the port cannot be had is ended and started again
// on another port, in the folder as it was before the first start (what the ended child made
// there is removed, so that the next one starts as the first did). When no child serves, *last
// holds the output of the last one, and `offered` the ports offered in order.
inline ServingPid start_serving_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& folder, const std::vector<std::string>& env,
                                      DebugClient& client, const ServeOptions& options = {},
                                      ProcessResult* last = nullptr, std::vector<uint16_t>* offered = nullptr) {
  ServingPid served;
  ProcessResult scratch;
  ProcessResult& output = last != nullptr ? *last : scratch;
  auto end_child = [&](pid_t pid, bool kill) {
    if (kill) ::kill(pid, SIGKILL);
    output = finish_process(pid, folder);
  };
  const std::set<std::string> before = folder_entries(folder);
  bool first = true;
  const auto offer = [&](uint16_t port) {
    if (offered != nullptr) offered->push_back(port);
    if (!first) remove_entries_but(folder, before);
    first = false;
    const std::vector<std::string> lines = with_port({options.listening}, port);
    const auto says_taken = [&](const std::string& err) { return says_port_taken(err, port, options); };
    // No line of an earlier child may be read for this one's.
    std::remove((folder + "/.stdout").c_str());
    std::remove((folder + "/.stderr").c_str());
    const pid_t pid = start_process(program, with_port(args, port), folder, with_port(env, port));
    if (pid < 0) return Offer::failed;
    // The child has ended by itself: output holds what it said and how it ended.
    auto ended = [&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      output.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      output.out = read_file(folder + "/.stdout");
      output.err = read_file(folder + "/.stderr");
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(read_file(folder + "/.stdout"), lines[0])) {
        if (connect_to_process(pid, port, client)) {
          served = {pid, port};
          return Offer::serving;
        }
        if (ended()) return Offer::failed;
        // It said so, but the port's listener is not its own (or no longer there).
        end_child(pid, true);
        return Offer::port_taken;
      }
      if (says_taken(read_file(folder + "/.stderr"))) {
        end_child(pid, true);
        return Offer::port_taken;
      }
      if (ended()) return says_taken(output.err) ? Offer::port_taken : Offer::failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end_child(pid, true);
    return Offer::failed;
  };
  serve_on_some_port(offer, options.choose, options.tries);
  return served;
}

// A child serving on a port, with a client connected to it; ended (SIGKILL) when destroyed.
class ServingChild {
 public:
  ServingChild() = default;
  ~ServingChild() { end(SIGKILL); }
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;

  // As start_serving_child; false when no child serves (`early` then holds the last one's output).
  bool start(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
             const std::vector<std::string>& env = {}) {
    folder_ = folder;
    const ServingPid s = start_serving_child(program, args, folder, env, client, options, &early, &offered);
    pid_ = s.pid;
    port_ = s.port;
    return pid_ > 0;
  }
  // Another connection to the child's server.
  bool connect(DebugClient& other) const { return pid_ > 0 && connect_to_process(pid_, port_, other); }
  // Closes the client and waits for the child to end.
  ProcessResult finish() {
    client.close();
    ProcessResult r;
    if (pid_ > 0) r = finish_process(pid_, folder_);
    pid_ = -1;
    return r;
  }
  // Closes the client, sends the signal and waits for the child to end.
  ProcessResult end(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
    return finish();
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  ServeOptions options;
  DebugClient client;
  ProcessResult early;
  std::vector<uint16_t> offered;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tessel::test
