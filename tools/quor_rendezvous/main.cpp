// The rendezvous server of online play: one UDP socket. A client registers its local port
// (2 bytes, big-endian) and keeps its entry alive with 1-byte messages; both are acknowledged
// with 1 byte. A client that asks for a peer (8 bytes: own local port, the peer's public IPv4,
// the peer's local or public port) is introduced to every registered client that matches, and
// that client to it, with 8 bytes {local port, public port (big-endian), public IPv4}. Entries
// expire after 30 s of silence.
//
//   quor_rendezvous [--port N] [--seconds S]   (port 0 picks one; prints "port=N")
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"

namespace {

using tessel::platform::Ipv4Endpoint;

struct Client {
  Ipv4Endpoint public_endpoint;
  uint16_t local_port = 0;
  uint64_t seen_ms = 0;
};

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::vector<uint8_t> introduction(const Client& c) {
  std::vector<uint8_t> m(8);
  m[0] = static_cast<uint8_t>(c.local_port >> 8);
  m[1] = static_cast<uint8_t>(c.local_port);
  m[2] = static_cast<uint8_t>(c.public_endpoint.port >> 8);
  m[3] = static_cast<uint8_t>(c.public_endpoint.port);
  std::memcpy(m.data() + 4, &c.public_endpoint.ipv4, 4);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 14763;
  long seconds = 0;  // 0: run until killed
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "quor_rendezvous: port must be 0 to 65535\n");
    return 2;
  }
  const char* failed = "";
  const uint64_t sock = tessel::platform::udp_open(static_cast<uint16_t>(port), &failed);
  if (sock == tessel::platform::kUdpNoSocket) {
    std::fprintf(stderr, "quor_rendezvous: cannot %s the UDP socket\n", failed);
    return 1;
  }
  std::printf("port=%u\n", tessel::platform::udp_local_port(sock));
  std::fflush(stdout);
  std::vector<Client> clients;
  std::vector<uint8_t> buf(2048);
  const uint64_t end = seconds > 0 ? now_ms() + static_cast<uint64_t>(seconds) * 1000 : UINT64_MAX;
  while (now_ms() < end) {
    Ipv4Endpoint from;
    const long n = tessel::platform::udp_receive(sock, buf.data(), buf.size(), &from);
    if (n < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const uint64_t t = now_ms();
    std::erase_if(clients, [t](const Client& c) { return t - c.seen_ms > 30000; });
    Client* self = nullptr;
    for (Client& c : clients)
      if (c.public_endpoint == from) self = &c;
    if (n == 1 || n == 2) {
      if (self == nullptr && n == 2) {
        clients.push_back({from, 0, t});
        self = &clients.back();
      }
      if (self != nullptr) {
        self->seen_ms = t;
        if (n == 2) self->local_port = be16(buf.data());
      }
      const uint8_t ack = 1;
      tessel::platform::udp_send(sock, from, &ack, 1);
    } else if (n == 8 && self != nullptr) {
      self->seen_ms = t;
      uint32_t want_ip;
      std::memcpy(&want_ip, buf.data() + 2, 4);
      const uint16_t want_port = be16(buf.data() + 6);
      for (const Client& c : clients) {
        if (&c == self || c.public_endpoint.ipv4 != want_ip) continue;
        if (c.local_port != want_port && c.public_endpoint.port != want_port) continue;
        const std::vector<uint8_t> to_self = introduction(c);
        const std::vector<uint8_t> to_peer = introduction(*self);
        tessel::platform::udp_send(sock, from, to_self.data(), to_self.size());
        tessel::platform::udp_send(sock, c.public_endpoint, to_peer.data(), to_peer.size());
      }
    }
  }
  tessel::platform::udp_close(sock);
  return 0;
}
