/*
 * Thin wrappers over blocking IPv4 sockets tied to the loopback address, with descriptors carried
 * as int64_t. A server listens, accepts and then receives or sends; a client connects and does the
 * same. tcp_wait adds a time limit, and can watch a listener beside a connection. Shutting a
 * socket down only wakes its users; tcp_close is still needed to release the descriptor.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tessel::platform {

namespace {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int64_t tcp_listen_loopback(uint16_t port, int backlog, const char** step) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (step) *step = "socket";
    return kNoSocket;
  }
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (step) *step = "bind";
    ::close(fd);
    return kNoSocket;
  }
  if (::listen(fd, backlog) != 0) {
    if (step) *step = "listen";
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

// After listening on port 0, this tells which port the system picked.
uint16_t tcp_local_port(int64_t socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

int64_t tcp_accept(int64_t listener) {
  for (;;) {
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kNoSocket;
  }
}

int64_t tcp_connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in address = loopback_address(port);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != EINTR) break;
  }
  ::close(fd);
  return kNoSocket;
}

long tcp_receive(int64_t socket, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

// send may take part of the data: if 600 of 1000 bytes go out, the pointer moves on by 600 and the
// loop sends the remaining 400. On false, some bytes may already have left.
bool tcp_send_all(int64_t socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(static_cast<int>(socket), p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long tcp_send_some(int64_t socket, const void* data, size_t size) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking while the socket itself stays blocking for the
    // other functions.
    const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A full send buffer is no error: 0 tells the caller to wait for room, as tcp_wait does with
    // write set.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int tcp_wait(int64_t socket, bool write, int64_t listener, int timeout_ms) {
  // Fixed once, so that interrupted polls use up the same time limit instead of starting it
  // afresh. With a negative timeout it is never read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd entries[2] = {{static_cast<int>(socket), static_cast<short>(write ? POLLOUT : POLLIN), 0},
                       {static_cast<int>(listener), POLLIN, 0}};
  const nfds_t count = listener >= 0 ? 2 : 1;
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because a negative value would make poll wait without limit once the deadline
      // has passed.
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int n = ::poll(entries, count, wait);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Any event counts, errors and hang-ups included, so the caller learns of them from its next
    // receive or send. Both ready at once gives 3.
    return (entries[0].revents != 0 ? 1 : 0) | (count == 2 && entries[1].revents != 0 ? 2 : 0);
  }
}

void tcp_shutdown(int64_t socket) {
  if (socket >= 0) (void)::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void tcp_close(int64_t socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

}  // namespace tessel::platform
