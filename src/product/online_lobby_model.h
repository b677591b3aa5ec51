// The online lobby's state, shared by the front-end and the lobby window.
#pragma once

#include <cstdint>
#include <string>

namespace quor {

enum LobbyRequest : uint32_t { kLobbyRequestNone = 0, kLobbyRequestHost = 1, kLobbyRequestJoin = 2 };

struct OnlineLobbyModel {
  uint8_t open = 0;
  uint8_t leave_requested = 0;
  char host_address[256] = {};  // test command only: IPv4 text used instead of discovery
  char join_input[512] = {};
  char player_name[49] = {};
  std::string join_code;
  std::string invite_link;
  std::string status;
  std::string invite_links_message;
  uint8_t busy = 0;
  uint32_t request = kLobbyRequestNone;
  uint16_t host_port = 0;
  // A join that came by invitation link waits for the player, who is shown where it would send.
  uint8_t confirm_join = 0;
  std::string join_host;  // "IPv4:port" of the host, and its LAN endpoint when that is tried too

  // Opens the lobby afresh; the join input and the player name stay.
  void reset();
  // An invitation link taken by the game: its code goes into the join input and waits for the
  // player's confirmation; a code naming an address no joiner may send to is refused with the
  // join-code error in the status.
  void offer_link_join(const std::string& code_or_link);
  // The player's answer: a join request, or the offered code dropped from the join input.
  void confirm_link_join();
  void cancel_link_join();
};

// Copies at most capacity - 1 bytes and a NUL.
void copy_text(char* out, size_t capacity, const std::string& text);

}  // namespace quor
