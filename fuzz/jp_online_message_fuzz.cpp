// "JPN1" start-up and agreement messages of an online match (and the room
// messages the match still answers), handled directly, through the transport
// and while lingering: a match is stopped only by std::runtime_error, an end
// frame only moves later and lies ahead of the current frame, the end state
// is agreed only at the end frame, and lingering never throws and ends in time.
//
// Input: u8 flags (bit 0 own side, bit 1 qualification run), the two fighters,
// u32 session value, u32 start CRC, u32 end CRC, u16 current frame, then
// records {u8 op, block}: op bits 0-1 handle / receive / linger / propose,
// bits 2-7 the frames to advance first (rolling back for op 3, which proposes
// the end frame) or the 20 ms steps while lingering.
#include <algorithm>
#include <stdexcept>

#include "fuzz_net.h"
#include "fuzz_records.h"
#include "product/online_room.h"
#include "quorduel/jp_online_messages.h"

namespace {

using quor::JpOnlineAgreement;
using quor::JpOnlineChannel;
using quor::JpOnlineConfig;
using quor::UdpTransport;
using tessel::fuzz::Bytes;
using tessel::fuzz::check;

void deliver(UdpTransport& t, const Bytes& message) {
  const Bytes d = UdpTransport::frame(1, tessel::fuzz::kRoomKey, 0, message.data(), message.size());
  t.receive_datagram(tessel::fuzz::sink().endpoint(), d.data(), d.size());
}

// One step of the agreement; false once the match is stopped.
bool step(JpOnlineChannel& channel, JpOnlineAgreement& a, const JpOnlineConfig& config, bool by_transport,
          UdpTransport& t, const Bytes& message) {
  const JpOnlineAgreement before = a;
  try {
    if (by_transport) {
      deliver(t, message);
      channel.receive();
    } else {
      channel.handle(message);
    }
  } catch (const std::runtime_error&) {
    return false;
  }
  if (a.end_frame != before.end_frame) {
    check(config.qualification_frames == 0, "a qualification run keeps its end frame");
    check(a.end_frame > before.end_frame && a.end_frame > a.current_frame && a.end_frame <= a.current_frame + 600,
          "an end frame only moves later, and to a frame ahead within 600");
  }
  if (a.end_state_agreed && !before.end_state_agreed) {
    check(a.end_frame != 0 && a.current_frame == a.end_frame, "the end state is agreed at the end frame");
  }
  check((a.peer_started || !before.peer_started) && (a.start_acknowledged || !before.start_acknowledged),
        "a start, once seen, stays");
  return true;
}

// The match's frame moves ahead or, rolling back, behind; never past the end frame.
void move_frame(JpOnlineAgreement& a, int32_t frames) {
  const int64_t next = std::max<int64_t>(0, int64_t{a.current_frame} + frames);
  a.current_frame = static_cast<uint32_t>(a.end_frame != 0 ? std::min<int64_t>(next, a.end_frame) : next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::fuzz::Records in(data, size);
  const uint8_t flags = in.u8();
  JpOnlineConfig config;
  config.own_side = flags & 1;
  config.fighter1 = in.u8();
  config.fighter2 = in.u8();
  config.session_value = in.u32();
  config.qualification_frames = (flags & 2) != 0 ? 3600 : 0;
  JpOnlineAgreement agreement;
  agreement.start_crc = in.u32();
  agreement.own_end_crc = in.u32();
  agreement.end_frame = config.qualification_frames;
  move_frame(agreement, in.u16());
  UdpTransport transport(0, "127.0.0.1", tessel::fuzz::sink().port(), tessel::fuzz::kRoomKey);
  JpOnlineChannel channel(transport, config, agreement);
  quor::JpOnlineLinger linger;
  uint64_t now = 1;
  bool lingering = false;
  while (!in.done()) {
    const uint8_t op = in.u8();
    const Bytes message = in.block();
    const int32_t steps = op >> 2;
    switch (op & 3) {
      case 0:
      case 1:
        if (lingering) return 0;
        move_frame(agreement, steps);
        if (!step(channel, agreement, config, (op & 3) == 1, transport, message)) return 0;
        break;
      case 2: {
        lingering = true;
        now += uint64_t{static_cast<uint32_t>(steps)} * 20;
        deliver(transport, message);
        const bool done = channel.linger(linger, now);
        check(done || now - linger.start_ms < quor::kJpLingerMs, "lingering ends in time");
        if (done) return 0;
        break;
      }
      default:
        if (lingering) return 0;
        move_frame(agreement, -steps);
        channel.propose_end_frame(now += 20);
    }
  }
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::Script;
  // The peer's side of a whole match as its channel sends it: start and acknowledgement, an
  // end proposal and acceptance, end states and agreements; then the room's start proposal
  // the match answers and the peer's leave.
  const uint32_t session = 0x5EED0001, start_crc = 0x0BADF00D, end_crc = 0xC0FFEE11;
  for (const uint8_t side : {0, 1}) {
    const JpOnlineConfig peer{1u - side, 4, 9, session, 0};
    Script s;
    s.u8(side).u8(4).u8(9).u32(session).u32(start_crc).u32(end_crc).u16(120);
    s.u8(0).block(quor::jp_online_message(peer, quor::kJpStart, start_crc));
    s.u8(1).block(quor::jp_online_message(peer, quor::kJpStartAck, start_crc));
    s.u8(0 | 10 << 2).block(quor::jp_online_message(peer, quor::kJpEndProposal, 400));
    s.u8(1).block(quor::jp_online_message(peer, quor::kJpEndAccepted, 420));
    s.u8(3 | 2 << 2).block({});
    for (int i = 0; i < 5; ++i) s.u8(0 | 63 << 2).block({});
    s.u8(0).block(quor::jp_online_message(peer, quor::kJpEndState, end_crc));
    s.u8(1).block(quor::jp_online_message(peer, quor::kJpEndAgreed, end_crc));
    Bytes proposal = quor::make_room_message(quor::kRoomStartProposal, static_cast<uint8_t>(1 - side), 9, session);
    proposal[24] = 3;
    proposal[25] = 8;
    s.u8(1).block(proposal);
    s.u8(2 | 5 << 2).block(quor::jp_online_message(peer, quor::kJpEndState, end_crc));
    s.u8(2 | 30 << 2).block(quor::jp_online_message(peer, quor::kJpEndAgreed, end_crc));
    s.u8(2 | 63 << 2).block(quor::jp_online_message(peer, quor::kJpLeave, 0));
    seeds.push_back(s.bytes);
  }
  Script leave;
  leave.u8(0).u8(1).u8(1).u32(session).u32(0).u32(0).u16(0);
  leave.u8(0).block(quor::make_room_message(quor::kRoomLeave, 1, 4, session));
  seeds.push_back(leave.bytes);
}
