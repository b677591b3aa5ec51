#include "quorduel/jp_online_messages.h"

#include <cstring>

#include "base/byte_codec.h"

namespace quor {
namespace {

constexpr uint8_t kRoomMagic[4] = {'Q', 'C', 'R', '1'};
constexpr uint8_t kMagic[4] = {'J', 'P', 'N', '1'};

// A room message ("QCR1") from the given side: 81 bytes for a selection, 32 otherwise.
bool room_message_from(const std::vector<uint8_t>& m, uint32_t side) {
  if (m.size() <= 9) return false;
  const size_t want = m[8] == 2 ? 81 : 32;
  return m.size() == want && std::memcmp(m.data(), kRoomMagic, 4) == 0 &&
         base::load_le32(m.data() + 4) == kJpOnlineVersion && m[9] == side;
}

class TransportControlLink : public JpControlLink {
 public:
  explicit TransportControlLink(UdpTransport& transport) : transport_(transport) {}
  bool send_control(const std::vector<uint8_t>& payload) override { return transport_.send_control(payload); }
  std::vector<std::vector<uint8_t>> receive_control() override { return transport_.receive_control(); }

 private:
  UdpTransport& transport_;
};

}  // namespace

JpOnlineChannel::JpOnlineChannel(UdpTransport& transport, JpOnlineConfig config, JpOnlineAgreement& agreement)
    : own_link_(std::make_unique<TransportControlLink>(transport)),
      link_(own_link_.get()),
      config_(config),
      agreement_(agreement) {}

std::vector<uint8_t> jp_online_message(const JpOnlineConfig& c, uint8_t kind, uint32_t value) {
  std::vector<uint8_t> m(24, 0);
  std::memcpy(m.data(), kMagic, 4);
  base::store_le32(m.data() + 4, kJpOnlineVersion);
  m[8] = kind;
  m[9] = static_cast<uint8_t>(c.own_side);
  m[10] = c.fighter1;
  m[11] = c.fighter2;
  base::store_le32(m.data() + 12, c.session_value);
  base::store_le32(m.data() + 16, value);
  base::store_le32(m.data() + 20, c.qualification_frames);
  return m;
}

bool JpOnlineChannel::send(uint8_t kind, uint32_t value) {
  return link_->send_control(jp_online_message(config_, kind, value));
}

void JpOnlineChannel::send_leave() {
  for (int i = 0; i < 3; ++i) send(kJpLeave, 0);
}

void JpOnlineChannel::propose_end_frame(uint64_t now_ms) {
  JpOnlineAgreement& a = agreement_;
  if (a.last_proposal_ms != 0 && now_ms - a.last_proposal_ms < 80) return;
  send(kJpEndProposal, a.end_frame);
  a.last_proposal_ms = now_ms != 0 ? now_ms : 1;
}

void JpOnlineChannel::receive() {
  for (const std::vector<uint8_t>& p : link_->receive_control()) handle(p);
}

bool JpOnlineChannel::answer_room_start(const std::vector<uint8_t>& m) {
  const uint32_t other = 1 - config_.own_side;
  if (!room_message_from(m, other) || m[8] != 3 || base::load_le32(m.data() + 20) != config_.session_value)
    return false;
  if (m[24] + 1 != config_.fighter1 || m[25] + 1 != config_.fighter2) return false;
  std::vector<uint8_t> reply(32, 0);
  std::memcpy(reply.data(), kRoomMagic, 4);
  base::store_le32(reply.data() + 4, kJpOnlineVersion);
  reply[8] = 4;
  reply[9] = static_cast<uint8_t>(config_.own_side);
  base::store_le32(reply.data() + 20, config_.session_value);
  reply[24] = m[24];
  reply[25] = m[25];
  return link_->send_control(reply);
}

bool JpOnlineChannel::from_peer(const std::vector<uint8_t>& m) const {
  return m.size() == 24 && std::memcmp(m.data(), kMagic, 4) == 0 && m[9] == 1 - config_.own_side &&
         base::load_le32(m.data() + 12) == config_.session_value;
}

bool JpOnlineChannel::linger(JpOnlineLinger& l, uint64_t now) {
  if (l.start_ms == 0) l.start_ms = now;
  const uint32_t own = agreement_.own_end_crc;
  for (const std::vector<uint8_t>& m : link_->receive_control()) {
    if (!from_peer(m)) continue;
    const uint32_t value = base::load_le32(m.data() + 16);
    if (m[8] == kJpEndState) {
      // The peer still waits at its end frame; it has our end state (it agreed to it), so the
      // agreement alone lets it converge. An end state in reply would make a peer that lingers
      // too answer again, and two lingering sides would trade end states until kJpLingerMs.
      l.peer_agreed = false;
      if (value == own) send(kJpEndAgreed, own);
    } else if (m[8] == kJpEndAgreed && value == own) {
      if (!l.peer_agreed) l.agreed_from_ms = now;
      l.peer_agreed = true;
      l.last_agreed_ms = now;
    } else if (m[8] == kJpLeave) {
      l.peer_left = true;
    }
  }
  if (l.last_send_ms == 0 || now - l.last_send_ms >= 80) {
    send(kJpEndAgreed, own);
    send(kJpLeave, 0);
    l.last_send_ms = now;
  }
  // The wait runs from the peer's first agreement, not from our start: after an outage that
  // agreement may come alone (its end state overtaken or still on the way) from a peer still
  // short of ours. The agreements must still be coming: agreements that stopped with the link
  // say nothing about whether the peer has ours.
  l.settled = l.peer_agreed && now - l.agreed_from_ms >= kJpPeerSettledMs &&
              now - l.last_agreed_ms < kJpPeerSettledMs / 2;
  return l.peer_left || l.settled || now - l.start_ms >= kJpLingerMs;
}

bool JpOnlineChannel::close(JpOnlineClosing& c, uint64_t now) {
  if (c.start_ms == 0) {
    c.start_ms = c.last_heard_ms = now;
    send_leave();
  }
  const uint32_t own = agreement_.own_end_crc;
  for (const std::vector<uint8_t>& m : link_->receive_control()) {
    // An end state or an agreement: the peer has not heard our leave yet. A leave is never
    // answered (two closing sides would trade them for ever) and says nothing of ours.
    if (!from_peer(m) || (m[8] != kJpEndState && m[8] != kJpEndAgreed)) continue;
    c.last_heard_ms = now;
    if (m[8] == kJpEndState && base::load_le32(m.data() + 16) == own) send(kJpEndAgreed, own);
    send(kJpLeave, 0);
  }
  return now - c.last_heard_ms >= kJpQuietMs || now - c.start_ms >= kJpLingerMs;
}

void JpOnlineChannel::handle(const std::vector<uint8_t>& m) {
  const uint32_t other = 1 - config_.own_side;
  if (answer_room_start(m)) return;
  if (m.size() == 32 && room_message_from(m, other) && m[8] == 5) {
    throw std::runtime_error("Opponent left online room");
  }
  if (!from_peer(m)) return;
  if (base::load_le32(m.data() + 4) != kJpOnlineVersion || m[10] != config_.fighter1 || m[11] != config_.fighter2 ||
      base::load_le32(m.data() + 20) != config_.qualification_frames) {
    throw std::runtime_error("Opponent uses a different online battle configuration");
  }
  JpOnlineAgreement& a = agreement_;
  const uint32_t value = base::load_le32(m.data() + 16);
  const bool ordinary = config_.qualification_frames == 0;
  switch (m[8]) {
    case kJpStart:
      if (value != a.start_crc) throw std::runtime_error("JP starting states differ; use the same game build");
      a.peer_started = true;
      send(kJpStartAck, value);
      break;
    case kJpStartAck:
      if (value != a.start_crc) throw std::runtime_error("JP startup acknowledgement differs");
      a.start_acknowledged = true;
      break;
    case kJpEndState:
      if (a.end_frame == 0) break;
      a.peer_end_seen = true;
      a.peer_end_crc = value;
      if (a.current_frame == a.end_frame && !a.own_end_pending && value == a.own_end_crc) send(kJpEndAgreed, value);
      break;
    case kJpEndAgreed:
      // The peer agrees only to an end state equal to its own: the value is its end state, and
      // it replaces one the peer sent before a rollback changed it.
      if (a.end_frame == 0) break;
      a.peer_end_seen = true;
      a.peer_end_crc = value;
      if (a.current_frame == a.end_frame && !a.own_end_pending && value == a.own_end_crc) a.end_state_agreed = true;
      break;
    case kJpLeave:
      // A peer that leaves once both end states are known to agree may have ended the match in
      // that state (the match loop waits a little for its agreement).
      if (a.states_agree()) {
        a.peer_left = true;
        break;
      }
      throw std::runtime_error("Opponent left online match");
    case kJpEndProposal:
      if (!ordinary || value == 0 || uint64_t{value} > uint64_t{a.current_frame} + 600) break;
      if (a.end_frame == 0 || value > a.end_frame) {
        a.end_frame = value > a.current_frame + 16 ? value : a.current_frame + 90;
        a.clear_agreement();
      }
      send(kJpEndAccepted, a.end_frame);
      break;
    case kJpEndAccepted:
      if (!ordinary) break;
      if (a.end_frame != 0 && value > a.end_frame && uint64_t{value} <= uint64_t{a.current_frame} + 600) {
        a.end_frame = value;
        a.clear_agreement();
      }
      break;
    default:
      break;
  }
}

}  // namespace quor
