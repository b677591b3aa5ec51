// The rendezvous server: its answers on byte strings (registration, keep-alive, introductions),
// the limits that keep it from being an amplifier or running out of memory, attacks on its
// pairing and budgets through its loop on loopback, and the program's stats line and clean exit
// on a signal.
#include "rendezvous_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.h"
#include "rendezvous_loop.h"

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

// Spoofed registrations at one address cannot turn one request into many datagrams: a request
// is answered with one introduction each way, and the two longest claims take turns.
TEST(RendezvousServer, OneRequestIntroducesAtMostTheBound) {
  Harness h;
  const Endpoint victim = at("203.0.113.5", 1);
  for (uint16_t p = 1; p <= 50; ++p) h.in(Endpoint{victim.ipv4, p}, registration(7000));
  const Endpoint attacker = at("198.51.100.7", 50000);
  h.in(attacker, registration(7001));
  std::vector<uint16_t> introduced;
  for (int k = 0; k < 5; ++k) {
    const std::vector<Sent> got = h.in(attacker, request(7001, victim, 7000));
    ASSERT_EQ(got.size(), 2u) << "one introduction, one datagram each way";
    EXPECT_EQ(got[0].to, attacker);
    EXPECT_EQ(got[1].to.ipv4, victim.ipv4);
    EXPECT_EQ(got[0].bytes, introduction(got[1].to, 7000));
    EXPECT_EQ(got[1].bytes, introduction(attacker, 7001));
    introduced.push_back(got[1].to.port);
  }
  EXPECT_EQ(introduced, (std::vector<uint16_t>{1, 2, 1, 2, 1}));
}

// Forged sources: whatever a datagram makes the server send back to its source is no larger than
// the datagram, and everything sent to one address, answers and introductions alike, stays within
// that address's budget however many senders aim at it.
TEST(RendezvousServer, NoAnswerOutweighsItsDatagramAndNoAddressIsSentMoreThanItsBudget) {
  Limits limits;
  limits.rate_per_second = 10;
  limits.rate_burst = 20;
  const Endpoint victim = at("203.0.113.5", 40000);
  struct Step {
    Endpoint from;
    std::vector<uint8_t> message;
    int times = 1;
  };
  auto attacker = [](uint32_t n, uint16_t port) { return Endpoint{htonl(0xC6336400u + n), port}; };
  std::vector<Step> forged_requester = {{attacker(1, 1), registration(7000)},
                                        {attacker(1, 2), registration(7000)},
                                        {victim, registration(5000)},
                                        {victim, request(5000, attacker(1, 0), 7000), 500}};
  std::vector<Step> forged_peers;
  for (uint16_t p = 1; p <= 50; ++p) forged_peers.push_back({Endpoint{victim.ipv4, p}, registration(7000)});
  for (uint32_t n = 1; n <= 10; ++n) {
    forged_peers.push_back({attacker(n, 9), registration(7001)});
    forged_peers.push_back({attacker(n, 9), request(7001, victim, 7000), 100});
  }
  std::vector<Step> both = forged_peers;
  both.insert(both.end(), forged_requester.begin(), forged_requester.end());
  const struct {
    const char* name;
    const std::vector<Step>& steps;
  } cases[] = {
      {"requests from the forged victim naming two endpoints of the attacker's", forged_requester},
      {"requests from ten addresses naming endpoints forged at the victim's address", forged_peers},
      {"both at once", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(limits);
    size_t to_victim = 0, outweighed = 0;
    for (const Step& step : c.steps) {
      for (int k = 0; k < step.times; ++k) {
        size_t back = 0;
        for (const Sent& sent : h.in(step.from, step.message)) {
          if (sent.to == step.from) back += sent.bytes.size();
          to_victim += sent.to.ipv4 == victim.ipv4;
        }
        outweighed += back > step.message.size();
      }
    }
    EXPECT_EQ(outweighed, 0u) << "datagrams answered with more bytes than they carried";
    EXPECT_LE(to_victim, limits.rate_burst);
  }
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

// ----- attacks through the loop on loopback --------------------------------------------------

// A UDP socket on a loopback address and a port of its own (the kernel's choice, read back),
// connected to the server so that it takes what the server sends there.
class LoopbackSocket {
 public:
  LoopbackSocket(const char* ip, uint16_t server_port) : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    at_ = {a.sin_addr.s_addr, ntohs(a.sin_port)};
    const sockaddr_in s = server();
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&s), sizeof s), 0);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  const Endpoint& at() const { return at_; }
  void send(const std::vector<uint8_t>& m) const {
    const sockaddr_in s = server();
    EXPECT_EQ(::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&s), sizeof s),
              static_cast<ssize_t>(m.size()));
  }
  // Everything waiting, or the first datagram within wait_ms.
  std::vector<std::vector<uint8_t>> take(int wait_ms = 0) const {
    std::vector<std::vector<uint8_t>> out;
    pollfd p{fd_, POLLIN, 0};
    if (wait_ms > 0) ::poll(&p, 1, wait_ms);
    uint8_t buffer[64];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) out.emplace_back(buffer, buffer + n);
    return out;
  }

 private:
  sockaddr_in server() const {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(0x7F000001);
    s.sin_port = htons(server_port_);
    return s;
  }
  int fd_ = -1;
  uint16_t server_port_;
  Endpoint at_;
};

