// The rendezvous server's table and its answers, apart from the socket so that tests and the
// load benchmark drive it directly. Messages, as the game's NAT traversal speaks them:
//   registration, 2 bytes {own local port, big-endian}: the source endpoint is (re)registered;
//     answered with the 1-byte acknowledgement {0x01};
//   keep-alive, 1 byte: refreshes a registered endpoint; acknowledged the same way;
//   introduction request, 8 bytes {own local port (2), wanted IPv4 in network order (4), wanted
//     local or public port (2)}, from a registered endpoint: the endpoint registered at exactly
//     that IPv4 and (public) port, or, when there is none, one of the endpoints at that IPv4
//     whose local port matches, the longest claimed first and the next on the requester's next
//     request (taking turns among at most max_introductions of them), is told about the
//     requester and the requester about it, both in the 8-byte introduction {local port, public
//     port (big-endian), public IPv4 (network order)}. The client asks again every 400 ms until
//     it meets its peer.
// A source address is not authenticated, so an entry's local port changes only when its endpoint
// has repeated the new one for settle_ms, longer than the client's one-second registration
// interval, with no registration of the old one between: a forged datagram is overruled by the
// endpoint's own next registration.
// Nothing is ever sent to an endpoint that has not registered, and no datagram draws back to its
// source more bytes than it carried (an acknowledgement of 1 byte, one introduction of 8 per
// request). Every IPv4 has two budgets of datagrams per second: one for what the server takes
// from it, one for what it sends there, whether as an answer or as an introduction to a peer,
// so that no address receives more than its budget whoever forges the source, and introductions
// aimed at an address do not stop its own registrations. Up to lanes_per_address endpoints of
// one IPv4 that registered again settle_ms after they first did have both budgets of their own
// as well, spent first, so that a flood from or toward their address does not starve them; what
// one address can draw stays bounded. Entries live 30 s after their last message; the table
// holds at most max_entries, evicting the oldest. Single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quor::rendezvous {

struct Endpoint {
  uint32_t ipv4 = 0;  // network byte order
  uint16_t port = 0;  // host order
  bool operator==(const Endpoint&) const = default;
};

struct Limits {
  size_t max_entries = 250000;
  uint64_t lifetime_ms = 30000;
  unsigned max_introductions = 2;  // peers a requester's introductions take turns among
  unsigned rate_per_second = 100;  // datagrams from and to each IPv4, after the burst
  unsigned rate_burst = 200;
  unsigned endpoint_rate_per_second = 10;  // an established endpoint's own budgets
  unsigned endpoint_burst = 20;
  unsigned lanes_per_address = 10;  // endpoints of one IPv4 with budgets of their own
  uint64_t settle_ms = 1500;        // a repeat this long after settles a local port, establishes an entry
};

struct Stats {
  uint64_t in = 0;       // datagrams received
  uint64_t out = 0;      // datagrams sent
  uint64_t dropped = 0;  // received but not answered: over a budget, malformed, unregistered sender
  uint64_t evicted = 0;  // entries pushed out by the cap
};

class Server {
 public:
  // Sends one datagram; the server counts it as sent.
  using SendFn = void (*)(void* context, const Endpoint& to, const uint8_t* data, size_t size);

  Server(Limits limits, uint64_t hash_seed);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void handle(const Endpoint& from, const uint8_t* data, size_t size, uint64_t now_ms, SendFn send, void* context);
  // Drops the entries silent for longer than the lifetime; the time the next one falls due, or
  // 0 when the table is empty.
  uint64_t expire(uint64_t now_ms);

  size_t entries() const { return index_.size(); }
  bool registered(const Endpoint& e) const { return index_.count(key(e)) != 0; }
  const Stats& stats() const { return stats_; }
  Stats& stats() { return stats_; }
  // Bytes the table holds at most, whatever arrives.
  size_t capacity_bytes() const;

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};
  static constexpr size_t kBuckets = 65536;

  // Datagrams taken from an address or endpoint, and datagrams sent to it.
  struct Budgets {
    uint64_t in_refilled_ms = 0, out_refilled_ms = 0;
    uint32_t in_tokens = 0, out_tokens = 0;
  };
  struct Bucket {
    Budgets budgets;
    uint32_t lanes = 0;  // entries of the address bucket that hold budgets of their own
  };
  struct Entry {
    Endpoint endpoint;
    uint16_t local_port = 0;
    uint16_t proposed_port = 0;  // a different local port the endpoint registered, not settled yet
    bool proposed = false;
    bool lane = false;  // holds one of its address's lanes: `own` is spent first
    uint8_t turn = 0;   // the claimant its next request is introduced to
    uint64_t seen_ms = 0;
    uint64_t created_ms = 0;
    uint64_t proposed_ms = 0;
    Budgets own;  // while it holds a lane
    uint32_t older = kNone, newer = kNone;          // the time-ordered queue
    uint32_t same_prev = kNone, same_next = kNone;  // entries of one IPv4 and local port, oldest claim first
  };
  struct Chain {
    uint32_t first = kNone, last = kNone;
  };

  static uint64_t mix(uint64_t x);
  static uint64_t key(const Endpoint& e) { return uint64_t{e.ipv4} << 16 | e.port; }
  static uint64_t local_key(uint32_t ipv4, uint16_t local_port) { return uint64_t{ipv4} << 16 | local_port; }

  Bucket& address_bucket(uint32_t ipv4) { return buckets_[mix(ipv4 ^ seed_) & (kBuckets - 1)]; }
  static bool spend(uint64_t& refilled_ms, uint32_t& tokens, unsigned rate, unsigned burst, uint64_t now_ms);
  bool admit(uint32_t self, uint32_t ipv4, uint64_t now_ms);
  // Spends one datagram of what entry `to` may be sent; false when its budgets are used up.
  bool deliverable(uint32_t to, uint64_t now_ms);
  uint32_t find(const Endpoint& e) const;
  uint32_t add(const Endpoint& e, uint16_t local_port, uint64_t now_ms);
  void register_again(uint32_t index, uint16_t local_port, uint64_t now_ms);
  void remove(uint32_t index);
  void push_newest(uint32_t index);
  void touch(uint32_t index, uint64_t now_ms);
  void set_local_port(uint32_t index, uint16_t port);
  void link_local(uint32_t index);
  void unlink_local(uint32_t index);
  void unlink_queue(uint32_t index);
  // Sends to entry `to` within its budget; false when the budget held it back.
  bool send(SendFn send, void* context, uint32_t to, const uint8_t* data, size_t size, uint64_t now_ms);
  void introduce(uint32_t requester, uint32_t want_ipv4, uint16_t want_port, uint64_t now_ms, SendFn send,
                 void* context);

  Limits limits_;
  uint64_t seed_;
  std::vector<Entry> slots_;
  std::vector<uint32_t> free_;
  std::unordered_map<uint64_t, uint32_t> index_;        // endpoint -> slot
  std::unordered_map<uint64_t, Chain> local_chains_;  // (IPv4, local port) -> its entries
  uint32_t oldest_ = kNone, newest_ = kNone;
  std::vector<Bucket> buckets_;
  Stats stats_;
};

}  // namespace quor::rendezvous
