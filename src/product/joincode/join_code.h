// Join codes ("QUOR1-" + 34 bytes in base64url, CRC-protected) and the invitation links that
// wrap them. Parsing treats the text as hostile: every failure is the one join-code error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

inline constexpr std::string_view kJoinCodePrefix = "QUOR1-";
inline constexpr std::string_view kInviteLinkPrefix = "quorpc://join/";
inline constexpr size_t kJoinCodeLength = 52;
inline constexpr size_t kInviteLinkLength = 66;
inline constexpr char kJoinCodeErrorText[] =
    "That join code is incomplete or contains a typo. Copy it again from the host.";

struct JoinCode {
  uint32_t public_ipv4 = 0;  // network byte order
  uint16_t public_port = 0;
  uint32_t lan_ipv4 = 0;     // network byte order; 0 = none
  uint16_t lan_port = 0;
  uint8_t room_key[16] = {};
  bool public_endpoint_learned = false;  // the host learned its public endpoint through STUN
  bool use_nat_traversal = false;        // the joiner runs NAT traversal toward the host

  bool operator==(const JoinCode&) const = default;
};

// Throws std::runtime_error with kJoinCodeErrorText.
[[noreturn]] void join_code_error();

// The 52-character code. Throws the join-code error unless the public address is usable, both
// ports are non-zero and the LAN address is 0 or usable.
std::string format_join_code(const JoinCode& code);
// "quorpc://join/" + the code.
std::string format_invite_link(const JoinCode& code);
// A code or an invitation link, with surrounding whitespace; only the canonical form is
// accepted. Throws the join-code error.
JoinCode parse_join_code(std::string_view text);

// The code's public address, and its LAN address when it has one, are addresses a joiner may
// send to (is_peer_ipv4): no broadcast of a subnet this machine is on.
bool is_joinable_code(const JoinCode& code);

}  // namespace quor
