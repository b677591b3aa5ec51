// What the network targets share: the room key of their datagrams, a socket of
// their own that every datagram a transport under test sends goes to (so that
// nothing else on the machine is sent anything), and the datagrams the game's
// NAT traversal sends a rendezvous server.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fuzz_target.h"
#include "platform/udp_socket.h"
#include "product/nat_traversal.h"
#include "product/udp_transport.h"

namespace tessel::fuzz {

inline constexpr uint8_t kRoomKey[16] = {0x51, 0x4F, 0x55, 0x31, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
inline const uint32_t kLoopback = htonl(0x7F000001);

class Sink {
 public:
  Sink() {
    const char* failed = "";
    socket_ = platform::udp_open(0, &failed);
    check(socket_ != platform::kUdpNoSocket, "a sink socket can be opened", failed);
    port_ = platform::udp_local_port(socket_);
  }
  ~Sink() { platform::udp_close(socket_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  platform::Ipv4Endpoint endpoint() const { return {kLoopback, port_}; }
  uint16_t port() const { return port_; }
  // The datagrams waiting, after a short wait for the first (loopback is all but immediate).
  std::vector<Bytes> drain(int wait_ms = 0) {
    std::vector<Bytes> out;
    uint8_t buffer[2048];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      platform::Ipv4Endpoint from;
      const long n = platform::udp_receive(socket_, buffer, sizeof buffer, &from);
      if (n >= 0) {
        out.emplace_back(buffer, buffer + n);
        continue;
      }
      if (!out.empty() || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  uint64_t socket_ = platform::kUdpNoSocket;
  uint16_t port_ = 0;
};

inline Sink& sink() {
  static Sink s;
  return s;
}

// The payload of a "QOU1" datagram, or empty when it is none.
inline Bytes qou1_payload(const Bytes& d) {
  if (d.size() < quor::kUdpOverhead) return {};
  return Bytes(d.begin() + 28, d.end() - 4);
}

namespace detail {
inline uint64_t g_nat_clock = 1000;
inline uint64_t nat_clock() { return g_nat_clock; }
}  // namespace detail

// What NatTraversal sends the rendezvous server at `rendezvous` over `ticks` ticks 500 ms
// apart, for a client on local_port that expects the peer at expected (none when its IPv4
// is 0).
inline std::vector<Bytes> rendezvous_datagrams(uint16_t local_port, const platform::Ipv4Endpoint& expected,
                                               uint16_t expected_lan_port, int ticks) {
  quor::NatOptions options;
  options.rendezvous_host = "127.0.0.1";
  options.rendezvous_port = 3478;
  options.fixed_lan_ipv4 = htonl(0x0A000002);
  std::vector<Bytes> sent;
  quor::NatTraversal nat(
      local_port,
      [&](const platform::Ipv4Endpoint& to, const uint8_t* data, size_t size) {
        if (to.port == options.rendezvous_port) sent.emplace_back(data, data + size);
        return true;
      },
      nullptr, options, detail::nat_clock);
  if (expected.ipv4 != 0) nat.set_expected_peer(expected, expected_lan_port);
  for (int i = 0; i < 2000 && !nat.resolved(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  check(nat.resolved(), "the rendezvous address resolves");
  for (int i = 0; i < ticks; ++i) {
    nat.tick();
    detail::g_nat_clock += 500;
  }
  return sent;
}

}  // namespace tessel::fuzz
