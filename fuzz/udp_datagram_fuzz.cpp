// "QOU1" datagrams into a room's transport (hosting, joining, or adopted from
// a room): a datagram reaches a queue only when it is exactly what the encoder
// makes of that payload for this room, session and channel, and comes from the
// peer (or, before latching, is a control datagram of an acceptable sender);
// the peer never changes once latched; the queues keep their bound; the
// rollback adapter hands over every session payload intact.
//
// Input: one byte of mode, a u32 session value, then records {u8 op, block}.
// op bits 0-1 the sender, bit 2 frame the block's payload (its first byte the
// channel) instead of sending it raw, bit 3 frame it with a foreign key, bit 4
// reseal a raw datagram's CRC, bit 5 change the session value, bit 6 drain
// through the rollback adapter.
#include <cstdlib>
#include <memory>

#include "base/byte_codec.h"
#include "fuzz_net.h"
#include "fuzz_records.h"
#include "machine/rom_identification.h"

namespace {

using quor::NetworkEndpoint;
using quor::UdpTransport;
using tessel::fuzz::Bytes;
using tessel::fuzz::check;
using tessel::fuzz::kRoomKey;

NetworkEndpoint sender(uint8_t op, tessel::fuzz::Records& in) {
  switch (op & 3) {
    case 0: return tessel::fuzz::sink().endpoint();
    case 1: return {tessel::fuzz::kLoopback, 9};
    case 2: return {htonl(0x0A000005), 7000};
    default: return {in.u32(), in.u16()};
  }
}

void reseal(Bytes& d) {
  if (d.size() < 4) return;
  const uint32_t crc = gba::crc32(d.data(), d.size() - 4);
  base::store_le32(d.data() + d.size() - 4, crc);
}

// The transport of the mode and the one it was adopted from, which owns the socket.
struct Subject {
  std::unique_ptr<UdpTransport> owner;
  std::unique_ptr<UdpTransport> transport;
  bool accept_any = false;
};

Subject make(uint8_t mode, uint32_t session) {
  Subject s;
  const NetworkEndpoint peer = tessel::fuzz::sink().endpoint();
  switch (mode % 3) {
    case 0:
      s.transport = std::make_unique<UdpTransport>(0, "", 0, kRoomKey);
      s.accept_any = true;
      break;
    case 1: s.transport = std::make_unique<UdpTransport>(0, "127.0.0.1", peer.port, kRoomKey); break;
    default: {
      s.owner = std::make_unique<UdpTransport>(0, "", 0, kRoomKey);
      quor::CombatSocketHandoff h = s.owner->handoff(1, session);
      h.peer_ipv4 = peer.ipv4;
      h.peer_port = peer.port;
      s.transport = UdpTransport::adopt(h);
    }
  }
  s.transport->set_session(session);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::fuzz::Records in(data, size);
  const uint8_t mode = in.u8();
  uint32_t session = in.u32();
  Subject subject = make(mode, session);
  UdpTransport& t = *subject.transport;
  while (!in.done()) {
    const uint8_t op = in.u8();
    const NetworkEndpoint from = sender(op, in);
    Bytes d = in.block();
    if ((op & 4) != 0) {
      const uint8_t channel = d.empty() ? 0 : d[0] & 1;
      uint8_t key[16];
      std::memcpy(key, kRoomKey, 16);
      if ((op & 8) != 0) key[15] ^= 1;
      const Bytes payload = d.empty() ? Bytes() : Bytes(d.begin() + 1, d.end());
      d = UdpTransport::frame(channel, key, session, payload.data(), payload.size());
    } else if ((op & 16) != 0) {
      reseal(d);
    }
    const bool was_latched = t.latched();
    const NetworkEndpoint was_peer = t.peer();
    t.receive_datagram(from, d.data(), d.size());
    check(t.session_queue_size() <= quor::kUdpQueueLimit, "the session queue keeps its bound");

    std::vector<Bytes> got = t.receive_control();
    const uint8_t channel = got.empty() ? 0 : 1;
    if ((op & 64) != 0) {
      int count = 0;
      rollback::NetData** records = t.adapter()->receive_data(&count);
      check(t.session_queue_size() == 0, "the adapter takes the whole session queue");
      for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(records[i]->data);
        got.emplace_back(p, p + records[i]->data_len);
        t.adapter()->free_data(records[i]);
      }
    } else {
      for (Bytes& p : t.take_session()) got.push_back(std::move(p));
    }
    check(got.size() <= 1, "one datagram delivers at most one payload");
    if (was_latched) check(t.peer() == was_peer, "a latched peer stays");
    if (!got.empty()) {
      const Bytes& payload = got.front();
      check(payload.size() <= quor::kMaxUdpPayload, "a payload fits a datagram");
      const Bytes again = UdpTransport::frame(channel, kRoomKey, session, payload.data(), payload.size());
      check(again == d, "only the encoder's own datagram for this room and session is delivered");
      check(t.latched() && t.peer() == from, "a payload comes from the latched peer");
      if (!was_latched) {
        check(channel == 1, "only a control datagram latches");
        check(subject.accept_any || from.ipv4 == tessel::fuzz::kLoopback, "a joiner latches only onto its candidate");
      }
    }
    if ((op & 32) != 0) {
      session = in.u32();
      t.set_session(session);
    }
  }
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::Script;
  // The datagrams a joiner's transport sends its host: a control hello, then session traffic.
  tessel::fuzz::sink().drain();
  UdpTransport joiner(0, "127.0.0.1", tessel::fuzz::sink().port(), kRoomKey);
  joiner.set_session(0x1234ABCD);
  const Bytes hello = {'Q', 'C', 'R', '1'};
  const Bytes input(24, 0x5A);
  joiner.send_control(hello);
  joiner.send(0, input);
  joiner.send(0, Bytes(quor::kMaxUdpPayload, 0xC3));
  std::vector<Bytes> sent = tessel::fuzz::sink().drain(200);
  check(sent.size() == 3, "the joiner's datagrams arrive", std::to_string(sent.size()));
  for (uint8_t mode = 0; mode < 3; ++mode) {
    Script s;
    s.u8(mode).u32(0x1234ABCD);
    for (const Bytes& d : sent) s.u8(0).block(d);
    s.u8(0x20).block(sent[1]).u32(7);
    s.u8(0x04).block(Bytes{1, 'h', 'i'});
    seeds.push_back(s.bytes);
  }
}
