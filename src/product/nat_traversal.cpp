/*
 * Finds this machine's public address and opens a path to a peer through NAT, using a socket owned
 * by the caller. The constructor starts a thread that resolves server names; tick waits for its
 * result, then sends address requests, registrations, introductions and probes, each at its own
 * interval. Replies come in through receive, which updates the status, adds probe targets and
 * reports the expected peer. After stop, tick sends nothing more and introductions are ignored.
 */
#include "product/nat_traversal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/byte_codec.h"
#include "product/joincode/ipv4.h"

namespace quor {
namespace {

constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A prefix of 24 gives 0xFFFFFF00. 32 is handled apart because shifting a 32-bit value by 32 is
// undefined.
uint32_t prefix_mask(int prefix) { return prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix); }

}  // namespace

uint32_t pick_lan_ipv4() {
  const auto adapters = tessel::platform::list_up_adapters();
  // An adapter with a gateway is preferred; any other usable address comes second, and 0 means
  // there is none.
  for (const auto& a : adapters)
    if (a.has_gateway && is_usable_ipv4(a.ipv4)) return a.ipv4;
  for (const auto& a : adapters)
    if (is_usable_ipv4(a.ipv4)) return a.ipv4;
  return 0;
}

bool is_local_subnet(uint32_t ipv4) {
  const uint32_t host = tessel::platform::ipv4_host_order(ipv4);
  if ((host >> 24) == 127) return true;
  for (const auto& a : tessel::platform::list_up_adapters()) {
    // A prefix of 0 would give an empty mask that matches every address, so such adapters are
    // skipped.
    if (a.prefix < 1 || a.prefix > 32) continue;
    const uint32_t mask = prefix_mask(a.prefix);
    if ((tessel::platform::ipv4_host_order(a.ipv4) & mask) == (host & mask)) return true;
  }
  return false;
}

std::vector<uint8_t> NatTraversal::stun_request(const uint8_t id[12]) {
  // Message type 1 and a body length of 0; with the cookie and the 12-byte id this makes 20 bytes.
  std::vector<uint8_t> out = {0x00, 0x01, 0x00, 0x00};
  out.insert(out.end(), kCookie, kCookie + 4);
  out.insert(out.end(), id, id + 12);
  return out;
}

NatTraversal::NatTraversal(uint16_t local_port, SendFn send, PeerFoundFn found, NatOptions options, ClockFn clock)
    : local_port_(local_port),
      send_(std::move(send)),
      found_(std::move(found)),
      options_(std::move(options)),
      clock_(clock != nullptr ? clock : steady_ms),
      resolution_(std::make_shared<Resolution>()) {
  status_.lan_ipv4 = options_.fixed_lan_ipv4 != 0 ? options_.fixed_lan_ipv4 : pick_lan_ipv4();
  status_.busy = true;
  start_ = now();
  // The thread owns copies of the names and shares only the result.
  std::thread([res = resolution_, servers = options_.stun_servers, host = options_.rendezvous_host,
               port = options_.rendezvous_port] {
    // A lookup that throws keeps what was found before it. done is set either way, so tick never
    // waits for good on a failed lookup.
    try {
      for (const auto& s : servers) {
        const auto found = tessel::platform::resolve_ipv4(s.host, s.port);
        res->stun.insert(res->stun.end(), found.begin(), found.end());
      }
      const auto r = tessel::platform::resolve_ipv4(host, port, 1);
      if (!r.empty()) res->rendezvous = r.front();
    } catch (...) {
    }
    // Pairs with the acquire load in tick: once done is seen, the results are complete and can be
    // read without a lock.
    res->done.store(true, std::memory_order_release);
  }).detach();
}

uint64_t NatTraversal::now() const { return clock_(); }

void NatTraversal::set_expected_peer(const NetworkEndpoint& public_endpoint, uint16_t lan_port) {
  expected_public_ = public_endpoint;
  expected_lan_port_ = lan_port;
}

void NatTraversal::stop() {
  stopped_ = true;
  status_.busy = false;
}

void NatTraversal::tick() {
  if (stopped_) return;
  const uint64_t t = now();
  // The timeout only clears the busy flag; the sending below goes on.
  if (t - start_ >= options_.timeout_ms) status_.busy = false;
  if (!taken_ && resolution_->done.load(std::memory_order_acquire)) {
    taken_ = true;
    rendezvous_ = resolution_->rendezvous;
    for (const NetworkEndpoint& e : resolution_->stun) {
      StunEntry entry{e, {}};
      // The id ties a reply to its request, so a server for which no random id could be made is
      // left out.
      if (tessel::platform::random_bytes(entry.id, sizeof entry.id)) stun_.push_back(entry);
    }
    // Replaces the guessed LAN address with the one the system would use to reach the first STUN
    // server, unless a fixed address was set.
    if (options_.fixed_lan_ipv4 == 0 && !resolution_->stun.empty()) {
      const uint32_t routed = tessel::platform::route_source_ipv4(resolution_->stun.front());
      if (routed != 0) status_.lan_ipv4 = routed;
    }
  }
  if (!taken_) return;
  // Asks every 700 ms until the public port is known, then every 5 seconds. A last time of 0 means
  // not sent yet.
  const uint64_t stun_every = status_.public_port != 0 ? 5000 : 700;
  if (last_stun_ == 0 || t - last_stun_ >= stun_every) {
    for (const StunEntry& e : stun_) {
      const std::vector<uint8_t> req = stun_request(e.id);
      send_(e.endpoint, req.data(), req.size());
    }
    last_stun_ = t;
  }
  if (rendezvous_.ipv4 != 0 && rendezvous_.port != 0) {
    if (last_register_ == 0 || t - last_register_ >= 1000) {
      std::vector<uint8_t> reg;
      base::append_be16(reg, local_port_);
      send_(rendezvous_, reg.data(), reg.size());
      const uint8_t zero = 0;
      send_(rendezvous_, &zero, 1);
      last_register_ = t;
    }
    // The 8-byte introduction request holds the own port, the peer's public address and the peer's
    // LAN port, or its public port when no LAN port is known.
    if (expected_public_.ipv4 != 0 && (last_introduce_ == 0 || t - last_introduce_ >= 400)) {
      std::vector<uint8_t> req;
      base::append_be16(req, local_port_);
      base::append_bytes(req, &expected_public_.ipv4, 4);  // network order as it lies in memory
      base::append_be16(req, expected_lan_port_ != 0 ? expected_lan_port_ : expected_public_.port);
      send_(rendezvous_, req.data(), req.size());
      last_introduce_ = t;
    }
  }
  probes_.erase(std::remove_if(probes_.begin(), probes_.end(), [t](const Probe& p) { return p.expiry < t; }),
                probes_.end());
  for (Probe& p : probes_) {
    if (p.last == 0 || t - p.last >= 150) {
      const uint8_t zero = 0;
      send_(p.endpoint, &zero, 1);
      p.last = t;
    }
  }
}

