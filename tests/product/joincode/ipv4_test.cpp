/*
 * Checks which IPv4 addresses are usable, which are directed broadcasts of given subnets, and
 * which may name a peer. Addresses are written as text and compared in network byte order. The
 * first two tests run on fixed tables, while the last also reads the real adapters, so what it
 * covers varies with the machine.
 */
#include "product/joincode/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in functions that
// return void.
uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

TEST(Ipv4, UsableAddressesAreUnicastWithAFirstOctetFrom1To223) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {
      {"0.1.2.3", false},   {"1.0.0.0", true},        {"10.0.0.1", true},       {"127.0.0.1", true},
      {"223.255.255.255", true}, {"224.0.0.1", false}, {"239.1.1.1", false}, {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quor::is_usable_ipv4(ip(c.text)), c.usable) << c.text;
  }
}

TEST(Ipv4, DirectedBroadcastsOfTheAdaptersSubnets) {
  const std::vector<tessel::platform::LanAdapter> adapters = {
      {ip("10.1.2.3"), 24, true}, {ip("192.168.7.9"), 16, false}, {ip("172.16.0.1"), 31, false},
      {ip("100.64.0.2"), 32, false}, {ip("198.51.100.1"), 0, false}};
  const struct {
    const char* text;
    bool broadcast;
  } cases[] = {
      {"10.1.2.255", true},       {"10.1.2.254", false},  {"10.1.3.255", false}, {"10.1.2.3", false},
      {"192.168.255.255", true},  {"192.168.7.255", false},
      {"172.16.0.1", false},      {"172.16.0.0", false},  // a /31 is two hosts, no broadcast
      {"100.64.0.2", false},      {"255.255.255.255", false},
      {"127.255.255.255", true},  {"127.0.0.1", false},    // the loopback network's, on every machine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quor::is_subnet_broadcast(ip(c.text), adapters), c.broadcast) << c.text;
  }
}

// Outside input may name no unspecified, multicast or broadcast address, including the directed
// broadcast of a subnet this machine is on.
TEST(Ipv4, PeerAddressesOnThisMachine) {
  for (const char* text : {"0.0.0.0", "224.0.0.1", "239.255.255.250", "255.255.255.255", "127.255.255.255"}) {
    EXPECT_FALSE(quor::is_peer_ipv4(ip(text))) << text;
  }
  for (const char* text : {"127.0.0.1", "203.0.113.5", "192.0.2.200"}) EXPECT_TRUE(quor::is_peer_ipv4(ip(text))) << text;
  for (const auto& a : tessel::platform::list_up_adapters()) {
    // A /31 or /32 has no broadcast address, and a /0 would only give 255.255.255.255.
    if (a.prefix < 1 || a.prefix > 30) continue;
    const uint32_t broadcast = htonl(ntohl(a.ipv4) | (0xFFFFFFFFu >> a.prefix));
    EXPECT_FALSE(quor::is_peer_ipv4(broadcast)) << dotted(broadcast) << " on this machine";
    EXPECT_TRUE(quor::is_peer_ipv4(a.ipv4)) << dotted(a.ipv4);
  }
}

}  // namespace
