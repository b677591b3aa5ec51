// IPv4 addresses as text and in host byte order, as join codes, the lobby and the room show them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/udp_socket.h"

namespace tessel::platform {
namespace {

// 192.168.1.20 in network byte order, as a socket address holds it on this little-endian host.
constexpr uint32_t kLanAddress = 0x1401A8C0u;

TEST(Ipv4Text, FormatsParsesAndOrders) {
  EXPECT_EQ(format_ipv4(kLanAddress), "192.168.1.20");
  EXPECT_EQ(format_ipv4(0), "0.0.0.0");
  EXPECT_EQ(format_ipv4(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(ipv4_host_order(kLanAddress), 0xC0A80114u);
  uint32_t parsed = 0;
  ASSERT_TRUE(parse_ipv4("192.168.1.20", &parsed));
  EXPECT_EQ(parsed, kLanAddress);
}

TEST(Ipv4Text, RejectsWhatIsNoDottedQuad) {
  for (const char* text : {"", "192.168.1", "192.168.1.256", "1.2.3.4.5", "host.example", "1.2.3.4 ", "::1"}) {
    uint32_t parsed = 7;
    EXPECT_FALSE(parse_ipv4(text, &parsed)) << text;
    EXPECT_EQ(parsed, 7u) << text;
  }
}

}  // namespace
}  // namespace tessel::platform
