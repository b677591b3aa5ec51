#include "rendezvous_server.h"

#include <algorithm>
#include <cstring>

#include "base/byte_codec.h"

namespace quor::rendezvous {

// splitmix64: spreads the source addresses over the budget buckets with a per-run seed, so a
// sender cannot aim at the bucket of another.
uint64_t Server::mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

Server::Server(Limits limits, uint64_t hash_seed)
    : limits_(limits), seed_(hash_seed), buckets_(kBuckets) {
  limits_.max_entries = std::max<size_t>(limits_.max_entries, 1);
  slots_.reserve(limits_.max_entries);
  index_.reserve(limits_.max_entries);
  local_chains_.reserve(limits_.max_entries);
}

size_t Server::capacity_bytes() const {
  // Slots, two hash tables of at most max_entries nodes (a node: key, value, next pointer and the
  // cached hash; a bucket pointer each), the free list and the budget buckets.
  const size_t node = sizeof(void*) + sizeof(uint64_t) * 3;
  return limits_.max_entries * (sizeof(Entry) + sizeof(uint32_t) + 2 * (node + sizeof(void*))) +
         kBuckets * sizeof(Bucket);
}

bool Server::spend(uint64_t& refilled_ms, uint32_t& tokens, unsigned rate, unsigned burst, uint64_t now_ms) {
  if (refilled_ms == 0) {
    refilled_ms = now_ms;
    tokens = burst;
  } else if (now_ms > refilled_ms && rate != 0) {
    const uint64_t earned = (now_ms - refilled_ms) * rate / 1000;
    if (earned > 0) {
      tokens = static_cast<uint32_t>(std::min<uint64_t>(burst, tokens + earned));
      refilled_ms += earned * 1000 / rate;
    }
  }
  if (tokens == 0) return false;
  --tokens;
  return true;
}

// An established entry spends its own budget first, so that others at its address cannot use
// it up; beyond it, and for every other sender, the address's budget.
bool Server::admit(uint32_t self, uint32_t ipv4, uint64_t now_ms) {
  if (self != kNone && slots_[self].lane) {
    Budgets& own = slots_[self].own;
    if (spend(own.in_refilled_ms, own.in_tokens, limits_.endpoint_rate_per_second, limits_.endpoint_burst, now_ms)) {
      return true;
    }
  }
  Budgets& address = address_bucket(ipv4).budgets;
  return spend(address.in_refilled_ms, address.in_tokens, limits_.rate_per_second, limits_.rate_burst, now_ms);
}

// The same order for what goes out, whoever caused it: a source's answer or a peer's
// introduction.
bool Server::deliverable(uint32_t to, uint64_t now_ms) {
  Entry& e = slots_[to];
  if (e.lane && spend(e.own.out_refilled_ms, e.own.out_tokens, limits_.endpoint_rate_per_second,
                      limits_.endpoint_burst, now_ms)) {
    return true;
  }
  Budgets& address = address_bucket(e.endpoint.ipv4).budgets;
  return spend(address.out_refilled_ms, address.out_tokens, limits_.rate_per_second, limits_.rate_burst, now_ms);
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
  Chain& chain = local_chains_[local_key(e.endpoint.ipv4, e.local_port)];
  e.same_prev = chain.last;
  e.same_next = kNone;
  if (chain.last != kNone) slots_[chain.last].same_next = i; else chain.first = i;
  chain.last = i;
}

void Server::unlink_local(uint32_t i) {
  Entry& e = slots_[i];
  const uint64_t k = local_key(e.endpoint.ipv4, e.local_port);
  if (e.same_prev == kNone && e.same_next == kNone) {
    local_chains_.erase(k);
  } else {
    Chain& chain = local_chains_[k];
    if (e.same_prev != kNone) slots_[e.same_prev].same_next = e.same_next; else chain.first = e.same_next;
    if (e.same_next != kNone) slots_[e.same_next].same_prev = e.same_prev; else chain.last = e.same_prev;
  }
  e.same_prev = e.same_next = kNone;
}

void Server::set_local_port(uint32_t i, uint16_t port) {
  if (slots_[i].local_port == port) return;
  unlink_local(i);
  slots_[i].local_port = port;
  link_local(i);
}

uint32_t Server::add(const Endpoint& endpoint, uint16_t local_port, uint64_t now_ms) {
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
  Entry& e = slots_[i];
  e.endpoint = endpoint;
  e.local_port = local_port;
  e.seen_ms = e.created_ms = now_ms;
  index_.emplace(key(endpoint), i);
  link_local(i);
  push_newest(i);
  return i;
}

// The client registers every second with the same local port. A different one is only
// proposed until the endpoint repeats it settle_ms later; its recorded port cancels it. An
// endpoint that keeps registering its port after settle_ms is established and takes a lane of
// its address while one is free.
void Server::register_again(uint32_t i, uint16_t local_port, uint64_t now_ms) {
  Entry& e = slots_[i];
  if (local_port == e.local_port) {
    e.proposed = false;
    if (!e.lane && now_ms >= e.created_ms + limits_.settle_ms) {
      Bucket& address = address_bucket(e.endpoint.ipv4);
      if (address.lanes < limits_.lanes_per_address) {
        ++address.lanes;
        e.lane = true;
        e.own = Budgets{};
      }
    }
  } else if (!e.proposed || e.proposed_port != local_port) {
    e.proposed = true;
    e.proposed_port = local_port;
    e.proposed_ms = now_ms;
  } else if (now_ms >= e.proposed_ms + limits_.settle_ms) {
    e.proposed = false;
    set_local_port(i, local_port);
  }
}

void Server::remove(uint32_t i) {
  if (slots_[i].lane) --address_bucket(slots_[i].endpoint.ipv4).lanes;
  unlink_local(i);
  unlink_queue(i);
  index_.erase(key(slots_[i].endpoint));
  free_.push_back(i);
}

uint64_t Server::expire(uint64_t now_ms) {
  while (oldest_ != kNone && now_ms > slots_[oldest_].seen_ms + limits_.lifetime_ms) remove(oldest_);
  return oldest_ == kNone ? 0 : slots_[oldest_].seen_ms + limits_.lifetime_ms + 1;
}

bool Server::send(SendFn send, void* context, uint32_t to, const uint8_t* data, size_t size, uint64_t now_ms) {
  if (!deliverable(to, now_ms)) return false;
  send(context, slots_[to].endpoint, data, size);
  ++stats_.out;
  return true;
}

// One introduction each way per request, so that a request draws back no more than it carried;
// the requester's next request takes the next claimant.
void Server::introduce(uint32_t requester, uint32_t want_ipv4, uint16_t want_port, uint64_t now_ms, SendFn send_fn,
                       void* context) {
  auto introduction = [this](uint32_t i, uint8_t* m) {
    const Entry& e = slots_[i];
    base::store_be16(m, e.local_port);
    base::store_be16(m + 2, e.endpoint.port);
    std::memcpy(m + 4, &e.endpoint.ipv4, 4);
  };
  uint32_t chosen[8];
  unsigned count = 0;
  const unsigned most = std::min(limits_.max_introductions, 8u);
  // The exact endpoint alone when it is registered: entries that merely claim its local port
  // are neither introduced in its place nor told about the requester.
  const uint32_t exact = find(Endpoint{want_ipv4, want_port});
  if (exact != kNone && exact != requester) {
    if (most > 0) chosen[count++] = exact;
  } else {
    // Longest claim first: later sockets claiming the same local port cannot push out the one
    // that held it.
    const auto chain = local_chains_.find(local_key(want_ipv4, want_port));
    for (uint32_t i = chain == local_chains_.end() ? kNone : chain->second.first; i != kNone && count < most;
         i = slots_[i].same_next) {
      if (i != requester) chosen[count++] = i;
    }
  }
  if (count == 0) return;
  uint8_t& turn = slots_[requester].turn;
  const uint32_t peer = chosen[turn % count];
  turn = static_cast<uint8_t>((turn % count + 1) % count);
  uint8_t to_requester[8], to_peer[8];
  introduction(peer, to_requester);
  introduction(requester, to_peer);
  if (!send(send_fn, context, requester, to_requester, 8, now_ms)) ++stats_.dropped;
  send(send_fn, context, peer, to_peer, 8, now_ms);
}

void Server::handle(const Endpoint& from, const uint8_t* data, size_t size, uint64_t now_ms, SendFn send_fn,
                    void* context) {
  ++stats_.in;
  uint32_t self = kNone;
  if (from.ipv4 == 0 || from.port == 0 || !admit(self = find(from), from.ipv4, now_ms)) {
    ++stats_.dropped;
    return;
  }
  static const uint8_t kAck = 1;
  if (size == 2) {
    if (self == kNone) {
      self = add(from, base::load_be16(data), now_ms);
    } else {
      register_again(self, base::load_be16(data), now_ms);
    }
    touch(self, now_ms);
    if (!send(send_fn, context, self, &kAck, 1, now_ms)) ++stats_.dropped;
  } else if (size == 1 && self != kNone) {
    touch(self, now_ms);
    if (!send(send_fn, context, self, &kAck, 1, now_ms)) ++stats_.dropped;
  } else if (size == 8 && self != kNone) {
    touch(self, now_ms);
    uint32_t want_ipv4 = 0;
    std::memcpy(&want_ipv4, data + 2, 4);
    introduce(self, want_ipv4, base::load_be16(data + 6), now_ms, send_fn, context);
  } else {
    ++stats_.dropped;
  }
}

}  // namespace quor::rendezvous
