/*
 * Runs one two-player room over a UDP transport, from the join code to the agreed start of a
 * match. Hosting or joining creates the transport, and repeated polls then do the rest: finish the
 * host's code, take in the peer's messages, watch for silence, step the local cursor and send the
 * selection. When both players are ready, side 0 commits to a session value and two fighters and
 * proposes them. Side 1 accepts if its own view matches, and both become ready. Handoff works only
 * from that point, and failures inside a poll close the room.
 */
#include "product/online_room.h"

#include <SDL.h>

#include <cstring>
#include <stdexcept>

#include "base/byte_codec.h"
#include "base/state_entry.h"
#include "platform/udp_socket.h"
#include "product/joincode/ipv4.h"
#include "product/joincode/join_code.h"
#include "product/nat_traversal.h"
#include "product/player_name.h"

namespace quor {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'C', 'R', '1'};

uint64_t sdl_ticks() { return SDL_GetTicks64(); }

}  // namespace

// Layout: magic at 0, version at 4, kind at 8, side at 9, sequence at 16 and session value at 20,
// with integers little-endian. Bytes 10 to 12 and 24 to 25 stay zero here; send_message fills
// them.
std::vector<uint8_t> make_room_message(uint8_t kind, uint8_t side, uint32_t sequence, uint32_t session_value) {
  std::vector<uint8_t> m(kRoomMessageBytes, 0);
  std::memcpy(m.data(), kMagic, 4);
  base::store_le32(m.data() + 4, kRoomMessageVersion);
  m[8] = kind;
  m[9] = side;
  base::store_le32(m.data() + 16, sequence);
  base::store_le32(m.data() + 20, session_value);
  return m;
}

bool room_message_valid(const std::vector<uint8_t>& bytes, uint8_t sender_side) {
  // Bytes 8 and 9 are read below, so anything shorter than 10 bytes must be turned away first.
  if (bytes.size() <= 9) return false;
  // The exact size matters: selection_acceptable reads the name up to byte 80 without checking the
  // length again.
  const size_t expected = bytes[8] == kRoomSelection ? kRoomSelectionBytes : kRoomMessageBytes;
  return bytes.size() == expected && std::memcmp(bytes.data(), kMagic, 4) == 0 &&
         base::load_le32(bytes.data() + 4) == kRoomMessageVersion && bytes[9] == sender_side;
}

void fill_random(void* buffer, size_t size) {
  if (!tessel::platform::random_bytes(buffer, size)) throw std::runtime_error("Cannot create a random room key");
}

namespace {

bool system_random(void* buffer, size_t size) { return tessel::platform::random_bytes(buffer, size); }

}  // namespace

NatOptions default_nat_options() {
  NatOptions o;
  if (std::strlen(QUOR_STUN_HOST) != 0) o.stun_servers.push_back({QUOR_STUN_HOST, QUOR_STUN_PORT});
  if (std::strlen(QUOR_RENDEZVOUS_HOST) != 0) {
    o.rendezvous_host = QUOR_RENDEZVOUS_HOST;
    o.rendezvous_port = QUOR_RENDEZVOUS_PORT;
  }
  o.timeout_ms = 6000;
  o.fixed_lan_ipv4 = 0;
  return o;
}

OnlineRoom& online_room() {
  static OnlineRoom* room = new OnlineRoom;  // lives until the process ends
  TESSEL_PROCESS_LIFETIME(room, "the game host's online room: its front end's, kept from start-up to exit");
  return *room;
}

OnlineRoom::OnlineRoom(ClockFn clock, RandomFn random)
    : clock_(clock != nullptr ? clock : sdl_ticks), random_(random != nullptr ? random : system_random) {}

OnlineRoom::~OnlineRoom() = default;

uint64_t OnlineRoom::now() const { return clock_(); }

void OnlineRoom::random(void* buffer, size_t size) {
  if (!random_(buffer, size)) throw std::runtime_error("Cannot create a random room key");
}

// The leave messages need the transport, the side and the session value, so they go out before
// anything is cleared. The side, status text and room key survive a reset. Both names return to
// their defaults, which is why host and join set the player's name afterwards.
void OnlineRoom::reset(bool send_leave) {
  if (transport_ && send_leave) {
    try {
      // Three copies: one lost datagram would leave the peer waiting out its silence time.
      for (int i = 0; i < kRoomLeaveCopies; ++i) send_message(kRoomLeave, nullptr);
    } catch (const std::exception&) {
      // The room closes all the same; the peer notices the silence.
    }
  }
  transport_.reset();
  inputs_[0] = PlayerInputState{};
  inputs_[1] = PlayerInputState{};
  join_code_.clear();
  invite_link_.clear();
  sequence_ = 0;
  last_remote_sequence_ = 0;
  have_remote_sequence_ = false;
  session_value_ = 0;
  last_activity_ = 0;
  last_send_ = 0;
  peer_connected_ = ready_ = committed_ = ended_ = false;
  agreed_fighter1_ = agreed_fighter2_ = 0;
  player1_name_ = "Player 1";
  player2_name_ = "Player 2";
}

