// The rendezvous server's table and its answers, apart from the socket so that tests and the
// load benchmark drive it directly. Messages, as the game's NAT traversal speaks them:
//   registration, 2 bytes {own local port, big-endian}: the source endpoint is (re)registered;
//     answered with the 1-byte acknowledgement {0x01};
//   keep-alive, 1 byte: refreshes a registered endpoint; acknowledged the same way;
//   introduction request, 8 bytes {own local port (2), wanted IPv4 in network order (4), wanted
//     local or public port (2)}, from a registered endpoint: each registered endpoint at that
//     IPv4 whose local or public port matches (at most max_introductions of them) is told about
//     the requester and the requester about it, both in the 8-byte introduction {local port,
//     public port (big-endian), public IPv4 (network order)}.
// Nothing is ever sent to an endpoint that has not registered, no request fans out beyond the
// bound, and every source IPv4 has a budget of datagrams per second. Entries live 30 s after
// their last message; the table holds at most max_entries, evicting the oldest. Single thread.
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
  unsigned max_introductions = 2;  // peers introduced per request
  unsigned rate_per_second = 100;  // datagrams per source IPv4, after the burst
  unsigned rate_burst = 200;
};

struct Stats {
  uint64_t in = 0;       // datagrams received
  uint64_t out = 0;      // datagrams sent
  uint64_t dropped = 0;  // received but not answered: over budget, malformed, unregistered sender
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

  struct Entry {
    Endpoint endpoint;
    uint16_t local_port = 0;
    uint64_t seen_ms = 0;
    uint32_t older = kNone, newer = kNone;          // the time-ordered queue
    uint32_t same_prev = kNone, same_next = kNone;  // entries of one IPv4 and local port
  };
  struct Bucket {
    uint64_t refilled_ms = 0;
    uint32_t tokens = 0;
  };

  static uint64_t key(const Endpoint& e) { return uint64_t{e.ipv4} << 16 | e.port; }
  static uint64_t local_key(uint32_t ipv4, uint16_t local_port) { return uint64_t{ipv4} << 16 | local_port; }

  bool admit(uint32_t ipv4, uint64_t now_ms);
  uint32_t find(const Endpoint& e) const;
  uint32_t add(const Endpoint& e, uint64_t now_ms);
  void remove(uint32_t index);
  void push_newest(uint32_t index);
  void touch(uint32_t index, uint64_t now_ms);
  void set_local_port(uint32_t index, uint16_t port);
  void link_local(uint32_t index);
  void unlink_local(uint32_t index);
  void unlink_queue(uint32_t index);
  void send(SendFn send, void* context, const Endpoint& to, const uint8_t* data, size_t size);
  void introduce(uint32_t requester, uint32_t want_ipv4, uint16_t want_port, SendFn send, void* context);

  Limits limits_;
  uint64_t seed_;
  std::vector<Entry> slots_;
  std::vector<uint32_t> free_;
  std::unordered_map<uint64_t, uint32_t> index_;        // endpoint -> slot
  std::unordered_map<uint64_t, uint32_t> local_heads_;  // (IPv4, local port) -> first slot
  uint32_t oldest_ = kNone, newest_ = kNone;
  std::vector<Bucket> buckets_;
  Stats stats_;
};

}  // namespace quor::rendezvous
