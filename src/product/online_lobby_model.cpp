/*
 * Holds the lobby state that a front end reads and acts on, and turns an invitation into a
 * question before anything is sent. An offered link is parsed and checked, then parked in the join
 * input with its destinations spelled out. Confirming turns it into a join request, while
 * cancelling drops it.
 */
#include "product/online_lobby_model.h"

#include <cstring>
#include <exception>

#include "platform/udp_socket.h"
#include "product/joincode/join_code.h"
#include "product/nat_traversal.h"

namespace quor {

namespace {

std::string endpoint_text(uint32_t ipv4, uint16_t port) {
  return tessel::platform::format_ipv4(ipv4) + ":" + std::to_string(port);
}

}  // namespace

void OnlineLobbyModel::reset() {
  open = 1;
  leave_requested = 0;
  request = kLobbyRequestNone;
  busy = 0;
  host_address[0] = '\0';
  host_port = 0;
  join_code.clear();
  invite_link.clear();
  status.clear();
  confirm_join = 0;
  join_host.clear();
}

// A refused code leaves join_input as it was, so text the player typed survives a bad link.
void OnlineLobbyModel::offer_link_join(const std::string& code_or_link) {
  confirm_join = 0;
  join_host.clear();
  JoinCode code;
  try {
    code = parse_join_code(code_or_link);
  } catch (const std::exception&) {
    status = kJoinCodeErrorText;
    return;
  }
  if (!is_joinable_code(code)) {
    status = kJoinCodeErrorText;
    return;
  }
  copy_text(join_input, sizeof join_input, code_or_link);
  // Where the room's datagrams go: the public endpoint, and the LAN one on a local subnet.
  join_host = endpoint_text(code.public_ipv4, code.public_port);
  if (code.lan_ipv4 != 0 && is_local_subnet(code.lan_ipv4)) {
    join_host += " (and " + endpoint_text(code.lan_ipv4, code.lan_port) + " on your network)";
  }
  confirm_join = 1;
}

// Clearing the flag makes a second confirmation do nothing. join_input stays, as it holds the
// offered code.
void OnlineLobbyModel::confirm_link_join() {
  if (confirm_join == 0) return;
  confirm_join = 0;
  request = kLobbyRequestJoin;
}

void OnlineLobbyModel::cancel_link_join() {
  confirm_join = 0;
  join_host.clear();
  join_input[0] = '\0';
}

void copy_text(char* out, size_t capacity, const std::string& text) {
  if (capacity == 0) return;
  // With capacity 512, a 600-byte text is cut to 511 bytes, leaving room for the NUL.
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace quor
