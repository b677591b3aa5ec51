// "QCR1" room messages from the peer, as they reach a hosting or joining room
// through its transport: the room never throws, takes only selections a player
// could make, valid names and an agreement both sides hold, and a room that
// ended holds no transport.
//
// Input: one byte of mode (bit 0 join), a u32 of available fighters, then
// records {u8 op, u16 keys, block}. op bit 0 sends the block as a raw datagram
// instead of framing it as a control message of the room; bits 1-3 advance the
// clock by that many 2.5 s steps; bit 4 skips the poll.
#include <memory>

#include "fuzz_net.h"
#include "fuzz_records.h"
#include "product/joincode/join_code.h"
#include "product/online_room.h"
#include "product/player_name.h"

namespace {

using quor::LocalSelection;
using quor::OnlineRoom;
using quor::UdpTransport;
using tessel::fuzz::Bytes;
using tessel::fuzz::check;

uint64_t g_now = 0;
uint32_t g_random = 0;
uint64_t clock_ms() { return g_now; }
// The room key is the fuzz key; session values count up.
bool random_fill(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < size; ++i) out[i] = size == 16 ? tessel::fuzz::kRoomKey[i] : static_cast<uint8_t>(++g_random);
  return true;
}

std::string code_of_sink() {
  quor::JoinCode code;
  code.public_ipv4 = tessel::fuzz::kLoopback;
  code.public_port = tessel::fuzz::sink().port();
  code.lan_port = code.public_port;
  std::memcpy(code.room_key, tessel::fuzz::kRoomKey, 16);
  return quor::format_join_code(code);
}

// A room hosting (its peer latches onto the sink) or joining the sink.
std::unique_ptr<OnlineRoom> open_room(bool join) {
  g_now = 1000;
  g_random = 0;
  auto room = std::make_unique<OnlineRoom>(clock_ms, random_fill);
  if (join) {
    room->join(code_of_sink(), quor::NatOptions{}, "Guest");
  } else {
    room->host(0, "127.0.0.1", quor::NatOptions{}, "Host");
  }
  return room;
}

LocalSelection starting_selection(uint32_t available) {
  LocalSelection s;
  s.reset(0, 5, false);
  s.available = available;
  return s;
}

void deliver(OnlineRoom& room, const Bytes& datagram) {
  if (!room.has_transport()) return;
  room.transport()->receive_datagram(tessel::fuzz::sink().endpoint(), datagram.data(), datagram.size());
}

void check_room(const OnlineRoom& room, const LocalSelection& s) {
  check(!room.status().empty(), "the room always says where it is");
  check(quor::is_valid_player_name(room.player1_name()) && quor::is_valid_player_name(room.player2_name()),
        "names are valid player names");
  for (const uint8_t cursor : {s.cursor1, s.cursor2}) {
    check(cursor < quor::kRosterCells &&
              (quor::kRosterGrid[cursor] >= 0 || cursor == quor::kRandomCellA || cursor == quor::kRandomCellB),
          "a cursor rests on a cell that holds a fighter or the random pick");
  }
  const bool peer_is_2 = room.side() == 0;
  const uint8_t fighter = peer_is_2 ? s.fighter2 : s.fighter1;
  const uint8_t ready = peer_is_2 ? s.ready2 : s.ready1;
  check(ready <= 1 && (ready == 0 || s.confirmable(fighter)), "the peer is ready only with a fighter it may take");
  check(fighter == quor::kRandomFighter || s.confirmable(fighter) || fighter == (peer_is_2 ? 7 : 0),
        "the peer picks only fighters that may be taken");
  if (room.ready()) {
    check(room.committed() && room.session_value() != 0, "a ready room agreed on a session");
    check(room.agreed_fighter1() == s.fighter1 && room.agreed_fighter2() == s.fighter2 && s.ready1 && s.ready2,
          "a ready room agreed on both confirmed fighters");
  }
  if (room.ended()) check(!room.has_transport(), "an ended room holds no transport");
}

Bytes control(const Bytes& message) {
  return UdpTransport::frame(1, tessel::fuzz::kRoomKey, 0, message.data(), message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::fuzz::Records in(data, size);
  const bool join = (in.u8() & 1) != 0;
  LocalSelection selection = starting_selection(in.u32() | 1u << 7 | 1u);
  std::unique_ptr<OnlineRoom> room = open_room(join);
  while (!in.done() && room->has_transport()) {
    const uint8_t op = in.u8();
    const uint16_t keys = in.u16();
    const Bytes block = in.block();
    deliver(*room, (op & 1) != 0 ? block : control(block));
    g_now += static_cast<uint64_t>((op >> 1) & 7) * 2500;
    if ((op & 16) == 0) room->poll(selection, keys);
    check_room(*room, selection);
  }
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::Script;
  using tessel::fuzz::sink;
  // A real handshake between a host and a joiner, each one's datagrams caught at the sink:
  // selections, both ready, the host's proposal, the joiner's acceptance, then a leave.
  sink().drain();
  std::unique_ptr<OnlineRoom> host = open_room(false);
  std::unique_ptr<OnlineRoom> joiner = open_room(true);
  LocalSelection at_host = starting_selection(0xFFFFFFFF), at_joiner = starting_selection(0xFFFFFFFF);
  std::vector<Bytes> from_host, from_joiner;
  at_joiner.ready2 = 1;
  joiner->poll(at_joiner, 0);
  from_joiner = sink().drain(200);
  at_host.ready1 = 1;
  for (const Bytes& d : from_joiner) deliver(*host, d);
  host->poll(at_host, 0);
  from_host = sink().drain(200);
  for (const Bytes& d : from_host) deliver(*joiner, d);
  joiner->poll(at_joiner, 0);
  const std::vector<Bytes> accepted = sink().drain(200);
  from_joiner.insert(from_joiner.end(), accepted.begin(), accepted.end());
  check(joiner->ready(), "the seed handshake agrees");
  joiner->leave();
  const std::vector<Bytes> left = sink().drain(200);
  from_joiner.insert(from_joiner.end(), left.begin(), left.end());
  host->leave();
  const std::vector<Bytes> host_left = sink().drain(200);
  from_host.insert(from_host.end(), host_left.begin(), host_left.end());

  for (const bool join : {false, true}) {
    Script s;
    s.u8(join ? 1 : 0).u32(0xFFFFFFFF);
    for (const Bytes& d : join ? from_host : from_joiner) s.u8(0).u16(0).block(tessel::fuzz::qou1_payload(d));
    seeds.push_back(s.bytes);
  }
  // Silence past the room's limit, with keys held.
  Script quiet;
  quiet.u8(1).u32(0xFFF).u8(0x0E).u16(0x3FE).block({}).u8(0x0E).u16(0x3FF).block({});
  seeds.push_back(quiet.bytes);
}
