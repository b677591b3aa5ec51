// The rendezvous server: its answers on byte strings (registration, keep-alive, introductions),
// the limits that keep it from being an amplifier or running out of memory, and the program's
// stats line and clean exit on a signal.
#include "rendezvous_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.h"

namespace quor::rendezvous {
namespace {

struct Sent {
  Endpoint to;
  std::vector<uint8_t> bytes;
};

void record(void* context, const Endpoint& to, const uint8_t* data, size_t size) {
  static_cast<std::vector<Sent>*>(context)->push_back({to, std::vector<uint8_t>(data, data + size)});
}

Endpoint at(const char* ip, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return {a.s_addr, port};
}

std::vector<uint8_t> registration(uint16_t local_port) {
  return {static_cast<uint8_t>(local_port >> 8), static_cast<uint8_t>(local_port)};
}

std::vector<uint8_t> request(uint16_t own_local, const Endpoint& want, uint16_t want_port) {
  std::vector<uint8_t> m = registration(own_local);
  m.resize(8);
  std::memcpy(m.data() + 2, &want.ipv4, 4);
  m[6] = static_cast<uint8_t>(want_port >> 8);
  m[7] = static_cast<uint8_t>(want_port);
  return m;
}

// The 8-byte introduction of an endpoint with its local port.
std::vector<uint8_t> introduction(const Endpoint& e, uint16_t local_port) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(local_port >> 8), static_cast<uint8_t>(local_port),
                            static_cast<uint8_t>(e.port >> 8), static_cast<uint8_t>(e.port), 0, 0, 0, 0};
  std::memcpy(m.data() + 4, &e.ipv4, 4);
  return m;
}

struct Harness {
  explicit Harness(Limits limits = Limits{}) : server(limits, 12345) {}
  std::vector<Sent> in(const Endpoint& from, const std::vector<uint8_t>& m, uint64_t now = 1000) {
    sent.clear();
    server.handle(from, m.data(), m.size(), now, record, &sent);
    return sent;
  }
  Server server;
  std::vector<Sent> sent;
};

TEST(RendezvousServer, AnswersOnlyRegisteredEndpoints) {
  Harness h;
  const Endpoint host = at("203.0.113.5", 40000), joiner = at("198.51.100.7", 50000), stranger = at("192.0.2.9", 9);
  const std::vector<uint8_t> ack = {1};
  struct Case {
    const char* name;
    Endpoint from;
    std::vector<uint8_t> message;
    std::vector<Sent> want;
  };
  const Case cases[] = {
      {"keep-alive before registering", host, {0}, {}},
      {"request before registering", joiner, request(7001, host, 7000), {}},
      {"registration", host, registration(7000), {{host, ack}}},
      {"keep-alive", host, {0}, {{host, ack}}},
      {"joiner registers", joiner, registration(7001), {{joiner, ack}}},
      {"request by the host's local port", joiner, request(7001, host, 7000),
       {{joiner, introduction(host, 7000)}, {host, introduction(joiner, 7001)}}},
      {"request by the host's public port", joiner, request(7001, host, 40000),
       {{joiner, introduction(host, 7000)}, {host, introduction(joiner, 7001)}}},
      {"request for nobody", joiner, request(7001, stranger, 9), {}},
      {"a request never introduces the requester to itself", host, request(7000, host, 7000), {}},
      {"malformed length", host, {1, 2, 3}, {}},
      {"empty datagram", host, {}, {}},
  };
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    const std::vector<Sent> got = h.in(c.from, c.message);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].to, c.want[i].to) << c.name << " #" << i;
      EXPECT_EQ(got[i].bytes, c.want[i].bytes) << c.name << " #" << i;
    }
    if (got.empty()) ++dropped;
  }
  EXPECT_EQ(h.server.entries(), 2u);
  EXPECT_EQ(h.server.stats().in, std::size(cases));
  // Requests that found nobody were answered with nothing but are no drops.
  EXPECT_EQ(h.server.stats().dropped, dropped - 2);
}

// Spoofed registrations at one address cannot turn one request into many datagrams toward it.
TEST(RendezvousServer, OneRequestIntroducesAtMostTheBound) {
  Harness h;
  const Endpoint victim = at("203.0.113.5", 1);
  for (uint16_t p = 1; p <= 50; ++p) h.in(Endpoint{victim.ipv4, p}, registration(7000));
  const Endpoint attacker = at("198.51.100.7", 50000);
  h.in(attacker, registration(7001));
  const std::vector<Sent> got = h.in(attacker, request(7001, victim, 7000));
  EXPECT_EQ(got.size(), 2u * 2u) << "two introductions, each one datagram both ways";
  size_t to_victim = 0;
  for (const Sent& s : got) to_victim += s.to.ipv4 == victim.ipv4;
  EXPECT_EQ(to_victim, 2u);
}