// Any earlier room is left first, even if this call then throws. With a fixture address the code
// is ready on return; otherwise discovery starts, join_code_ stays empty, and poll_step writes the
// code once the outcome is known.
void OnlineRoom::host(uint16_t port, const std::string& fixture_ipv4, const NatOptions& options,
                      const std::string& name) {
  reset(true);
  random(room_key_, sizeof room_key_);
  uint32_t fixture = 0;
  if (!fixture_ipv4.empty()) {
    if (!tessel::platform::parse_ipv4(fixture_ipv4, &fixture)) {
      throw std::runtime_error("The developer host fixture must be an IPv4 address");
    }
  }
  transport_ = std::make_unique<UdpTransport>(port, std::string(), 0, room_key_);
  side_ = 0;
  player1_name_ = sanitize_player_name(name);
  last_activity_ = now();
  status_ = "Creating your join code...";
  if (!fixture_ipv4.empty()) {
    JoinCode code;
    code.public_ipv4 = fixture;
    // The code carries the port the transport reports, not the one requested.
    code.public_port = transport_->local_port();
    code.lan_ipv4 = 0;
    code.lan_port = transport_->local_port();
    std::memcpy(code.room_key, room_key_, sizeof room_key_);
    try {
      join_code_ = format_join_code(code);
      invite_link_ = format_invite_link(code);
    } catch (...) {
      // Without this, a transport would remain for a room that has no code to share. Nobody can
      // have joined yet, so no leave message is sent.
      reset(false);
      throw;
    }
    status_ = "Code ready. Share it with your opponent.";
  } else {
    transport_->enable_nat(options);
  }
}

void OnlineRoom::join(const std::string& code_or_link, const NatOptions& options, const std::string& name) {
  reset(true);
  // A malformed or unjoinable code throws before a transport exists, but the previous room has
  // already been left by then.
  const JoinCode code = parse_join_code(code_or_link);
  if (!is_joinable_code(code)) join_code_error();
  std::memcpy(room_key_, code.room_key, sizeof room_key_);
  transport_ = std::make_unique<UdpTransport>(0, tessel::platform::format_ipv4(code.public_ipv4), code.public_port,
                                              room_key_);
  side_ = 1;
  player2_name_ = sanitize_player_name(name);
  // The LAN endpoint is tried only when this machine is on that subnet; elsewhere the same private
  // address could belong to an unrelated device.
  if (code.lan_ipv4 != 0 && is_local_subnet(code.lan_ipv4)) {
    transport_->add_peer_candidate({code.lan_ipv4, code.lan_port});
  }
  if (code.use_nat_traversal) {
    transport_->enable_nat(options);
    transport_->set_expected_peer({code.public_ipv4, code.public_port}, code.lan_port);
  }
  // Formatting the parsed code again gives the same form whether the player pasted a code or a
  // link.
  join_code_ = format_join_code(code);
  invite_link_ = format_invite_link(code);
  last_activity_ = now();
  status_ = "Finding your opponent...";
}

void OnlineRoom::end_match() {
  reset(false);
  status_ = "Match ended. Create or join a new room to play again.";
}

CombatSocketHandoff OnlineRoom::handoff() {
  // Before ready_ is set, the session value may be zero or not yet accepted by the other side.
  if (!transport_ || !ready_) throw std::runtime_error("Room is not ready for combat");
  transport_->set_session(session_value_);
  return transport_->handoff(side_, session_value_);
}

void OnlineRoom::send_message(uint8_t kind, const LocalSelection* selection) {
  if (!transport_) return;
  // One counter serves all message kinds, so consecutive selections may differ by more than 1. The
  // receiver needs only increasing values, not consecutive ones.
  ++sequence_;
  std::vector<uint8_t> m = make_room_message(kind, static_cast<uint8_t>(side_), sequence_, session_value_);
  if (selection != nullptr) {
    // Each side reports its own player's cursor, fighter and ready flag. With no selection given,
    // these bytes stay zero.
    const bool one = side_ == 0;
    m[10] = one ? selection->cursor1 : selection->cursor2;
    m[11] = one ? selection->fighter1 : selection->fighter2;
    m[12] = one ? selection->ready1 : selection->ready2;
  }
  if (kind == kRoomSelection) {
    const std::string& name = side_ == 0 ? player1_name_ : player2_name_;
    // The resize zero-fills the name area, which gives the terminator and padding that
    // selection_acceptable demands.
    m.resize(kRoomSelectionBytes, 0);
    std::memcpy(m.data() + kRoomMessageBytes, name.data(), std::min(name.size(), kMaxPlayerNameBytes));
  }
  m[24] = agreed_fighter1_;
  m[25] = agreed_fighter2_;
  transport_->send_control(m);
  last_send_ = now();
}

