// A UDP socket on a loopback port of the kernel's choosing that the test holds and never reads:
// an address that leads nowhere, which no other program can take while the test runs.
#pragma once

#include <cstdint>

#include "platform/udp_socket.h"

namespace tessel::test {

class HeldUdpSocket {
 public:
  HeldUdpSocket() : socket_(platform::udp_open(0, &failed_)) {}
  ~HeldUdpSocket() {
    if (held()) platform::udp_close(socket_);
  }
  HeldUdpSocket(const HeldUdpSocket&) = delete;
  HeldUdpSocket& operator=(const HeldUdpSocket&) = delete;

  bool held() const { return socket_ != platform::kUdpNoSocket; }
  // Why the socket could not be opened.
  const char* failed() const { return failed_; }
  uint16_t port() const { return platform::udp_local_port(socket_); }

 private:
  const char* failed_ = "";
  uint64_t socket_;
};

}  // namespace tessel::test
