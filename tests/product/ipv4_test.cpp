/*
 * Checks the IPv4 usability test on both sides of its two limits, first octets 0 to 1 and 223 to
 * 224, passing each address in network byte order as inet_pton stores it.
 */
#include "product/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(Ipv4, UsableAddressesAreUnicastWithAFirstOctetFrom1To223) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {
      {"0.1.2.3", false},   {"1.0.0.0", true},        {"10.0.0.1", true},       {"127.0.0.1", true},
      {"223.255.255.255", true}, {"224.0.0.1", false}, {"239.1.1.1", false}, {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.text, &a), 1);
    EXPECT_EQ(quor::is_usable_ipv4(a.s_addr), c.usable) << c.text;
  }
}

}  // namespace
