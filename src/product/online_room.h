// The one online room of the game host: hosts a room or joins one from a code, exchanges both
// players' selections and names in "QCR1" control messages, agrees on a session value and the
// two fighters, and hands the socket to the combat module. Game thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "product/jp_combat_request.h"
#include "product/local_selection.h"
#include "product/player_input.h"
#include "product/udp_transport.h"

namespace quor {

enum RoomMessageKind : uint8_t {
  kRoomSelection = 2,
  kRoomStartProposal = 3,
  kRoomStartAccepted = 4,
  kRoomLeave = 5,
};

constexpr uint32_t kRoomMessageVersion = 0x00050001;
constexpr size_t kRoomMessageBytes = 32;
constexpr size_t kRoomSelectionBytes = 81;
constexpr size_t kRoomNameBytes = 49;
constexpr uint64_t kRoomSilenceMs = 15000;      // a joiner that never reached its host
constexpr uint64_t kRoomPeerSilenceMs = 10000;  // a connected opponent: a match waits as long
constexpr uint64_t kRoomSendIntervalMs = 80;
constexpr int kRoomLeaveCopies = 3;

// The zeroed 32-byte header.
std::vector<uint8_t> make_room_message(uint8_t kind, uint8_t side, uint32_t sequence, uint32_t session_value);
bool room_message_valid(const std::vector<uint8_t>& bytes, uint8_t sender_side);
// System random bytes; throws "Cannot create a random room key".
void fill_random(void* buffer, size_t size);

// The options the game hosts and joins with: the STUN and rendezvous servers of the build settings.
NatOptions default_nat_options();

class OnlineRoom;
// The one room of the process (game thread, under the front-end mutex).
OnlineRoom& online_room();

class OnlineRoom {
 public:
  using ClockFn = uint64_t (*)();
  // Fills the buffer with random bytes; false when the system cannot.
  using RandomFn = bool (*)(void* buffer, size_t size);

  explicit OnlineRoom(ClockFn clock = nullptr, RandomFn random = nullptr);
  ~OnlineRoom();
  OnlineRoom(const OnlineRoom&) = delete;
  OnlineRoom& operator=(const OnlineRoom&) = delete;

  void host(uint16_t port, const std::string& fixture_ipv4, const NatOptions& options, const std::string& name);
  void join(const std::string& code_or_link, const NatOptions& options, const std::string& name);
  // Never throws: a failure inside closes the room (telling the peer) with its text as status.
  void poll(LocalSelection& selection, uint16_t player1_keys);
  CombatSocketHandoff handoff();
  void leave() { reset(true); }
  void end_match();
  void reset(bool send_leave);

  bool has_transport() const { return transport_ != nullptr; }
  UdpTransport* transport() { return transport_.get(); }
  const std::string& join_code() const { return join_code_; }
  const std::string& invite_link() const { return invite_link_; }
  const std::string& status() const { return status_; }
  uint32_t side() const { return side_; }
  uint32_t session_value() const { return session_value_; }
  bool peer_connected() const { return peer_connected_; }
  bool ready() const { return ready_; }
  bool committed() const { return committed_; }
  bool ended() const { return ended_; }
  const std::string& player1_name() const { return player1_name_; }
  const std::string& player2_name() const { return player2_name_; }
  uint8_t agreed_fighter1() const { return agreed_fighter1_; }
  uint8_t agreed_fighter2() const { return agreed_fighter2_; }

 private:
  uint64_t now() const;
  void random(void* buffer, size_t size);
  void poll_step(LocalSelection& selection, uint16_t player1_keys);
  void send_message(uint8_t kind, const LocalSelection* selection);
  void close(const char* status, LocalSelection& selection);
  bool selection_acceptable(const std::vector<uint8_t>& m, const LocalSelection& selection) const;

  ClockFn clock_;
  RandomFn random_;
  std::unique_ptr<UdpTransport> transport_;
  PlayerInputState inputs_[2];
  std::string join_code_;
  std::string invite_link_;
  std::string status_ = "Create a room or paste an invitation.";
  uint32_t side_ = 0;
  uint32_t sequence_ = 0;
  uint32_t last_remote_sequence_ = 0;
  bool have_remote_sequence_ = false;
  uint32_t session_value_ = 0;
  uint64_t last_activity_ = 0;
  uint64_t last_send_ = 0;
  bool peer_connected_ = false;
  bool ready_ = false;
  bool committed_ = false;
  bool ended_ = false;
  uint8_t agreed_fighter1_ = 0;
  uint8_t agreed_fighter2_ = 0;
  std::string player1_name_ = "Player 1";
  std::string player2_name_ = "Player 2";
  uint8_t room_key_[16] = {};
};

}  // namespace quor
