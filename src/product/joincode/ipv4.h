// IPv4 address rules shared by join codes and NAT traversal.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace quor {

// An address a peer can be reached at: first octet 1 to 223 and not 255.255.255.255.
// The address is in network byte order.
bool is_usable_ipv4(uint32_t address);

// The directed broadcast address of a subnet of one of the adapters (prefixes up to /30), or
// of the loopback network 127.0.0.0/8.
bool is_subnet_broadcast(uint32_t address, const std::vector<tessel::platform::LanAdapter>& adapters);

// An address that outside input (a join code, an invitation link) may have datagrams sent to:
// usable, and no broadcast address of a subnet this machine is on.
bool is_peer_ipv4(uint32_t address);

}  // namespace quor
