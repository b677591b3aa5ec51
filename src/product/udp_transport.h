// Everything two peers of an online room exchange: one non-blocking IPv4 UDP socket with two
// channels (0 session, 1 control) in "QOU1" datagrams bound to a room key and a session value
// and protected by a CRC-32, peer latching, NAT traversal, and the rollback session's adapter.
// Game thread only; the adapter callbacks act on the thread's current transport.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "product/jp_combat_request.h"
#include "rollback/rollback_session.h"

namespace quor {

using NetworkEndpoint = tessel::platform::Ipv4Endpoint;

constexpr size_t kMaxUdpPayload = 1368;
constexpr size_t kUdpOverhead = 32;
constexpr size_t kMaxUdpDatagram = kMaxUdpPayload + kUdpOverhead;
constexpr size_t kUdpQueueLimit = 512;

struct NatOptions {
  struct Server {
    std::string host;
    uint16_t port = 0;
  };
  std::vector<Server> stun_servers;
  std::string rendezvous_host;
  uint16_t rendezvous_port = 0;
  uint32_t timeout_ms = 6000;
  uint32_t fixed_lan_ipv4 = 0;  // network order; 0 = find it
};

struct NatStatus {
  uint32_t public_ipv4 = 0;
  uint16_t public_port = 0;
  uint32_t lan_ipv4 = 0;
  bool busy = true;
};

class NatTraversal;

class UdpTransport {
 public:
  // Opens a socket bound to 0.0.0.0:port. With a peer port the peer is resolved from host and
  // becomes the first candidate; without one the transport hosts and latches onto the first
  // valid control sender. Throws std::runtime_error with the user-facing messages.
  UdpTransport(uint16_t port, const std::string& host, uint16_t peer_port, const uint8_t room_key[16]);
  // Adopts a handed-over socket (already latched, never closed here); throws
  // "Online combat socket handoff is invalid".
  static std::unique_ptr<UdpTransport> adopt(const CombatSocketHandoff& handoff);
  ~UdpTransport();
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  void poll();
  // One datagram as it came off the socket: NAT traversal's, or a "QOU1" datagram for the
  // queues. poll hands each one here.
  void receive_datagram(const NetworkEndpoint& from, const uint8_t* data, size_t size);
  bool send(uint8_t channel, const uint8_t* data, size_t size);
  bool send(uint8_t channel, const std::vector<uint8_t>& bytes) { return send(channel, bytes.data(), bytes.size()); }
  bool send_control(const std::vector<uint8_t>& bytes) { return send(1, bytes); }
  std::vector<std::vector<uint8_t>> receive_control();
  void set_session(uint32_t value);
  uint16_t local_port() const { return local_port_; }
  void add_peer_candidate(const NetworkEndpoint& endpoint);
  void enable_nat(NatOptions options);
  NatStatus nat_status() const;
  void set_expected_peer(const NetworkEndpoint& public_endpoint, uint16_t lan_port);
  CombatSocketHandoff handoff(uint32_t side, uint32_t session_value) const;

  void make_current();
  // The rollback session's adapter (makes this transport current).
  const rollback::NetAdapter* adapter();
  rollback::NetAddress remote_address() const;

  bool latched() const { return latched_; }
  const NetworkEndpoint& peer() const { return peer_; }
  size_t session_queue_size() const { return session_queue_.size(); }
  std::vector<std::vector<uint8_t>> take_session();

  // Builds one datagram; empty when the payload is too long.
  static std::vector<uint8_t> frame(uint8_t channel, const uint8_t room_key[16], uint32_t session, const uint8_t* data,
                                    size_t size);

 private:
  UdpTransport() = default;
  void accept(const NetworkEndpoint& from, const uint8_t* data, size_t size);
  void push(std::deque<std::vector<uint8_t>>& queue, const uint8_t* data, size_t size);

  uint64_t socket_ = tessel::platform::kUdpNoSocket;
  bool owns_socket_ = true;
  uint32_t session_ = 0;
  NetworkEndpoint peer_;
  bool latched_ = false;
  bool accept_any_peer_ = true;
  std::vector<NetworkEndpoint> candidates_;
  std::unique_ptr<NatTraversal> nat_;
  uint8_t room_key_[16] = {};
  uint16_t local_port_ = 0;
  std::deque<std::vector<uint8_t>> session_queue_;
  std::deque<std::vector<uint8_t>> control_queue_;
  std::vector<rollback::NetData*> results_;
  rollback::NetAdapter adapter_;
  std::vector<uint8_t> buffer_;

  friend rollback::NetData** udp_adapter_receive(int* count);
  friend void udp_adapter_send(const rollback::NetAddress* address, const char* data, int length);
};

rollback::NetData** udp_adapter_receive(int* count);
void udp_adapter_send(const rollback::NetAddress* address, const char* data, int length);

}  // namespace quor