void OnlineRoom::close(const char* status, LocalSelection& selection) {
  // The order matters: reset clears ended_, so the flag is set after it. Setting cancel tells the
  // owner of the selection that the room is gone.
  reset(true);
  ended_ = true;
  status_ = status;
  selection.cancel = 1;
}

// Expects a message that already passed room_message_valid as a selection. Nothing is copied into
// the local selection unless every check here passes.
bool OnlineRoom::selection_acceptable(const std::vector<uint8_t>& m, const LocalSelection& selection) const {
  const uint8_t* name = m.data() + kRoomMessageBytes;
  const void* end = std::memchr(name, 0, kRoomNameBytes);
  if (end == nullptr) return false;
  const size_t length = static_cast<const uint8_t*>(end) - name;
  // Bytes after the terminator must be zero too, so one name has just one encoding.
  for (size_t i = length; i < kRoomNameBytes; ++i) {
    if (name[i] != 0) return false;
  }
  if (!is_valid_player_name(std::string_view(reinterpret_cast<const char*>(name), length))) return false;
  // The signed difference keeps the order across wrap-around: after 0xFFFFFFFF, sequence 0 gives 1
  // and is accepted. A duplicate gives 0 and an older message a negative number, so both are
  // dropped.
  if (have_remote_sequence_ && static_cast<int32_t>(base::load_le32(m.data() + 16) - last_remote_sequence_) <= 0)
    return false;
  const uint8_t cursor = m[10], fighter = m[11], ready = m[12];
  if (cursor >= kRosterCells) return false;
  // A negative grid entry holds no fighter; of those cells, only the two random ones can carry a
  // cursor.
  if (kRosterGrid[cursor] < 0 && cursor != kRandomCellA && cursor != kRandomCellB) return false;
  if (fighter != kRandomFighter && !selection.confirmable(fighter)) return false;
  // A ready player must have a concrete fighter, since the start proposal compares and fixes
  // fighter numbers.
  if (ready > 1 || (ready == 1 && fighter == kRandomFighter)) return false;
  return true;
}

void OnlineRoom::poll(LocalSelection& selection, uint16_t player1_keys) {
  // Polled from a guest hook: nothing may unwind from here.
  try {
    poll_step(selection, player1_keys);
  } catch (const std::exception& e) {
    close(e.what(), selection);
  } catch (...) {
    close("The online room stopped unexpectedly.", selection);
  }
}

