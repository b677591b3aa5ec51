// The lobby's side of a join that came by invitation link: what the player is asked about, the
// links refused before anything is sent, and the two answers.
#include "product/online_lobby_model.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/udp_socket.h"
#include "product/joincode/join_code.h"

namespace {

// The address in network byte order, as JoinCode holds it. A mistyped literal fails the test but
// does not stop it.
uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// A null lan_ipv4 leaves the LAN address 0, so the link offers only its public endpoint, whatever
// lan_port says. The room key is just the bytes 1 to 16.
std::string link(const char* public_ipv4, uint16_t public_port, const char* lan_ipv4, uint16_t lan_port) {
  quor::JoinCode code;
  code.public_ipv4 = ip(public_ipv4);
  code.public_port = public_port;
  code.lan_ipv4 = lan_ipv4 != nullptr ? ip(lan_ipv4) : 0;
  code.lan_port = lan_port;
  for (int i = 0; i < 16; ++i) code.room_key[i] = static_cast<uint8_t>(i + 1);
  return quor::format_invite_link(code);
}

TEST(LinkJoin, AsksThePlayerShowingWhereItWouldSend) {
  struct Case {
    const char* name;
    std::string text;
    const char* asks;  // the host shown, or nullptr: refused
  };
  std::vector<Case> cases = {
      {"public endpoint", link("203.0.113.5", 40000, nullptr, 40000), "203.0.113.5:40000"},
      {"LAN endpoint on a local subnet", link("203.0.113.5", 40000, "127.0.0.5", 7001),
       "203.0.113.5:40000 (and 127.0.0.5:7001 on your network)"},
      {"LAN endpoint elsewhere, never tried", link("203.0.113.5", 40000, "198.51.100.9", 7001), "203.0.113.5:40000"},
      {"this machine", link("127.0.0.1", 40123, nullptr, 40123), "127.0.0.1:40123"},
      {"loopback broadcast", link("127.255.255.255", 40000, nullptr, 40000), nullptr},
      {"LAN broadcast", link("203.0.113.5", 40000, "127.255.255.255", 7001), nullptr},
      {"malformed", "quorpc://join/QUOR1-nope", nullptr},
  };
  // The directed broadcast of a subnet this machine is on, when it has one.
  for (const auto& a : tessel::platform::list_up_adapters()) {
    // Prefixes 31 and 32 have no directed broadcast, and a shift by 32 below would be undefined.
    if (a.prefix < 1 || a.prefix > 30) continue;
    in_addr b{};
    b.s_addr = htonl(ntohl(a.ipv4) | (0xFFFFFFFFu >> a.prefix));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &b, text, sizeof text);
    cases.push_back({"a local subnet's broadcast", link(text, 40000, nullptr, 40000), nullptr});
    cases.push_back({"a local subnet's broadcast as LAN address", link("203.0.113.5", 40000, text, 7001), nullptr});
    // One suitable adapter is enough.
    break;
  }
  for (const Case& c : cases) {
    // A new model for each case, so no status or input carries over from the one before.
    quor::OnlineLobbyModel m;
    m.reset();
    m.offer_link_join(c.text);
    EXPECT_EQ(m.request, quor::kLobbyRequestNone) << c.name << ": nothing is joined before the answer";
    if (c.asks != nullptr) {
      EXPECT_EQ(m.confirm_join, 1) << c.name;
      EXPECT_EQ(m.join_host, c.asks) << c.name;
      EXPECT_EQ(std::string(m.join_input), c.text) << c.name;
      EXPECT_EQ(m.status, "") << c.name;
    } else {
      // A refused link leaves no question and no text behind, only the error status.
      EXPECT_EQ(m.confirm_join, 0) << c.name;
      EXPECT_EQ(std::string(m.join_input), "") << c.name;
      EXPECT_EQ(m.status, quor::kJoinCodeErrorText) << c.name;
    }
  }
}

TEST(LinkJoin, TheAnswers) {
  const std::string text = link("203.0.113.5", 40000, nullptr, 40000);
  quor::OnlineLobbyModel m;
  m.reset();
  m.offer_link_join(text);
  m.cancel_link_join();
  EXPECT_EQ(m.confirm_join, 0);
  EXPECT_EQ(std::string(m.join_input), "") << "the offered code is dropped";
  // With the offer cancelled, confirming must not raise a join request.
  m.confirm_link_join();
  EXPECT_EQ(m.request, quor::kLobbyRequestNone) << "nothing left to confirm";

  m.offer_link_join(text);
  m.confirm_link_join();
  EXPECT_EQ(m.confirm_join, 0);
  EXPECT_EQ(m.request, quor::kLobbyRequestJoin);
  EXPECT_EQ(std::string(m.join_input), text);
  // Cleared by hand, so that the next offer starts without a pending request. It is then left
  // unanswered, and reset() has to withdraw the question.
  m.request = quor::kLobbyRequestNone;
  m.offer_link_join(text);
  m.reset();
  EXPECT_EQ(m.confirm_join, 0) << "a lobby opened afresh asks nothing";
}

}  // namespace
