// IPv4 address rules shared by join codes and NAT traversal.
#pragma once

#include <cstdint>

namespace quor {

// An address a peer can be reached at: first octet 1 to 223 and not 255.255.255.255.
// The address is in network byte order.
bool is_usable_ipv4(uint32_t address);

}  // namespace quor