TEST(RendezvousServer, EachSourceAddressHasABudget) {
  Limits limits;
  limits.rate_per_second = 10;
  limits.rate_burst = 20;
  Harness h(limits);
  const Endpoint spoofed = at("203.0.113.5", 1000);
  size_t answered = 0;
  // A flood from one address over many ports, all within one millisecond.
  for (uint16_t p = 1000; p < 1500; ++p) answered += h.in(Endpoint{spoofed.ipv4, p}, registration(7000), 5000).size();
  EXPECT_EQ(answered, 20u) << "the burst";
  EXPECT_EQ(h.server.stats().dropped, 480u);
  // Other addresses keep their own budget; the flooder earns 10 more a second.
  EXPECT_EQ(h.in(at("198.51.100.7", 5), registration(7), 5000).size(), 1u);
  answered = 0;
  for (uint16_t p = 0; p < 100; ++p) answered += h.in(Endpoint{spoofed.ipv4, 1000}, {0}, 6000).size();
  EXPECT_EQ(answered, 10u);
}

TEST(RendezvousServer, CapEvictsTheOldestAndExpiryFollowsTheLastMessage) {
  Limits limits;
  limits.max_entries = 100;
  limits.rate_per_second = 1000000;
  limits.rate_burst = 1000000;
  Harness h(limits);
  auto client = [](uint32_t n) { return Endpoint{htonl(0x0A000000u + n), static_cast<uint16_t>(1000 + n)}; };
  for (uint32_t n = 0; n < 100; ++n) h.in(client(n), registration(7000), 1000 + n);
  h.in(client(0), {0}, 1200);  // the oldest speaks again and is the newest now
  for (uint32_t n = 100; n < 150; ++n) h.in(client(n), registration(7000), 1300 + n);
  EXPECT_EQ(h.server.entries(), 100u);
  EXPECT_EQ(h.server.stats().evicted, 50u);
  EXPECT_TRUE(h.server.registered(client(0)));
  EXPECT_FALSE(h.server.registered(client(1)));
  EXPECT_FALSE(h.server.registered(client(50)));
  EXPECT_TRUE(h.server.registered(client(51)));
  EXPECT_TRUE(h.server.registered(client(149)));
  // An evicted endpoint is answered as a stranger: its keep-alive gets nothing.
  EXPECT_TRUE(h.in(client(1), {0}, 2000).empty());

  // 30 s after each one's last message: client 51 (registered at 1051) goes first; client 0,
  // refreshed at 1200, stays until 31200.
  EXPECT_EQ(h.server.expire(31051), 1000u + 51 + 30000 + 1);
  EXPECT_TRUE(h.server.registered(client(51)));
  h.server.expire(31052);
  EXPECT_FALSE(h.server.registered(client(51)));
  EXPECT_TRUE(h.server.registered(client(0)));
  h.server.expire(31201);
  EXPECT_FALSE(h.server.registered(client(0)));
  EXPECT_EQ(h.server.expire(40000), 0u);
  EXPECT_EQ(h.server.entries(), 0u);
  // A request toward an expired host finds nobody; the table's links are consistent again.
  h.in(client(7), registration(7000), 40000);
  h.in(client(8), registration(7000), 40000);
  EXPECT_EQ(h.in(client(7), request(7000, client(8), 7000), 40000).size(), 2u);
}

// The program: a stats line each interval, then a clean exit with a last one on SIGTERM.
TEST(RendezvousServer, ProgramPrintsStatsAndEndsOnASignal) {
  const std::string tool = std::string(TESSEL_BINARY_DIR) + "/tools/quor_rendezvous";
  char pattern[] = "/tmp/rendezvous-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  int pid = 0;
  std::string error;
  ASSERT_TRUE(tessel::platform::spawn_process({tool, "--port", "0", "--stats-seconds", "1"}, dir + "/log", dir, &pid,
                                              &error))
      << error;
  auto log = [&dir] {
    std::ifstream in(dir + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string text;
  for (int i = 0; i < 400 && text.find("stats entries=0 in=0 out=0 drops=0") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = log();
  }
  EXPECT_EQ(text.rfind("port=", 0), 0u) << text;
  EXPECT_NE(text.find("\nstats entries=0 in=0 out=0 drops=0 evicted=0\n"), std::string::npos) << text;
  ::kill(pid, SIGTERM);
  int code = -1;
  for (int i = 0; i < 400 && !tessel::platform::poll_process(pid, &code); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, 0);
  EXPECT_NE(log().find("stopped by signal 15\n"), std::string::npos) << log();
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace quor::rendezvous