void OnlineRoom::poll_step(LocalSelection& selection, uint16_t player1_keys) {
  // Once ready, polling stops reading the socket, which is about to be handed to combat.
  if (!transport_ || ready_) return;
  transport_->poll();

  if (side_ == 0 && join_code_.empty()) {
    const NatStatus nat = transport_->nat_status();
    const bool known = nat.public_ipv4 != 0 && nat.public_port != 0;
    // The code waits while discovery is busy. If it ends without a public endpoint, the LAN
    // address and local port take the public fields and NAT traversal stays off, giving a code for
    // the local network.
    if (known || !nat.busy) {
      JoinCode code;
      code.public_ipv4 = known ? nat.public_ipv4 : nat.lan_ipv4;
      code.public_port = known ? nat.public_port : transport_->local_port();
      code.lan_ipv4 = nat.lan_ipv4;
      code.lan_port = transport_->local_port();
      std::memcpy(code.room_key, room_key_, sizeof room_key_);
      code.public_endpoint_learned = code.use_nat_traversal = known;
      std::string text, link;
      if (code.public_ipv4 != 0 && code.public_port != 0) {
        try {
          text = format_join_code(code);
          link = format_invite_link(code);
        } catch (const std::exception&) {
          // If the link fails after the code was formatted, clearing the text makes the check
          // below close the room instead of publishing half an invitation.
          text.clear();
        }
      }
      if (text.empty()) {
        close("No network connection was found. Connect to a network and create a new code.", selection);
        return;
      }
      join_code_ = text;
      invite_link_ = link;
      status_ = known ? "Code ready. Share it with your opponent." : "LAN code ready. Internet discovery is unavailable.";
    }
  }

  const uint8_t other = side_ == 0 ? 1 : 0;
  for (const std::vector<uint8_t>& m : transport_->receive_control()) {
    if (!room_message_valid(m, other)) continue;
    switch (m[8]) {
      case kRoomLeave:
        close("Opponent left the room.", selection);
        return;
      case kRoomSelection: {
        if (!selection_acceptable(m, selection)) break;
        const std::string name(reinterpret_cast<const char*>(m.data() + kRoomMessageBytes));
        if (other == 0) {
          player1_name_ = name;
          selection.cursor1 = m[10];
          selection.fighter1 = m[11];
          selection.ready1 = m[12];
        } else {
          player2_name_ = name;
          selection.cursor2 = m[10];
          selection.fighter2 = m[11];
          selection.ready2 = m[12];
        }
        // Only accepted selections advance the sequence. They also restart the silence clock, so
        // rejected messages cannot keep a dead room open.
        last_remote_sequence_ = base::load_le32(m.data() + 16);
        have_remote_sequence_ = true;
        last_activity_ = now();
        peer_connected_ = true;
        status_ = side_ == 0 ? "Connected. You control Player 1."
                             : "Connected. You control Player 2 with your Player 1 bindings.";
        break;
      }
      case kRoomStartProposal: {
        // The joiner accepts only when its own view shows both players ready with the same two
        // fighters. Otherwise it ignores the proposal, and the host sends it again.
        if (side_ != 1 || !peer_connected_ || !selection.ready1 || !selection.ready2) break;
        const uint32_t value = base::load_le32(m.data() + 20);
        if (selection.fighter1 != m[24] || selection.fighter2 != m[25] || value == 0) break;
        // These are stored before the reply because send_message copies them into it, and the host
        // compares all three.
        session_value_ = value;
        agreed_fighter1_ = m[24];
        agreed_fighter2_ = m[25];
        send_message(kRoomStartAccepted, nullptr);
        ready_ = committed_ = true;
        last_activity_ = now();
        break;
      }
      case kRoomStartAccepted:
        if (side_ != 0 || !committed_) break;
        // An acceptance must echo the current proposal exactly, so one from another session cannot
        // start this match.
        if (base::load_le32(m.data() + 20) != session_value_ || m[24] != agreed_fighter1_ || m[25] != agreed_fighter2_)
          break;
        // The joiner accepted these fighters; a selection it showed after the proposal must
        // not start this side's match with others.
        selection.fighter1 = agreed_fighter1_;
        selection.fighter2 = agreed_fighter2_;
        selection.ready1 = selection.ready2 = 1;
        ready_ = true;
        last_activity_ = now();
        break;
      default:
        break;
    }
  }

  // An opponent that was there and fell silent has gone (its game ended or its link broke); one
  // never heard from may sit behind a network that blocks direct connections.
  const uint64_t silent = now() - last_activity_;
  // At exactly 10000 ms the room stays open; at 10001 ms it closes. A host that has not yet heard
  // from anyone has no limit here and keeps waiting.
  if (peer_connected_ && silent > kRoomPeerSilenceMs) {
    close("Opponent disconnected", selection);
    return;
  }
  if (!peer_connected_ && side_ == 1 && silent > kRoomSilenceMs) {
    close("Could not reach your opponent. Ask the host for a fresh code; this network may block direct connections.",
          selection);
    return;
  }
  if (ready_) return;

  if (peer_connected_ && !committed_) {
    // Both players use their player 1 bindings on their own machine. The keys go to the local
    // side, and the remote side gets none because its cursor arrives by message.
    const int own = side_ == 0 ? 0 : 1;
    inputs_[own].update(player1_keys);
    inputs_[1 - own].update(0);
    selection.step_cursors(inputs_);
    // A start in an online room comes from the proposal exchange, so the local start state is
    // cleared on each pass.
    selection.start = 0;
    selection.confirm_frames = 0;
    if (selection.cancel) {
      reset(true);
      return;
    }
    if (side_ == 0 && selection.ready1 && selection.ready2) {
      uint32_t value = 0;
      random(&value, sizeof value);
      // Zero is replaced by 1 because the joiner refuses a zero session value.
      session_value_ = value != 0 ? value : 1;
      agreed_fighter1_ = selection.fighter1;
      agreed_fighter2_ = selection.fighter2;
      committed_ = true;
      // Zero forces a send in this same poll, so the proposal does not wait for the 80 ms
      // interval.
      last_send_ = 0;
    }
  } else {
    // Before a peer connects, and after the host commits, keys are fed as released and the cursors
    // stand still, so the proposed fighters cannot change.
    inputs_[0].update(0);
    inputs_[1].update(0);
  }

  if (now() - last_send_ >= kRoomSendIntervalMs || last_send_ == 0) {
    send_message(kRoomSelection, &selection);
    // The selection goes first, so a joiner can learn of the host's ready state before it judges
    // the proposal. Both repeat until acceptance, which covers lost datagrams.
    if (side_ == 0 && committed_) send_message(kRoomStartProposal, &selection);
  }
}

}  // namespace quor
