/*
 * Range and broadcast tests on IPv4 addresses, worked out in host byte order so that shifts and
 * masks follow the dotted notation; the peer check lists the adapters anew on each call, and only
 * for an address that passed the range test.
 */
#include "product/joincode/ipv4.h"

namespace quor {

bool is_usable_ipv4(uint32_t address) {
  const uint32_t host = tessel::platform::ipv4_host_order(address);
  const uint32_t first = host >> 24;
  return first >= 1 && first <= 223 && host != 0xFFFFFFFFu;
}

bool is_subnet_broadcast(uint32_t address, const std::vector<tessel::platform::LanAdapter>& adapters) {
  const uint32_t host = tessel::platform::ipv4_host_order(address);
  if (host == 0x7FFFFFFFu) return true;
  for (const auto& a : adapters) {
    // A /31 or /32 has no broadcast address.
    if (a.prefix < 1 || a.prefix > 30) continue;
    const uint32_t hosts = 0xFFFFFFFFu >> a.prefix;
    if ((tessel::platform::ipv4_host_order(a.ipv4) | hosts) == host) return true;
  }
  return false;
}

bool is_peer_ipv4(uint32_t address) {
  return is_usable_ipv4(address) && !is_subnet_broadcast(address, tessel::platform::list_up_adapters());
}

}  // namespace quor
