/*
 * Carries two channels over one UDP socket, 0 for the rollback session and 1 for control messages,
 * each datagram framed with a room key, a session number and a CRC. Until a valid control datagram
 * settles who the peer is, sends go to every candidate address; after that only the peer is heard.
 * poll sorts what arrives into one queue per channel, and the receiving calls empty them. The
 * rollback adapter's callbacks carry no object pointer and find their transport through a
 * thread-local one, so the transport has to be made current on the thread that runs the session.
 */
#include "product/udp_transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/byte_codec.h"
#include "base/state_entry.h"
#include "machine/rom_identification.h"
#include "product/joincode/ipv4.h"
#include "product/nat_traversal.h"

namespace quor {
namespace {

thread_local UdpTransport* t_current = nullptr;
TESSEL_PROCESS_LIFETIME_THREAD(t_current,
    "this thread's transport, set and cleared by the transports, which outlive a session");
constexpr uint8_t kMagic[4] = {'Q', 'O', 'U', '1'};
constexpr uint8_t kVersion = 2;

// The peer address as the rollback session sees it: family, port (network order), IPv4.
struct WireAddress {
  uint16_t family;
  uint16_t port_be;
  uint32_t ipv4;
  uint8_t zero[8];
};
// udp_adapter_send accepts only addresses of exactly 16 bytes and compares the first 8, so the
// size and the field order are both relied on.
static_assert(sizeof(WireAddress) == 16);

WireAddress wire_address(const NetworkEndpoint& e) {
  WireAddress a{};
  a.family = 2;  // AF_INET
  // Swaps the two bytes, which gives network order in memory on a little-endian host: port 7000 is
  // 0x1B58 and becomes 0x581B.
  a.port_be = static_cast<uint16_t>((e.port >> 8) | (e.port << 8));
  a.ipv4 = e.ipv4;
  return a;
}

}  // namespace

// Lays out magic at 0, version at 4, channel at 5, payload length at 6, room key at 8, session at
// 24, payload at 28 and the CRC after it. With 10 payload bytes the CRC covers bytes 0 to 37 and
// stands at 38 to 41. accept reads the same offsets, so both must change together. An empty result
// means a bad size or channel.
std::vector<uint8_t> UdpTransport::frame(uint8_t channel, const uint8_t room_key[16], uint32_t session,
                                         const uint8_t* data, size_t size) {
  if (size > kMaxUdpPayload || channel > 1) return {};
  std::vector<uint8_t> out(size + kUdpOverhead);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  out[5] = channel;
  base::store_le16(out.data() + 6, static_cast<uint16_t>(size));
  std::memcpy(out.data() + 8, room_key, 16);
  // Control frames carry session 0, so they get through before the two sides share a session
  // number.
  base::store_le32(out.data() + 24, channel == 1 ? 0 : session);
  if (size > 0) std::memcpy(out.data() + 28, data, size);
  base::store_le32(out.data() + 28 + size, gba::crc32(out.data(), 28 + size));
  return out;
}

UdpTransport::UdpTransport(uint16_t port, const std::string& host, uint16_t peer_port, const uint8_t room_key[16]) {
  const char* failed = "";
  socket_ = tessel::platform::udp_open(port, &failed);
  if (socket_ == tessel::platform::kUdpNoSocket) {
    if (std::strcmp(failed, "bind") == 0) throw std::runtime_error("Cannot bind UDP port " + std::to_string(port));
    if (std::strcmp(failed, "configure") == 0) throw std::runtime_error("Cannot configure UDP socket");
    throw std::runtime_error("Cannot create UDP socket");
  }
  local_port_ = tessel::platform::udp_local_port(socket_);
  std::memcpy(room_key_, room_key, 16);
  // A peer port of 0 names no opponent: nothing is resolved, and accept fills in peer_ from the
  // first valid control datagram.
  if (peer_port != 0) {
    const auto found = tessel::platform::resolve_ipv4(host, peer_port, 1);
    if (found.empty()) {
      // The destructor does not run when a constructor throws, so the socket has to be closed
      // here.
      tessel::platform::udp_close(socket_);
      socket_ = tessel::platform::kUdpNoSocket;
      throw std::runtime_error("Cannot resolve opponent address");
    }
    peer_ = found.front();
    accept_any_peer_ = false;
    candidates_.push_back(peer_);
  }
  adapter_.send_data = udp_adapter_send;
  adapter_.receive_data = udp_adapter_receive;
  // Must match the allocation in udp_adapter_receive, which takes each record from std::malloc.
  adapter_.free_data = std::free;
  buffer_.resize(65536);
  t_current = this;
}

// Wraps a socket that another transport opened. It does not own the socket, so its destructor
// leaves it open, and it starts latched because the peer is already known. The handed port is
// compared with the one the socket reports, which catches a handle that belongs to something else.
std::unique_ptr<UdpTransport> UdpTransport::adopt(const CombatSocketHandoff& h) {
  if (h.socket == tessel::platform::kUdpNoSocket || h.peer_port == 0 ||
      tessel::platform::udp_local_port(h.socket) != h.local_port || h.local_port == 0) {
    throw std::runtime_error("Online combat socket handoff is invalid");
  }
  std::unique_ptr<UdpTransport> t(new UdpTransport());
  t->owns_socket_ = false;
  t->socket_ = h.socket;
  t->local_port_ = h.local_port;
  t->peer_ = {h.peer_ipv4, h.peer_port};
  std::memcpy(t->room_key_, h.room_key, 16);
  t->session_ = h.session_value;
  t->latched_ = true;
  t->accept_any_peer_ = false;
  t->adapter_.send_data = udp_adapter_send;
  t->adapter_.receive_data = udp_adapter_receive;
  t->adapter_.free_data = std::free;
  t->buffer_.resize(65536);
  t_current = t.get();
  return t;
}

UdpTransport::~UdpTransport() {
  // A transport made current later on this thread keeps its place; only this object's own pointer
  // is cleared.
  if (t_current == this) t_current = nullptr;
  if (owns_socket_) tessel::platform::udp_close(socket_);
}

void UdpTransport::make_current() { t_current = this; }

const rollback::NetAdapter* UdpTransport::adapter() {
  t_current = this;
  return &adapter_;
}

rollback::NetAddress UdpTransport::remote_address() const {
  static thread_local WireAddress address;
  TESSEL_PROCESS_LIFETIME_THREAD(address, "the address a call returns; each call overwrites it");
  address = wire_address(peer_);
  return {&address, sizeof address};
}

bool UdpTransport::send(uint8_t channel, const uint8_t* data, size_t size) {
  if (size > kMaxUdpPayload) return false;
  // With no peer yet and no candidate to try there is nowhere to send, and the caller gets false.
  if (peer_.port == 0 && (accept_any_peer_ || candidates_.empty())) return false;
  const std::vector<uint8_t> datagram = frame(channel, room_key_, session_, data, size);
  if (datagram.empty()) return false;
  bool sent = false;
  auto send_to = [&](const NetworkEndpoint& to) {
    if (datagram.size() > kMaxUdpDatagram || to.ipv4 == 0 || to.port == 0) return;
    // udp_send stands before the ||, so it runs for each candidate even after one has succeeded;
    // the result is true when at least one copy went out.
    sent = tessel::platform::udp_send(socket_, to, datagram.data(), datagram.size()) || sent;
  };
  if (latched_ || candidates_.empty()) {
    send_to(peer_);
  } else {
    for (const NetworkEndpoint& c : candidates_) send_to(c);
  }
  return sent;
}

void UdpTransport::push(std::deque<std::vector<uint8_t>>& queue, const uint8_t* data, size_t size) {
  // A full queue loses its oldest payload, so memory stays bounded and the newest data gets in.
  if (queue.size() >= kUdpQueueLimit) queue.pop_front();
  queue.emplace_back(data, data + size);
}

void UdpTransport::accept(const NetworkEndpoint& from, const uint8_t* d, size_t size) {
  // The size test comes first because the header reads depend on it.
  if (size < kUdpOverhead || size > kMaxUdpDatagram || std::memcmp(d, kMagic, 4) != 0 || d[4] != kVersion ||
      d[5] > 1) {
    return;
  }
  const uint8_t channel = d[5];
  const size_t length = base::load_le16(d + 6);
  // The stated length must fill the datagram exactly. This also keeps the CRC read further down
  // inside the buffer.
  if (length + kUdpOverhead != size) return;
  // Late session datagrams with another session number are dropped here and do not reach the
  // current session.
  if (base::load_le32(d + 24) != (channel == 1 ? 0 : session_)) return;
  if (std::memcmp(d + 8, room_key_, 16) != 0) return;
  if (base::load_le32(d + 28 + length) != gba::crc32(d, 28 + length)) return;
  if (latched_) {
    if (!(from == peer_)) return;
  } else {
    // Only a control datagram can settle the peer; session data from an address not yet confirmed
    // is dropped.
    if (channel != 1) return;
    if (!accept_any_peer_) {
      // Only the IPv4 address is compared, since a NAT may send from another port than the one
      // that was announced. The port actually seen is then stored in peer_.
      const bool known = std::any_of(candidates_.begin(), candidates_.end(),
                                     [&](const NetworkEndpoint& c) { return c.ipv4 == from.ipv4; });
      if (!known) return;
    }
    peer_ = from;
    latched_ = true;
    if (nat_) nat_->stop();
  }
  push(channel == 0 ? session_queue_ : control_queue_, d + 28, length);
}

void UdpTransport::poll() {
  if (nat_) nat_->tick();
  // The limit of 512 lets a steady stream of datagrams not hold the caller here; what is left
  // waits for the next poll.
  for (int i = 0; i < 512; ++i) {
    NetworkEndpoint from;
    const long n = tessel::platform::udp_receive(socket_, buffer_.data(), buffer_.size(), &from);
    if (n < 0) break;
    const size_t size = static_cast<size_t>(n);
    if (from.ipv4 == 0 && from.port == 0) continue;  // not IPv4
    receive_datagram(from, buffer_.data(), size);
  }
}

void UdpTransport::receive_datagram(const NetworkEndpoint& from, const uint8_t* data, size_t size) {
  // NAT messages share the socket, so the traversal looks first, and what it takes is not examined
  // as a frame.
  if (nat_ && nat_->receive(from, data, size)) return;
  accept(from, data, size);
}

std::vector<std::vector<uint8_t>> UdpTransport::receive_control() {
  t_current = this;
  poll();
  std::vector<std::vector<uint8_t>> out(std::make_move_iterator(control_queue_.begin()),
                                        std::make_move_iterator(control_queue_.end()));
  control_queue_.clear();
  return out;
}

// Does not poll: it returns only what earlier polls, such as those of receive_control, have
// queued.
std::vector<std::vector<uint8_t>> UdpTransport::take_session() {
  std::vector<std::vector<uint8_t>> out(std::make_move_iterator(session_queue_.begin()),
                                        std::make_move_iterator(session_queue_.end()));
  session_queue_.clear();
  return out;
}

void UdpTransport::set_session(uint32_t value) {
  session_ = value;
  // Payloads still waiting were accepted under the former number and must not reach the new
  // session.
  session_queue_.clear();
}

void UdpTransport::add_peer_candidate(const NetworkEndpoint& e) {
  // Candidates matter only while a named peer is being looked for, so they are ignored once
  // latched or when any peer may connect. At most 8 are held, which bounds the copies each send
  // makes.
  if (latched_ || accept_any_peer_ || e.ipv4 == 0 || e.port == 0 || !is_usable_ipv4(e.ipv4) || candidates_.size() >= 8)
    return;
  if (std::find(candidates_.begin(), candidates_.end(), e) != candidates_.end()) return;
  candidates_.push_back(e);
}

void UdpTransport::enable_nat(NatOptions options) {
  // Both callbacks hold this pointer, so the transport must stay at its address while nat_ lives.
  // They send through the game's own socket, because a NAT mapping belongs to the port it was
  // opened from.
  nat_ = std::make_unique<NatTraversal>(
      local_port_,
      [this](const NetworkEndpoint& to, const uint8_t* data, size_t size) {
        if (size > kMaxUdpDatagram || to.ipv4 == 0 || to.port == 0) return false;
        return tessel::platform::udp_send(socket_, to, data, size);
      },
      [this](const NetworkEndpoint& e) { add_peer_candidate(e); }, std::move(options));
}

NatStatus UdpTransport::nat_status() const { return nat_ ? nat_->status() : NatStatus{}; }

void UdpTransport::set_expected_peer(const NetworkEndpoint& public_endpoint, uint16_t lan_port) {
  if (nat_) nat_->set_expected_peer(public_endpoint, lan_port);
}

// Copies the socket handle without giving it up, so this transport must outlive the one that
// adopts it. adopt refuses a peer port of 0, so the peer has to be known first.
CombatSocketHandoff UdpTransport::handoff(uint32_t side, uint32_t session_value) const {
  CombatSocketHandoff h;
  h.socket = socket_;
  h.peer_ipv4 = peer_.ipv4;
  h.session_value = session_value;
  h.local_port = local_port_;
  h.peer_port = peer_.port;
  std::memcpy(h.room_key, room_key_, 16);
  h.own_side = side;
  return h;
}

void udp_adapter_send(const rollback::NetAddress* address, const char* data, int length) {
  UdpTransport* t = t_current;
  if (t == nullptr || address == nullptr || address->data == nullptr || address->size != 16 || length < 0) return;
  const WireAddress want = wire_address(t->peer_);
  if (std::memcmp(address->data, &want, 8) != 0) return;  // family, port and IPv4
  t->send(0, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
}

rollback::NetData** udp_adapter_receive(int* count) {
  *count = 0;
  UdpTransport* t = t_current;
  if (t == nullptr) return nullptr;
  t->poll();
  // Records handed over earlier are the session's to free; this list only points at new ones.
  t->results_.clear();
  // Read after the poll, which can change peer_.
  const WireAddress peer = wire_address(t->peer_);
  for (const std::vector<uint8_t>& payload : t->session_queue_) {
    // One block from the C allocator holds the record, the address and the payload, so the
    // adapter's release (free) takes all three.
    const size_t bytes = sizeof(rollback::NetData) + sizeof peer + std::max<size_t>(payload.size(), 1);
    auto* block = static_cast<uint8_t*>(std::malloc(bytes));
    // Without memory the payload is skipped, which looks to the session like a lost datagram.
    if (block == nullptr) continue;
    auto* record = new (block) rollback::NetData();
    uint8_t* addr = block + sizeof(rollback::NetData);
    uint8_t* body = addr + sizeof peer;
    std::memcpy(addr, &peer, sizeof peer);
    if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
    record->addr = {addr, sizeof peer};
    record->data_len = static_cast<unsigned>(payload.size());
    record->data = body;
    t->results_.push_back(record);
  }
  // The payloads have been copied into their blocks, so the queue can go. The returned array
  // belongs to the transport and holds until the next call refills it.
  t->session_queue_.clear();
  *count = static_cast<int>(t->results_.size());
  return t->results_.data();
}

}  // namespace quor
