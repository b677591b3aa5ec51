// A line client of the debug server over 127.0.0.1 for the session tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tessel::test {

// True when a loopback socket is connected to itself: a connect to a port in the ephemeral
// range that nobody listens on yet can be given that same port as its own end (a simultaneous
// open), and then hears its own lines echoed back.
inline bool connected_to_itself(int fd) {
  sockaddr_in own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
  return own.sin_port == peer.sin_port && own.sin_addr.s_addr == peer.sin_addr.s_addr;
}

class DebugClient {
 public:
  DebugClient() = default;
  ~DebugClient() { close(); }
  DebugClient(const DebugClient&) = delete;
  DebugClient& operator=(const DebugClient&) = delete;

  // Retries every 20 ms while the server starts; a connection to itself is no server.
  bool connect_to(uint16_t port, int attempts = 250) {
    for (int i = 0; i < attempts; ++i) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && !connected_to_itself(fd_)) {
        return true;
      }
      ::close(fd_);
      fd_ = -1;
      ::usleep(20000);
    }
    return false;
  }
  // One connection attempt, for a server known to listen.
  bool connect_once(uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    close();
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_raw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One reply line; empty when the server closed the connection or gave no
  // reply within timeout_ms.
  std::string read_line(int timeout_ms = 30000) {
    std::string reply;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return {};
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) return {};
      if (c == '\n') return reply;
      reply.push_back(c);
    }
  }
  std::string ask(const std::string& line, int timeout_ms = 30000) {
    if (!send_raw(line + "\n")) return {};
    return read_line(timeout_ms);
  }

 private:
  int fd_ = -1;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace tessel::test
