// The rendezvous server's datagram handler over any conversation of a few
// endpoints: it answers nobody it does not hold, acknowledges only to the
// sender, introduces only endpoints it holds, sends no more per datagram than
// one answer and one introduction, never sends a sender more bytes than it
// carried, and keeps its table within its cap.
//
// Input: one byte of limits, then records {u8 sender, u8 time step, block}.
#include <memory>

#include "base/byte_codec.h"
#include "fuzz_net.h"
#include "fuzz_records.h"
#include "rendezvous_server.h"

namespace {

using quor::rendezvous::Endpoint;
using quor::rendezvous::Server;
using tessel::fuzz::check;

// Three addresses with three ports each; any other sender byte reads an endpoint from the input.
Endpoint pool(uint8_t index) {
  static const uint32_t kAddresses[3] = {htonl(0xCB007105), htonl(0xC6336407), htonl(0xC0000209)};
  return {kAddresses[index % 3], static_cast<uint16_t>(40000 + index / 3)};
}

struct Conversation {
  Server* server = nullptr;
  Endpoint from;
  size_t in_size = 0;
  unsigned sent = 0;
  size_t back = 0;  // bytes sent to the sender
};

void on_send(void* context, const Endpoint& to, const uint8_t* data, size_t size) {
  auto& c = *static_cast<Conversation*>(context);
  ++c.sent;
  if (to == c.from) c.back += size;
  check(c.server->registered(to), "nothing goes to an endpoint the server does not hold");
  if (size == 1) {
    check(data[0] == 1 && to == c.from && (c.in_size == 1 || c.in_size == 2), "an acknowledgement answers its sender");
    return;
  }
  check(size == 8 && c.in_size == 8, "an introduction answers a request");
  Endpoint named;
  std::memcpy(&named.ipv4, data + 4, 4);
  named.port = base::load_be16(data + 2);
  check(c.server->registered(named), "an introduction names an endpoint the server holds");
}

// A server per shape of limits, kept from input to input: building one fills its 65,536 budget
// buckets, which would cost the target most of its time. Each input starts far enough after the
// last that every entry has expired and, at 1,000 datagrams a second (one a millisecond, so no
// bucket keeps a remainder), every budget is full again: the server is as good as new.
Server& server_for(uint8_t shape, quor::rendezvous::Limits& limits) {
  static std::unique_ptr<Server> servers[64];
  limits.max_entries = 1 + (shape & 7);
  limits.max_introductions = 1 + (shape >> 3 & 3);
  limits.rate_per_second = 1000;
  limits.rate_burst = (shape & 0x20) != 0 ? 200 : 2;
  std::unique_ptr<Server>& s = servers[shape & 63];
  if (!s) s = std::make_unique<Server>(limits, 0x5EED);
  return *s;
}

uint64_t g_clock = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::fuzz::Records in(data, size);
  quor::rendezvous::Limits limits;
  Server& server = server_for(in.u8(), limits);
  g_clock += 1000000;
  uint64_t now = g_clock;
  server.expire(now);
  check(server.entries() == 0, "every entry of an earlier input has expired");
  const quor::rendezvous::Stats before = server.stats();
  Conversation c;
  c.server = &server;
  uint64_t count = 0, sent = 0;
  while (!in.done()) {
    const uint8_t who = in.u8();
    now += uint64_t{in.u8()} << 7;  // up to 33 s a step, past an entry's lifetime
    c.from = who < 9 ? pool(who) : Endpoint{in.u32(), in.u16()};
    const tessel::fuzz::Bytes datagram = in.block();
    c.in_size = datagram.size();
    c.sent = 0;
    c.back = 0;
    server.handle(c.from, datagram.data(), datagram.size(), now, on_send, &c);
    ++count;
    sent += c.sent;
    const unsigned most = c.in_size == 8 ? 2 : 1;
    check(c.sent <= most, "a datagram is answered within the bound", std::to_string(c.sent));
    check(c.back <= c.in_size, "no answer outweighs its datagram", std::to_string(c.back));
    check(server.entries() <= limits.max_entries, "the table keeps its cap");
    if ((who & 0x80) != 0) server.expire(now);
  }
  g_clock = now;
  const quor::rendezvous::Stats& after = server.stats();
  check(after.in - before.in == count && after.out - before.out == sent, "the stats count every datagram");
  check(after.dropped - before.dropped <= count, "no more drops than datagrams");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::rendezvous_datagrams;
  using tessel::fuzz::Script;
  // A host (pool 0) registers; a joiner (pool 1, another address) registers and asks for the
  // host by its public address and LAN port, as the game's NAT traversal sends them.
  const Endpoint host = pool(0);
  const std::vector<tessel::fuzz::Bytes> from_host = rendezvous_datagrams(7000, {}, 0, 4);
  const std::vector<tessel::fuzz::Bytes> from_joiner = rendezvous_datagrams(7001, {host.ipv4, host.port}, 7000, 4);
  Script script;
  script.u8(0x2A);  // 3 entries, 2 introductions, a burst of 200
  for (size_t i = 0; i < std::max(from_host.size(), from_joiner.size()); ++i) {
    if (i < from_host.size()) script.u8(0).u8(2).block(from_host[i]);
    if (i < from_joiner.size()) script.u8(1).u8(2).block(from_joiner[i]);
  }
  seeds.push_back(script.bytes);
  // A full table: more clients than entries, some silent past the lifetime.
  Script crowd;
  crowd.u8(0x01);  // 2 entries, 1 introduction, a burst of 2
  for (uint8_t who = 0; who < 9; ++who) crowd.u8(who).u8(who == 5 ? 255 : 1).block(from_host[0]);
  crowd.u8(0x82).u8(255).block(from_joiner.back());
  seeds.push_back(crowd.bytes);
}
