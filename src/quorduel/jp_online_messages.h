// "JPN1" start-up and agreement messages of an online match, on the transport's control
// channel: both sides prove they start from the same state and configuration, then agree on an
// end frame and the state reached there. Game thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "product/udp_transport.h"

namespace quor {

constexpr uint32_t kJpOnlineVersion = 0x00050001;

enum JpOnlineKind : uint8_t {
  kJpStart = 1,
  kJpStartAck = 2,
  kJpEndState = 3,
  kJpEndAgreed = 4,
  kJpLeave = 5,
  kJpEndProposal = 6,
  kJpEndAccepted = 7,
};

// What both sides must share, from the request.
struct JpOnlineConfig {
  uint32_t own_side = 0;
  uint8_t fighter1 = 0;
  uint8_t fighter2 = 0;
  uint32_t session_value = 0;
  uint32_t qualification_frames = 0;
};

// The agreement state, owned by the match loop.
struct JpOnlineAgreement {
  uint32_t start_crc = 0;
  uint32_t own_end_crc = 0;
  uint32_t peer_end_crc = 0;
  bool peer_started = false;
  bool start_acknowledged = false;
  uint32_t end_frame = 0;  // 0 = none
  bool peer_end_seen = false;
  uint32_t current_frame = 0;
  bool end_state_agreed = false;  // the peer agreed to our end state
  // Some input before the end frame is still unconfirmed, so own_end_crc may change yet: it is
  // neither sent nor agreed to.
  bool own_end_pending = false;
  bool peer_left = false;  // the peer left after both end states were known to agree
  uint64_t last_proposal_ms = 0;

  void clear_agreement() {
    end_state_agreed = false;
    peer_end_seen = false;
    peer_left = false;
    last_proposal_ms = 0;
  }
  // At the end frame with a settled state that the peer's matches: the match ended in one state.
  bool states_agree() const {
    return end_frame != 0 && current_frame == end_frame && !own_end_pending && peer_end_seen &&
           peer_end_crc == own_end_crc;
  }
  // And the peer agreed to ours, so it knows it too.
  bool converged() const { return states_agree() && end_state_agreed; }
};

// What a side remembers while it lingers after the match converged.
struct JpOnlineLinger {
  uint64_t start_ms = 0;
  bool peer_agreed = false;     // agreements of the peer arrived since its last end state
  uint64_t agreed_from_ms = 0;  // when the first of them arrived
  uint64_t last_agreed_ms = 0;  // and the latest
  uint64_t last_send_ms = 0;
  bool peer_left = false;  // it ended on the peer's leave
  bool settled = false;    // it ended on the peer's agreements
};

// What a side remembers while it makes sure a peer that is done has heard its leave.
struct JpOnlineClosing {
  uint64_t start_ms = 0;
  uint64_t last_heard_ms = 0;
};

constexpr uint64_t kJpLingerMs = 10000;      // the session's disconnect time-out
constexpr uint64_t kJpPeerSettledMs = 500;  // agreements without an end state: the peer is done
constexpr uint64_t kJpQuietMs = 400;        // five of the peer's 80 ms repeats: none in that time, none is coming

// The 24-byte message.
std::vector<uint8_t> jp_online_message(const JpOnlineConfig& config, uint8_t kind, uint32_t value);

// The control channel the messages travel on.
class JpControlLink {
 public:
  virtual ~JpControlLink() = default;
  virtual bool send_control(const std::vector<uint8_t>& payload) = 0;
  // Every payload that arrived since the last call, oldest first.
  virtual std::vector<std::vector<uint8_t>> receive_control() = 0;
};

// Sends and receives on one control channel; stops the match by throwing std::runtime_error.
class JpOnlineChannel {
 public:
  JpOnlineChannel(UdpTransport& transport, JpOnlineConfig config, JpOnlineAgreement& agreement);
  JpOnlineChannel(JpControlLink& link, JpOnlineConfig config, JpOnlineAgreement& agreement)
      : link_(&link), config_(config), agreement_(agreement) {}

  bool send(uint8_t kind, uint32_t value);
  // Kind 5 three times.
  void send_leave();
  // Kind 6 with the end frame, at most every 80 ms after the agreement's last proposal time;
  // clearing the agreement makes the next proposal due at once.
  void propose_end_frame(uint64_t now_ms);
  // Handles every control payload waiting; throws to stop the match.
  void receive();
  // One step after convergence, when the peer may still wait for our agreement (lost, or cut
  // off at the end frame): every end state of the peer that matches ours is answered with the
  // agreement alone, and the agreement and a leave are repeated every 80 ms, which tell the
  // peer that we are done. True once the peer is done too: it left (peer_left), or it keeps
  // agreeing without an end state of its own for 500 ms (settled); or after kJpLingerMs.
  // Never throws: the verdict is final.
  bool linger(JpOnlineLinger& linger, uint64_t now_ms);
  // One step once the peer is done too: the leave goes out three times at the first step, and
  // again in answer to every end state or agreement of the peer, which show that the peer has
  // not heard it yet. True once none of those came for kJpQuietMs, or after kJpLingerMs.
  // Never throws.
  bool close(JpOnlineClosing& closing, uint64_t now_ms);
  // One payload (exposed for tests).
  void handle(const std::vector<uint8_t>& payload);

 private:
  bool answer_room_start(const std::vector<uint8_t>& payload);
  // A 24-byte "JPN1" message of the other side in this session.
  bool from_peer(const std::vector<uint8_t>& payload) const;

  std::unique_ptr<JpControlLink> own_link_;  // the transport's, when built over one
  JpControlLink* link_;
  JpOnlineConfig config_;
  JpOnlineAgreement& agreement_;
};

}  // namespace quor
