/*
 * Accepts addresses whose first octet is 1 to 223, which leaves out multicast.
 */
#include "product/ipv4.h"

#include <arpa/inet.h>

namespace quor {

bool is_usable_ipv4(uint32_t address) {
  const uint32_t host = ntohl(address);
  const uint32_t first = host >> 24;
  return first >= 1 && first <= 223 && host != 0xFFFFFFFFu;
}

}  // namespace quor
