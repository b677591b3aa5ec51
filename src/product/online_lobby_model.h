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

  // Opens the lobby afresh; the join input and the player name stay.
  void reset();
};

// Copies at most capacity - 1 bytes and a NUL.
void copy_text(char* out, size_t capacity, const std::string& text);

}  // namespace quor
