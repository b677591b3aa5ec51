#include "rendezvous_server.h"

#include <algorithm>
#include <cstring>

namespace quor::rendezvous {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// splitmix64: spreads the source addresses over the budget buckets with a per-run seed, so a
// sender cannot aim at the bucket of another.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

Server::Server(Limits limits, uint64_t hash_seed)
    : limits_(limits), seed_(hash_seed), buckets_(kBuckets) {
  limits_.max_entries = std::max<size_t>(limits_.max_entries, 1);
  slots_.reserve(limits_.max_entries);
  index_.reserve(limits_.max_entries);
  local_heads_.reserve(limits_.max_entries);
}

size_t Server::capacity_bytes() const {
  // Slots, two hash tables of at most max_entries nodes (a node: key, value, next pointer and the
  // cached hash; a bucket pointer each), the free list and the budget buckets.
  const size_t node = sizeof(void*) + sizeof(uint64_t) * 3;
  return limits_.max_entries * (sizeof(Entry) + sizeof(uint32_t) + 2 * (node + sizeof(void*))) +
         kBuckets * sizeof(Bucket);
}

bool Server::admit(uint32_t ipv4, uint64_t now_ms) {
  Bucket& b = buckets_[mix(ipv4 ^ seed_) & (kBuckets - 1)];
  if (b.refilled_ms == 0) {
    b.refilled_ms = now_ms;
    b.tokens = limits_.rate_burst;
  } else if (now_ms > b.refilled_ms && limits_.rate_per_second != 0) {
    const uint64_t earned = (now_ms - b.refilled_ms) * limits_.rate_per_second / 1000;
    if (earned > 0) {
      b.tokens = static_cast<uint32_t>(std::min<uint64_t>(limits_.rate_burst, b.tokens + earned));
      b.refilled_ms += earned * 1000 / limits_.rate_per_second;
    }
  }
  if (b.tokens == 0) return false;
  --b.tokens;
  return true;
}

uint32_t Server::find(const Endpoint& e) const {
  const auto it = index_.find(key(e));
  return it == index_.end() ? kNone : it->second;
}

void Server::unlink_queue(uint32_t i) {
  Entry& e = slots_[i];
  if (e.older != kNone) slots_[e.older].newer = e.newer; else oldest_ = e.newer;
  if (e.newer != kNone) slots_[e.newer].older = e.older; else newest_ = e.older;
  e.older = e.newer = kNone;
}

void Server::push_newest(uint32_t i) {
  Entry& e = slots_[i];
  e.older = newest_;
  e.newer = kNone;
  if (newest_ != kNone) slots_[newest_].newer = i;
  newest_ = i;
  if (oldest_ == kNone) oldest_ = i;
}

void Server::touch(uint32_t i, uint64_t now_ms) {
  Entry& e = slots_[i];
  e.seen_ms = std::max(e.seen_ms, now_ms);
  if (newest_ == i) return;
  unlink_queue(i);
  push_newest(i);
}

void Server::link_local(uint32_t i) {
  Entry& e = slots_[i];
  auto [it, inserted] = local_heads_.try_emplace(local_key(e.endpoint.ipv4, e.local_port), i);
  e.same_prev = kNone;
  e.same_next = inserted ? kNone : it->second;
  if (!inserted) {
    slots_[it->second].same_prev = i;
    it->second = i;
  }
}

void Server::unlink_local(uint32_t i) {
  Entry& e = slots_[i];
  if (e.same_prev != kNone) {
    slots_[e.same_prev].same_next = e.same_next;
  } else if (e.same_next != kNone) {
    local_heads_[local_key(e.endpoint.ipv4, e.local_port)] = e.same_next;
  } else {
    local_heads_.erase(local_key(e.endpoint.ipv4, e.local_port));
  }
  if (e.same_next != kNone) slots_[e.same_next].same_prev = e.same_prev;
  e.same_prev = e.same_next = kNone;
}

void Server::set_local_port(uint32_t i, uint16_t port) {
  if (slots_[i].local_port == port) return;
  unlink_local(i);
  slots_[i].local_port = port;
  link_local(i);
}

uint32_t Server::add(const Endpoint& endpoint, uint64_t now_ms) {
  if (index_.size() >= limits_.max_entries) {
    remove(oldest_);
    ++stats_.evicted;
  }
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
    slots_[i] = Entry{};
  } else {
    i = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[i].endpoint = endpoint;
  slots_[i].seen_ms = now_ms;
  index_.emplace(key(endpoint), i);
  link_local(i);
  push_newest(i);
  return i;
}

void Server::remove(uint32_t i) {
  unlink_local(i);
  unlink_queue(i);
  index_.erase(key(slots_[i].endpoint));
  free_.push_back(i);
}

uint64_t Server::expire(uint64_t now_ms) {
  while (oldest_ != kNone && now_ms > slots_[oldest_].seen_ms + limits_.lifetime_ms) remove(oldest_);
  return oldest_ == kNone ? 0 : slots_[oldest_].seen_ms + limits_.lifetime_ms + 1;
}

void Server::send(SendFn send, void* context, const Endpoint& to, const uint8_t* data, size_t size) {
  send(context, to, data, size);
  ++stats_.out;
}

void Server::introduce(uint32_t requester, uint32_t want_ipv4, uint16_t want_port, SendFn send_fn, void* context) {
  auto introduction = [this](uint32_t i, uint8_t* m) {
    const Entry& e = slots_[i];
    m[0] = static_cast<uint8_t>(e.local_port >> 8);
    m[1] = static_cast<uint8_t>(e.local_port);
    m[2] = static_cast<uint8_t>(e.endpoint.port >> 8);
    m[3] = static_cast<uint8_t>(e.endpoint.port);
    std::memcpy(m + 4, &e.endpoint.ipv4, 4);
  };
  uint32_t chosen[8];
  unsigned count = 0;
  const unsigned most = std::min(limits_.max_introductions, 8u);
  auto consider = [&](uint32_t i) {
    if (i == kNone || i == requester || count >= most) return;
    for (unsigned k = 0; k < count; ++k) {
      if (chosen[k] == i) return;
    }
    chosen[count++] = i;
  };
  consider(find(Endpoint{want_ipv4, want_port}));
  const auto head = local_heads_.find(local_key(want_ipv4, want_port));
  for (uint32_t i = head == local_heads_.end() ? kNone : head->second; i != kNone && count < most;
       i = slots_[i].same_next) {
    consider(i);
  }
  uint8_t to_requester[8], to_peer[8];
  introduction(requester, to_peer);
  for (unsigned k = 0; k < count; ++k) {
    introduction(chosen[k], to_requester);
    send(send_fn, context, slots_[requester].endpoint, to_requester, 8);
    send(send_fn, context, slots_[chosen[k]].endpoint, to_peer, 8);
  }
}

void Server::handle(const Endpoint& from, const uint8_t* data, size_t size, uint64_t now_ms, SendFn send_fn,
                    void* context) {
  ++stats_.in;
  if (from.ipv4 == 0 || from.port == 0 || !admit(from.ipv4, now_ms)) {
    ++stats_.dropped;
    return;
  }
  static const uint8_t kAck = 1;
  uint32_t self = find(from);
  if (size == 2) {
    if (self == kNone) self = add(from, now_ms);
    touch(self, now_ms);
    set_local_port(self, be16(data));
    send(send_fn, context, from, &kAck, 1);
  } else if (size == 1 && self != kNone) {
    touch(self, now_ms);
    send(send_fn, context, from, &kAck, 1);
  } else if (size == 8 && self != kNone) {
    touch(self, now_ms);
    uint32_t want_ipv4 = 0;
    std::memcpy(&want_ipv4, data + 2, 4);
    introduce(self, want_ipv4, be16(data + 6), send_fn, context);
  } else {
    ++stats_.dropped;
  }
}

}  // namespace quor::rendezvous
