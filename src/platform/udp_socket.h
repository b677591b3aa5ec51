// IPv4 UDP sockets, name resolution, LAN adapters and random bytes for online play. Addresses
// are IPv4 in network byte order, ports in host order; a socket handle carries the descriptor
// and is kUdpNoSocket when there is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::platform {

constexpr uint64_t kUdpNoSocket = ~uint64_t{0};

struct Ipv4Endpoint {
  uint32_t ipv4 = 0;  // network byte order
  uint16_t port = 0;  // host order
  bool operator==(const Ipv4Endpoint&) const = default;
};

// A non-blocking socket bound to 0.0.0.0:port (0 = any); kUdpNoSocket with the failing step
// ("create", "bind" or "configure") in *failed.
uint64_t udp_open(uint16_t port, const char** failed);
void udp_close(uint64_t socket);
// The bound port, or 0 when it cannot be read.
uint16_t udp_local_port(uint64_t socket);
// True when the whole datagram was written.
bool udp_send(uint64_t socket, const Ipv4Endpoint& to, const uint8_t* data, size_t size);
// One waiting datagram: its size, 0 for an empty one, -1 when nothing waits or the socket
// failed. A port-unreachable echo of an earlier send is skipped.
long udp_receive(uint64_t socket, uint8_t* buffer, size_t capacity, Ipv4Endpoint* from);

// Datagrams in batches, for a server taking many a wake-up (one system call per batch).
constexpr unsigned kUdpBatchMost = 128;
struct UdpDatagram {
  Ipv4Endpoint peer;       // all zero when the sender is no IPv4 endpoint
  uint8_t* data = nullptr; // the caller's bytes
  size_t size = 0;
};
// Up to `count` (at most kUdpBatchMost) waiting datagrams, each into its data of `capacity`
// bytes; how many came, 0 when none waits or the socket failed (the next wait reports it).
unsigned udp_receive_many(uint64_t socket, UdpDatagram* datagrams, unsigned count, size_t capacity);
// Sends the datagrams in order; how many went. A full send buffer drops the rest, as the
// network could.
unsigned udp_send_many(uint64_t socket, const UdpDatagram* datagrams, unsigned count);

enum class UdpWait { ready, stopped, nothing, failed };
// Blocks until the socket has a datagram (ready), `stop` (a handle that turns readable, such as
// StopSignals::handle(), or kUdpNoSocket) does (stopped) or timeout_ms pass (nothing, also for
// an interrupted wait and for a socket error, which is taken so that the next wait blocks again).
UdpWait udp_wait(uint64_t socket, uint64_t stop, int timeout_ms);

// An address (network byte order) in host byte order, for masks and ranges.
uint32_t ipv4_host_order(uint32_t ipv4);
// Dotted-quad text of an address, e.g. "192.168.1.20".
std::string format_ipv4(uint32_t ipv4);
// A dotted-quad address into *ipv4 (network byte order); false for any other text.
bool parse_ipv4(const std::string& text, uint32_t* ipv4);

// At most `most` IPv4 endpoints for a host and port, in resolver order; empty on failure.
std::vector<Ipv4Endpoint> resolve_ipv4(const std::string& host, uint16_t port, size_t most = 3);
// The local address the system would send from toward `to` (0 when unknown).
uint32_t route_source_ipv4(const Ipv4Endpoint& to);

struct LanAdapter {
  uint32_t ipv4 = 0;  // network byte order
  int prefix = 0;     // on-link prefix length
  bool has_gateway = false;
};
// Adapters that are up and not loopback, with their IPv4 addresses.
std::vector<LanAdapter> list_up_adapters();

// Bytes from the system's random source; false when it fails.
bool random_bytes(void* out, size_t size);

}  // namespace tessel::platform
