// NAT traversal over the room's socket: STUN binding requests for the public endpoint, a
// rendezvous server that registers clients and introduces peers, and one-byte hole-punching
// probes. Driven by the transport's poll on the game thread; names are resolved on a detached
// thread that only fills a shared result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "product/udp_transport.h"

namespace quor {

bool is_local_subnet(uint32_t ipv4);
uint32_t pick_lan_ipv4();

class NatTraversal {
 public:
  using SendFn = std::function<bool(const NetworkEndpoint&, const uint8_t*, size_t)>;
  using PeerFoundFn = std::function<void(const NetworkEndpoint&)>;
  using ClockFn = uint64_t (*)();

  NatTraversal(uint16_t local_port, SendFn send, PeerFoundFn found, NatOptions options, ClockFn clock = nullptr);
  NatTraversal(const NatTraversal&) = delete;
  NatTraversal& operator=(const NatTraversal&) = delete;

  void tick();
  // True when the datagram belonged to NAT traversal.
  bool receive(const NetworkEndpoint& from, const uint8_t* data, size_t size);
  void stop();
  void set_expected_peer(const NetworkEndpoint& public_endpoint, uint16_t lan_port);
  const NatStatus& status() const { return status_; }
  size_t probe_candidates() const { return probes_.size(); }
  // True once the resolver thread has finished (for tests).
  bool resolved() const { return resolution_->done.load(std::memory_order_acquire); }

  // The 20-byte Binding Request for a transaction id.
  static std::vector<uint8_t> stun_request(const uint8_t id[12]);
  // The public endpoint a Binding Success Response to the request with this id names: its first
  // IPv4 XOR-MAPPED-ADDRESS or MAPPED-ADDRESS. False when the datagram is no such response or
  // that address is not a usable one.
  static bool read_stun_response(const uint8_t id[12], const uint8_t* data, size_t size, NetworkEndpoint* mapped);

 private:
  struct Resolution {
    std::atomic<bool> done{false};
    std::vector<NetworkEndpoint> stun;
    NetworkEndpoint rendezvous;
  };
  struct StunEntry {
    NetworkEndpoint endpoint;
    uint8_t id[12];
  };
  struct Probe {
    NetworkEndpoint endpoint;
    uint64_t expiry = 0;
    uint64_t last = 0;
  };

  uint64_t now() const;
  bool handle_stun(const StunEntry& entry, const uint8_t* data, size_t size);

  uint16_t local_port_;
  SendFn send_;
  PeerFoundFn found_;
  NatOptions options_;
  ClockFn clock_;
  NatStatus status_;
  std::shared_ptr<Resolution> resolution_;
  std::vector<StunEntry> stun_;
  std::vector<Probe> probes_;
  NetworkEndpoint rendezvous_;
  NetworkEndpoint expected_public_;
  uint16_t expected_lan_port_ = 0;
  uint64_t start_ = 0;
  uint64_t last_stun_ = 0;
  uint64_t last_register_ = 0;
  uint64_t last_introduce_ = 0;
  bool taken_ = false;
  bool stopped_ = false;
};

}  // namespace quor