bool NatTraversal::read_stun_response(const uint8_t id[12], const uint8_t* data, size_t size,
                                      NetworkEndpoint* mapped) {
  // The length field must match the datagram exactly, and cookie and id must be those of our
  // request.
  if (size < 20 || size > 512 || base::load_be16(data) != 0x0101 || base::load_be16(data + 2) != size - 20 ||
      std::memcmp(data + 4, kCookie, 4) != 0 || std::memcmp(data + 8, id, 12) != 0) {
    return false;
  }
  size_t at = 20;
  // The last attribute's padding may be missing: the walk ends where the datagram does.
  while (size >= 24 && at + 4 <= size) {
    const uint16_t type = base::load_be16(data + at);
    const uint16_t length = base::load_be16(data + at + 2);
    // at + 4 <= size holds here, so the subtraction cannot wrap, and a length running past the
    // datagram ends the walk.
    if (length > size - at - 4) break;
    const uint8_t* v = data + at + 4;
    if (type == 0x0020 || type == 0x0001) {
      if (length == 8 && v[0] == 0 && v[1] == 1) {
        const bool x = type == 0x0020;
        // The XOR form hides the port with the cookie's first two bytes: 0x3312 on the wire is
        // port 0x1200. The plain form is read as it stands.
        const uint16_t port = static_cast<uint16_t>(base::load_be16(v + 2) ^ (x ? 0x2112 : 0));
        uint8_t ip[4];
        for (int i = 0; i < 4; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (x ? kCookie[i] : 0));
        const uint32_t ipv4 = base::load_native<uint32_t>(ip);
        if (port == 0 || ipv4 == 0 || !is_usable_ipv4(ipv4)) return false;
        *mapped = {ipv4, port};
        return true;
      }
    }
    // Attributes are padded to 4 bytes, so a length of 5 moves on by 4 + 8 = 12.
    at += 4 + ((length + 3u) & ~3u);
  }
  return false;
}

bool NatTraversal::handle_stun(const StunEntry& entry, const uint8_t* data, size_t size) {
  NetworkEndpoint mapped;
  if (read_stun_response(entry.id, data, size, &mapped)) {
    status_.public_ipv4 = mapped.ipv4;
    status_.public_port = mapped.port;
    status_.busy = false;
  }
  // The datagram came from a STUN server, so it counts as handled even when it is no valid reply.
  return true;
}

bool NatTraversal::receive(const NetworkEndpoint& from, const uint8_t* data, size_t size) {
  if (rendezvous_.ipv4 != 0 && rendezvous_.port != 0 && from == rendezvous_) {
    if (size == 8 && !stopped_) {
      const uint16_t p = base::load_be16(data);
      const uint16_t port = base::load_be16(data + 2);
      const uint32_t ipv4 = base::load_native<uint32_t>(data + 4);
      const bool expected = expected_public_.ipv4 != 0;
      // Without an expected peer any usable introduction is taken. Otherwise the address must
      // match, along with either the LAN or the public port.
      const bool matches = !expected || (ipv4 == expected_public_.ipv4 &&
                                         (p == expected_lan_port_ || port == expected_public_.port));
      if (p != 0 && ipv4 != 0 && port != 0 && is_usable_ipv4(ipv4) && matches) {
        const NetworkEndpoint e{ipv4, port};
        const uint64_t t = now();
        auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& q) { return q.endpoint == e; });
        if (it != probes_.end()) {
          // A repeated introduction extends the probing by 5 seconds from now but keeps the last
          // send time, so the 150 ms spacing holds. New endpoints are added only while there are
          // fewer than 8.
          it->expiry = t + 5000;
        } else if (probes_.size() < 8) {
          probes_.push_back({e, t + 5000, 0});
        }
        if (expected && found_) found_(e);
      }
    }
    return true;
  }
  // One-byte zero datagrams are swallowed from any sender. What matches no case here returns false
  // and is left to the caller.
  if (size == 1 && data[0] == 0) return true;  // a probe
  for (const StunEntry& e : stun_)
    if (e.endpoint == from) return handle_stun(e, data, size);
  return false;
}

}  // namespace quor
