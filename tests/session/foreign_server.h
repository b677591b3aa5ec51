// Another program's server on a loopback port, as a test makes it: it holds a TCP listener or a
// UDP socket on 127.0.0.1 (a port of the kernel's choosing, held until the end), answers every
// connection, line and datagram with a reply that looks like a debug server's, and counts what
// reached it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "session/serving_child.h"

namespace tessel::test {

class ForeignServer {
 public:
  explicit ForeignServer(Transport transport) : transport_(transport) {
    fd_ = ::socket(AF_INET, (transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (transport == Transport::tcp && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignServer() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  // 0 when it could not be set up.
  uint16_t port() const { return port_; }
  // Connections accepted, or datagrams received.
  int reached() const { return reached_.load(); }

 private:
  void serve() {
    static const char kReply[] = "{\"ok\":true,\"who\":\"someone_else\",\"run\":\"paused\",\"parked\":true}\n";
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> waits = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (int c : clients) waits.push_back({c, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[0].revents != 0) break;
      if (waits[1].revents & POLLIN) {
        if (transport_ == Transport::tcp) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++reached_;
            (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            clients.push_back(c);
          }
        } else {
          char buffer[1500];
          sockaddr_in from{};
          socklen_t size = sizeof from;
          if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) >= 0) {
            ++reached_;
            (void)::sendto(fd_, kReply, sizeof kReply - 1, 0, reinterpret_cast<sockaddr*>(&from), size);
          }
        }
      }
      for (size_t i = 2; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        char buffer[4096];
        if (::recv(waits[i].fd, buffer, sizeof buffer, 0) > 0) {
          (void)::send(waits[i].fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        } else {
          ::close(waits[i].fd);
          clients.erase(std::find(clients.begin(), clients.end(), waits[i].fd));
        }
      }
    }
    for (int c : clients) ::close(c);
  }

  Transport transport_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> reached_{0};
  std::thread thread_;
};

}  // namespace tessel::test