// The server's loop on a thread of its own, on 127.0.0.1.
class LoopbackServer {
 public:
  explicit LoopbackServer(const Limits& limits) : server_(limits, 777) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    out_ = std::fopen("/dev/null", "w");
    thread_ = std::thread([this] { serve(fd_, stop_, ServeOptions{}, server_, out_); });
  }
  ~LoopbackServer() {
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), 8);
    thread_.join();
    std::fclose(out_);
    ::close(stop_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  Server server_;
  int fd_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::thread thread_;
};

enum Actor { kHost, kForger, kNeighbour1, kNeighbour2, kJoiner, kFlood, kActors };
enum class Do { reg, ask, settle, flood };
constexpr uint16_t kHostsPort = 0;  // in a step: the host's public port

struct Step {
  Do what;
  Actor who = kHost;
  uint16_t port = 0;  // reg: the local port claimed; ask: the port asked for (both at the host's IPv4)
};

// Attacks on the pairing and the budgets, and the moves of a real client they must not block.
// The host is 127.0.0.2 (its neighbours share the address), the joiner 127.0.0.3. The forger's
// datagrams carry the host's address and port: the server cannot tell them from the host's own,
// so they are sent from the host's socket.
TEST(RendezvousServer, AttacksOnLoopback) {
  Limits limits;
  limits.settle_ms = 500;  // the client's one-second interval, shortened
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<Actor, uint16_t>> joiner_meets;  // introductions, in order: whom, with its local port
    std::vector<Actor> told_nothing;                       // given no introduction
  };
  const Case cases[] = {
      {"neighbours claiming the local port of a host whose port is its own",
       {{Do::reg, kHost, kHostsPort}, {Do::reg, kNeighbour1, kHostsPort}, {Do::reg, kNeighbour2, kHostsPort},
        {Do::ask, kJoiner, kHostsPort}},
       {{kHost, kHostsPort}},
       {kNeighbour1, kNeighbour2}},
      {"neighbours claiming the local port of a host behind a NAT that changed its port",
       {{Do::reg, kHost, 7000}, {Do::reg, kNeighbour1, 7000}, {Do::reg, kNeighbour2, 7000}, {Do::ask, kJoiner, 7000},
        {Do::ask, kJoiner, 7000}, {Do::ask, kJoiner, 7000}},
       {{kHost, 7000}, {kNeighbour1, 7000}, {kHost, 7000}},
       {kNeighbour2}},
      {"a forged registration, repeated across the host's own",
       {{Do::reg, kHost, 7000}, {Do::reg, kForger, 7001}, {Do::reg, kForger, 7001}, {Do::reg, kHost, 7000},
        {Do::settle}, {Do::reg, kForger, 7001}, {Do::ask, kJoiner, 7000}},
       {{kHost, 7000}},
       {}},
      {"the host's own move to another local port, once repeated",
       {{Do::reg, kHost, 7000}, {Do::reg, kHost, 7001}, {Do::settle}, {Do::reg, kHost, 7001}, {Do::ask, kJoiner, 7001}},
       {{kHost, 7001}},
       {}},
      {"a flood from the host's address",
       {{Do::reg, kHost, 7000}, {Do::settle}, {Do::reg, kHost, 7000}, {Do::flood}, {Do::ask, kJoiner, 7000}},
       {{kHost, 7000}},
       {}},
  };
  const char* const addresses[kActors] = {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"};
  // One run of a case; false when the machine took settle_ms or more over the steps between
  // two settles, which the case needs the server to see as one moment (nothing is checked then).
  const auto run = [&](const Case& c) {
    LoopbackServer server(limits);
    std::unique_ptr<LoopbackSocket> own[kActors];
    LoopbackSocket* at[kActors] = {};
    for (int a = kHost; a < kFlood; ++a) {
      if (a != kForger) at[a] = (own[a] = std::make_unique<LoopbackSocket>(addresses[a], server.port())).get();
    }
    at[kForger] = at[kHost];
    std::vector<std::unique_ptr<LoopbackSocket>> flood;
    for (int i = 0; i < 10; ++i) flood.push_back(std::make_unique<LoopbackSocket>("127.0.0.2", server.port()));
    // Every datagram before the probe's acknowledgement has been answered once it arrives.
    LoopbackSocket probe("127.0.0.9", server.port());
    probe.send(registration(9));
    EXPECT_EQ(probe.take(30000).size(), 1u);
    auto sync = [&probe] {
      probe.send({0});
      ASSERT_EQ(probe.take(30000).size(), 1u);
    };
    const uint16_t host_port = at[kHost]->at().port;
    auto port = [host_port](uint16_t p) { return p == kHostsPort ? host_port : p; };
    at[kJoiner]->send(registration(5000));
    size_t host_registrations = 0, flood_sent = 0;
    std::vector<std::vector<uint8_t>> host_got, flood_got;
    auto keep = [](std::vector<std::vector<uint8_t>>& into, std::vector<std::vector<uint8_t>> more) {
      into.insert(into.end(), more.begin(), more.end());
    };
    const auto flood_start = std::chrono::steady_clock::now();
    auto moment_start = flood_start;
    bool one_moment = true;
    for (const Step& s : c.steps) {
      if (s.what == Do::reg) {
        at[s.who]->send(registration(port(s.port)));
        host_registrations += s.who == kHost || s.who == kForger;  // both are answered at the host's endpoint
      } else if (s.what == Do::ask) {
        at[s.who]->send(request(5000, at[kHost]->at(), port(s.port)));
      } else if (s.what == Do::settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.settle_ms + 20));
      } else {
        // Rounds of fresh registrations from other ports of the host's address, each followed
        // by the host's own, in rounds a socket buffer holds.
        for (int round = 0; round < 12; ++round) {
          for (int k = 0; k < 5; ++k) {
            for (const auto& f : flood) f->send(registration(static_cast<uint16_t>(8000 + k)));
            flood_sent += flood.size();
          }
          at[kHost]->send(registration(7000));
          ++host_registrations;
          sync();
          keep(host_got, at[kHost]->take());
          for (const auto& f : flood) keep(flood_got, f->take());
        }
      }
      sync();
      if (s.what == Do::flood || s.what == Do::settle) {
        moment_start = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moment_start >= std::chrono::milliseconds(limits.settle_ms)) {
        one_moment = false;
      }
    }
    if (!one_moment) return false;
    keep(host_got, at[kHost]->take());
    const double flood_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();

    // The joiner's introductions, by the endpoint they name.
    std::vector<std::pair<Actor, uint16_t>> met;
    for (const auto& m : at[kJoiner]->take()) {
      if (m.size() != 8) continue;
      const Endpoint named{0, static_cast<uint16_t>(m[2] << 8 | m[3])};
      uint32_t ipv4 = 0;
      std::memcpy(&ipv4, m.data() + 4, 4);
      Actor whom = kActors;
      for (int a : {kHost, kNeighbour1, kNeighbour2}) {
        if (at[a]->at() == Endpoint{ipv4, named.port}) whom = static_cast<Actor>(a);
      }
      met.emplace_back(whom, static_cast<uint16_t>(m[0] << 8 | m[1]));
    }
    std::vector<std::pair<Actor, uint16_t>> want;
    for (const auto& [whom, lan] : c.joiner_meets) want.emplace_back(whom, port(lan));
    EXPECT_EQ(met, want);
    // Whoever was introduced was told about the joiner; nobody else was.
    size_t host_introductions = 0, host_acks = 0;
    for (const auto& m : host_got) (m.size() == 8 ? host_introductions : host_acks) += 1;
    size_t host_met = 0;
    for (const auto& m : c.joiner_meets) host_met += m.first == kHost;
    EXPECT_EQ(host_introductions, host_met);
    for (Actor a : c.told_nothing) {
      for (const auto& m : at[a]->take()) EXPECT_NE(m.size(), 8u) << "actor " << a << " was introduced";
    }
    // The host's endpoint is answered every time, and what its address draws beside it stays in
    // the budget.
    EXPECT_EQ(host_acks, host_registrations);
    if (flood_sent != 0) {
      EXPECT_LE(flood_got.size(), limits.rate_burst + limits.rate_per_second * flood_seconds + 1);
      EXPECT_GE(flood_got.size(), static_cast<size_t>(limits.rate_burst) - host_registrations);
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    for (int tries = 0; tries < 10 && !ran && !HasFatalFailure(); ++tries) ran = run(c);
    EXPECT_TRUE(ran) << "the machine never ran the steps between two settles within " << limits.settle_ms << " ms";
  }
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
  // Bounds of what a loaded machine may take; the waits end as soon as the line is there.
  std::string text;
  const auto printed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find("stats entries=0 in=0 out=0 drops=0") == std::string::npos &&
         std::chrono::steady_clock::now() < printed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = log();
  }
  EXPECT_EQ(text.rfind("port=", 0), 0u) << text;
  EXPECT_NE(text.find("\nstats entries=0 in=0 out=0 drops=0 evicted=0\n"), std::string::npos) << text;
  ::kill(pid, SIGTERM);
  int code = -1;
  const auto ended_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!tessel::platform::poll_process(pid, &code) && std::chrono::steady_clock::now() < ended_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, 0);
  EXPECT_NE(log().find("stopped by signal 15\n"), std::string::npos) << log();
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace quor::rendezvous
