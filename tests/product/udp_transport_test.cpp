// The room transport on loopback: "QOU1" framing, latching rules, queues, hand-over, the rollback
// adapter; NAT traversal against a STUN responder of the test's own and the rendezvous server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/rom_identification.h"
#include "platform/process_runner.h"
#include "platform/udp_socket.h"
#include "product/nat_traversal.h"
#include "product/udp_transport.h"

namespace quor {
namespace {

using tessel::platform::Ipv4Endpoint;

// The room's key, carried in each frame. A datagram with another key is dropped, so both ends of a
// test use this one.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Addresses are held in network byte order, while ports are plain numbers in the machine's order.
const uint32_t kLoopback = htonl(0x7F000001);

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Polls until the predicate holds (loopback datagrams arrive within microseconds; a loaded
// machine may take far longer to run a thread that sends them).
template <typename F>
bool eventually(F f) {
  // The limit matters only for a failure. The predicate runs before the clock is looked at, so it
  // gets at least one try. It may run many times: one that takes data out of a queue has to keep
  // the result in a captured variable.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A frame is the magic, a version byte, a channel byte, a two-byte payload length, the 16-byte key
// and a four-byte session, then the payload and a CRC. That is 32 bytes besides the payload, so
// the largest payload of 1,368 makes 1,400.
TEST(UdpTransport, DatagramLayout) {
  std::vector<uint8_t> payload(kMaxUdpPayload, 0xAB);
  const std::vector<uint8_t> d = UdpTransport::frame(0, kKey, 0x11223344, payload.data(), payload.size());
  ASSERT_EQ(d.size(), 1400u);
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "QOU1");
  EXPECT_EQ(d[4], 2);
  // Channel 0 carries session data, channel 1 control messages.
  EXPECT_EQ(d[5], 0);
  EXPECT_EQ(d[6] | d[7] << 8, 1368);
  EXPECT_EQ(0, std::memcmp(d.data() + 8, kKey, 16));
  // The session is little-endian: 0x11223344 starts with 0x44.
  EXPECT_EQ(d[24], 0x44);
  EXPECT_EQ(d[27], 0x11);
  uint32_t crc = 0;
  std::memcpy(&crc, d.data() + 1396, 4);
  // The CRC covers all that comes before it, header included.
  EXPECT_EQ(crc, gba::crc32(d.data(), 1396));
  // One byte over the limit gives an empty frame, not a shortened payload.
  payload.push_back(0);
  EXPECT_TRUE(UdpTransport::frame(0, kKey, 1, payload.data(), payload.size()).empty()) << "1,369 bytes is too long";
  const std::vector<uint8_t> control = UdpTransport::frame(1, kKey, 99, nullptr, 0);
  // With no payload just the 32 bytes of framing remain. The 99 passed as the session is not
  // written on this channel.
  ASSERT_EQ(control.size(), 32u);
  EXPECT_EQ(control[24] | control[25] | control[26] | control[27], 0) << "the control channel carries session 0";
}

TEST(UdpTransport, HostLatchesOntoTheFirstJoinerAndTheyTalk) {
  // An empty peer address makes this side the host. Port 0 lets the system choose a free port,
  // which local_port then reports to the joiner.
  UdpTransport host(0, "", 0, kKey);
  EXPECT_FALSE(host.send_control(bytes("too early"))) << "a host knows no peer yet";
  UdpTransport joiner(0, "127.0.0.1", host.local_port(), kKey);
  EXPECT_TRUE(joiner.send_control(bytes("hello")));
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(eventually([&] {
    // receive_control reads the socket and hands over what was queued, so the result is kept in
    // got; a second call would not return it again.
    got = host.receive_control();
    return !got.empty();
  }));
  EXPECT_EQ(got[0], bytes("hello"));
  EXPECT_TRUE(host.latched());
  EXPECT_EQ(host.peer().port, joiner.local_port());
  EXPECT_TRUE(host.send_control({}));
  ASSERT_TRUE(eventually([&] {
    got = joiner.receive_control();
    return !got.empty();
  }));
  EXPECT_TRUE(got[0].empty()) << "an empty payload is queued as an empty vector";
  EXPECT_TRUE(joiner.latched());

  // Session channel: only the agreed value passes, and setting it drops what came before.
  EXPECT_TRUE(joiner.send(0, bytes("s0")));
  ASSERT_TRUE(eventually([&] {
    host.poll();
    return host.session_queue_size() == 1;
  }));
  host.set_session(7);
  EXPECT_EQ(host.session_queue_size(), 0u);
  // The joiner is still at session 0 while the host is at 7, so this one must be dropped on
  // arrival. It is sent ahead of s7 so that, if it were let through, it would be found first in
  // the queue.
  EXPECT_TRUE(joiner.send(0, bytes("stale")));
  joiner.set_session(7);
  EXPECT_TRUE(joiner.send(0, bytes("s7")));
  ASSERT_TRUE(eventually([&] {
    host.poll();
    return host.session_queue_size() == 1;
  }));
  EXPECT_EQ(host.take_session()[0], bytes("s7"));

  // A stranger, and the latched peer's address on another port, are dropped.
  UdpTransport stranger(0, "127.0.0.1", host.local_port(), kKey);
  EXPECT_TRUE(stranger.send_control(bytes("me too")));
  // There is no event to wait for when a datagram is dropped. Without the pause the check could
  // pass just because nothing had arrived yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(host.receive_control().empty());
}

TEST(UdpTransport, RejectsForeignAndDamagedDatagramsAndCapsItsQueue) {
  UdpTransport host(0, "", 0, kKey);
  const char* failed = "";
  const uint64_t raw = tessel::platform::udp_open(0, &failed);
  const Ipv4Endpoint to{kLoopback, host.local_port()};
  // Sends through a plain socket, past the transport, so that frames it would not build itself can
  // go out.
  auto send_raw = [&](std::vector<uint8_t> d) { tessel::platform::udp_send(raw, to, d.data(), d.size()); };
  uint8_t other_key[16] = {};
  // A valid control frame without payload, 32 bytes long; the damaged ones below are copies with
  // one byte changed.
  std::vector<uint8_t> good = UdpTransport::frame(1, kKey, 0, nullptr, 0);
  std::vector<uint8_t> bad_crc = good;
  bad_crc.back() ^= 1;
  std::vector<uint8_t> bad_channel = good;
  bad_channel[5] = 2;
  std::vector<uint8_t> bad_length = good;
  bad_length[6] = 1;
  std::vector<uint8_t> bad_version = good;
  bad_version[4] = 1;
  // The last two are well formed: one has a foreign key, the other is a session datagram to a host
  // that has no peer yet.
  for (auto& d : {bad_crc, bad_channel, bad_length, bad_version, UdpTransport::frame(1, other_key, 0, nullptr, 0),
                  UdpTransport::frame(0, kKey, 0, nullptr, 0)}) {
    send_raw(d);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(host.receive_control().empty());
  EXPECT_FALSE(host.latched()) << "a session datagram cannot latch a host";
  // In batches the socket buffer holds; the transport's own queue is what is capped.
  for (int i = 0; i < 513; ++i) {
    // The payload is the counter, low byte first, so the test can tell which datagram was lost.
    const uint8_t n[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    send_raw(UdpTransport::frame(1, kKey, 0, n, 2));
    // The host reads after 64 datagrams and after the last one; the pause lets them arrive first.
    if (i % 64 == 63 || i == 512) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      host.poll();
    }
  }
  std::vector<std::vector<uint8_t>> got = host.receive_control();
  ASSERT_EQ(got.size(), 512u) << "the 513th payload pushed out the first";
  // Datagram 0 was pushed out, so the oldest one left is number 1.
  EXPECT_EQ(got.front()[0], 1);
  tessel::platform::udp_close(raw);
}

// A NAT may give the host another port than the one the joiner was told. The joiner therefore
// takes as its peer the endpoint that really answered with the right key.
TEST(UdpTransport, JoinerLatchesWhenTheHostAnswersFromAnotherPort) {
  UdpTransport fake_host(0, "", 0, kKey);  // only to own a port the joiner expects
  UdpTransport joiner(0, "127.0.0.1", fake_host.local_port(), kKey);
  const char* failed = "";
  const uint64_t other = tessel::platform::udp_open(0, &failed);
  const std::vector<uint8_t> d = UdpTransport::frame(1, kKey, 0, nullptr, 0);
  tessel::platform::udp_send(other, {kLoopback, joiner.local_port()}, d.data(), d.size());
  ASSERT_TRUE(eventually([&] { return !joiner.receive_control().empty(); }));
  // The port of the socket that answered, not that of fake_host.
  EXPECT_EQ(joiner.peer().port, tessel::platform::udp_local_port(other));
  tessel::platform::udp_close(other);
}

// Follows a socket from the room's transport to the match's. The handoff describes the open socket
// and both ports, and the adopting side must neither close the socket nor accept a description
// that does not fit it.
TEST(UdpTransport, HandoffAdoptionAndTheRollbackAdapter) {
  UdpTransport host(0, "", 0, kKey);
  UdpTransport joiner(0, "127.0.0.1", host.local_port(), kKey);
  joiner.send_control(bytes("hi"));
  // The host has to hear the joiner first, since it learns its peer from that datagram and the
  // handoff needs the peer's port.
  ASSERT_TRUE(eventually([&] { return !host.receive_control().empty(); }));
  host.send_control(bytes("welcome"));
  ASSERT_TRUE(eventually([&] { return !joiner.receive_control().empty(); }));
  host.set_session(42);
  CombatSocketHandoff h = host.handoff(0, 42);
  EXPECT_EQ(h.local_port, host.local_port());
  EXPECT_EQ(h.peer_port, joiner.local_port());
  CombatSocketHandoff wrong = h;
  // The port no longer agrees with the one the socket is bound to, which adopt checks before
  // taking over.
  wrong.local_port = static_cast<uint16_t>(h.local_port + 1);
  EXPECT_THROW(UdpTransport::adopt(wrong), std::runtime_error);
  // A local port other than 0 shows that the socket is still open, which the real adoption below
  // depends on.
  EXPECT_NE(tessel::platform::udp_local_port(h.socket), 0) << "a refused hand-over leaves the socket open";
  {
    // The host object still exists on the same socket but is not polled in this block: whichever
    // side reads a datagram first takes it away from the other.
    std::unique_ptr<UdpTransport> match = UdpTransport::adopt(h);
    // The adopted transport expects session 42, so the joiner has to switch before it sends.
    joiner.set_session(42);
    joiner.send(0, bytes("input"));
    const rollback::NetAdapter* a = match->adapter();
    int n = 0;
    rollback::NetData** list = nullptr;
    ASSERT_TRUE(eventually([&] {
      list = a->receive_data(&n);
      return n > 0;
    }));
    ASSERT_EQ(n, 1);
    // The length is passed because the data is not a terminated string.
    EXPECT_EQ(std::string(static_cast<const char*>(list[0]->data), list[0]->data_len), "input");
    const rollback::NetAddress peer = match->remote_address();
    // Received data must carry the same 16 address bytes as remote_address, so that the rollback
    // library can match it to its peer.
    EXPECT_EQ(list[0]->addr.size, 16u);
    EXPECT_EQ(0, std::memcmp(list[0]->addr.data, peer.data, 16));
    // Entries from receive_data are given back through the adapter once they have been read.
    a->free_data(list[0]);
    a->send_data(&peer, "back", 4);
    rollback::NetAddress elsewhere = peer;
    uint8_t other[16];
    // Changes a copy of the address by one bit, leaving the peer's own bytes as they are. other
    // has to outlive the call, since elsewhere merely points at it.
    std::memcpy(other, peer.data, 16);
    other[2] ^= 1;
    elsewhere.data = other;
    a->send_data(&elsewhere, "lost", 4);
    ASSERT_TRUE(eventually([&] {
      joiner.poll();
      return joiner.session_queue_size() >= 1;
    }));
    EXPECT_EQ(joiner.take_session(), std::vector<std::vector<uint8_t>>{bytes("back")});
  }
  // The match's transport has been destroyed at the end of the block, and the host still owns the
  // socket.
  EXPECT_NE(tessel::platform::udp_local_port(h.socket), 0) << "the adopting side never closes the socket";
}

// A STUN responder of our own: answers each request with the given attribute.
struct StunResponder {
  uint64_t sock;
  uint16_t port;
  StunResponder() {
    const char* failed = "";
    sock = tessel::platform::udp_open(0, &failed);
    port = tessel::platform::udp_local_port(sock);
  }
  ~StunResponder() { tessel::platform::udp_close(sock); }
  // Returns the request seen, answering it with `attribute` (type, value) after the header.
  std::vector<uint8_t> answer(uint16_t type, const std::vector<uint8_t>& value, bool same_id = true) {
    std::vector<uint8_t> buf(600);
    Ipv4Endpoint from;
    long n = -1;
    // Waits for up to two seconds, 400 tries of 5 ms, and returns an empty request if none came.
    for (int i = 0; i < 400 && n < 0; ++i) {
      n = tessel::platform::udp_receive(sock, buf.data(), buf.size(), &from);
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    // A success response. Its length counts the attribute's own 4-byte header and the value: 12
    // for an 8-byte address.
    std::vector<uint8_t> r = {0x01, 0x01, 0, static_cast<uint8_t>(4 + value.size())};
    // Repeats the request's cookie and transaction id, by which the client recognises the answer
    // as its own.
    for (size_t i = 4; i < 20; ++i) r.push_back(buf[i]);
    // Byte 10 lies in the transaction id, which fills bytes 8 to 19, so the cookie before it stays
    // right.
    if (!same_id) r[10] ^= 1;
    // Type and length are big-endian. The values used here are 8 bytes long and need no padding to
    // a multiple of four.
    r.push_back(static_cast<uint8_t>(type >> 8));
    r.push_back(static_cast<uint8_t>(type));
    r.push_back(0);
    r.push_back(static_cast<uint8_t>(value.size()));
    r.insert(r.end(), value.begin(), value.end());
    tessel::platform::udp_send(sock, from, r.data(), r.size());
    return buf;
  }
};

TEST(NatTraversal, StunRequestAndResponses) {
  const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<uint8_t> req = NatTraversal::stun_request(id);
  // Type 1, length 0, the fixed cookie 0x2112A442, then the id unchanged: 20 bytes.
  const std::vector<uint8_t> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(req, want);

  // 198.51.100.7:40000 in the XOR form, then the plain form; port 0 and a foreign id change nothing.
  const std::vector<uint8_t> xor_mapped = {0, 1, static_cast<uint8_t>((40000 >> 8) ^ 0x21),
                                           static_cast<uint8_t>((40000 & 0xFF) ^ 0x12),
                                           static_cast<uint8_t>(198 ^ 0x21), static_cast<uint8_t>(51 ^ 0x12),
                                           static_cast<uint8_t>(100 ^ 0xA4), static_cast<uint8_t>(7 ^ 0x42)};
  // 0x9C41 is 40001, and the address differs from the XOR case too, so one form cannot pass for
  // the other.
  const std::vector<uint8_t> mapped = {0, 1, 0x9C, 0x41, 203, 0, 113, 9};
  const std::vector<uint8_t> zero_port = {0, 1, 0, 0, 203, 0, 113, 9};
  struct Case {
    uint16_t type;
    std::vector<uint8_t> value;
    bool same_id;
    uint32_t ipv4;
    uint16_t port;
  };
  // Zeros as the expected address and port mean that the answer must leave the public endpoint
  // unknown.
  const Case cases[] = {
      {0x0020, xor_mapped, true, htonl(0xC6336407), 40000},
      {0x0001, mapped, true, htonl(0xCB007109), 40001},
      {0x0001, zero_port, true, 0, 0},
      {0x0020, xor_mapped, false, 0, 0},
  };
  for (const Case& c : cases) {
    StunResponder stun;
    UdpTransport t(0, "", 0, kKey);
    NatOptions o;
    o.stun_servers = {{"127.0.0.1", stun.port}};
    // A fixed LAN address makes the last check independent of the machine's network interfaces.
    o.fixed_lan_ipv4 = htonl(0x0A000001);
    t.enable_nat(o);
    std::vector<uint8_t> first;
    // The responder runs on its own thread because it waits for a request while this thread has to
    // keep polling the transport. The flag is atomic as both threads use it; first is read after
    // the join.
    std::atomic<bool> answered{false};
    std::thread responder([&] {
      first = stun.answer(c.type, c.value, c.same_id);
      answered = true;
    });
    // Until the answer has been read, plus a few polls for a refused one.
    for (int i = 0, after = 0; i < 400 && t.nat_status().public_port == 0 && after < 10; ++i) {
      t.poll();
      // A refused answer leaves no trace in the status, so the loop ends after ten polls that
      // follow the answer.
      if (answered) ++after;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    responder.join();
    ASSERT_EQ(first.size(), 20u);
    // Only type, length and cookie are compared; the transport picks its own transaction id.
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 8),
              std::vector<uint8_t>(want.begin(), want.begin() + 8));
    EXPECT_EQ(t.nat_status().public_ipv4, c.ipv4);
    EXPECT_EQ(t.nat_status().public_port, c.port);
    EXPECT_EQ(t.nat_status().lan_ipv4, htonl(0x0A000001));
  }
}

// A last attribute without its padding ends the walk at the datagram's end: what lies beyond
// in the receive buffer (here the address of an earlier, longer datagram) is never read.
TEST(NatTraversal, StunWalkEndsWithTheDatagram) {
  const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<uint8_t> request = NatTraversal::stun_request(id);
  std::vector<uint8_t> buffer = {0x01, 0x01, 0, 0};
  buffer.insert(buffer.end(), request.begin() + 4, request.end());
  const std::vector<uint8_t> software = {0x80, 0x22, 0, 5, 'q', 'u', 'o', 'r', '1'};
  buffer.insert(buffer.end(), software.begin(), software.end());
  const size_t size = buffer.size();  // 29: the value fits, its padding does not
  // The header's length leaves out the 20 header bytes, so it is 9: four for the attribute's
  // header and five for its value.
  buffer[3] = static_cast<uint8_t>(size - 20);
  // A walk that rounds the value of 5 up to 8 continues at 32, exactly where the stale address is
  // put.
  buffer.resize(32, 0);
  const std::vector<uint8_t> stale = {0x00, 0x01, 0, 8, 0, 1, 0x9C, 0x41, 203, 0, 113, 9};
  buffer.insert(buffer.end(), stale.begin(), stale.end());
  NetworkEndpoint mapped;
  // size is still 29, although the buffer now holds 44 bytes.
  EXPECT_FALSE(NatTraversal::read_stun_response(id, buffer.data(), size, &mapped))
      << "took " << mapped.port << " from beyond the datagram";
  // The same address inside the datagram is taken.
  buffer.resize(size);
  buffer.resize(32, 0);
  buffer.insert(buffer.end(), stale.begin(), stale.end());
  // Padding and address now belong to the datagram: 44 bytes in all, so the length is 24.
  buffer[3] = static_cast<uint8_t>(buffer.size() - 20);
  ASSERT_TRUE(NatTraversal::read_stun_response(id, buffer.data(), buffer.size(), &mapped));
  EXPECT_EQ(mapped, (NetworkEndpoint{htonl(0xCB007109), 40001}));
}

TEST(NatTraversal, BusyDropsAfterTheTimeoutWithoutAServer) {
  UdpTransport t(0, "", 0, kKey);
  NatOptions o;
  o.timeout_ms = 50;
  t.enable_nat(o);
  EXPECT_TRUE(t.nat_status().busy);
  // Longer than the 50 ms timeout, so the next poll finds it expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  t.poll();
  EXPECT_FALSE(t.nat_status().busy);
  EXPECT_EQ(t.nat_status().public_port, 0);
}

TEST(NatTraversal, RendezvousIntroducesTheJoinerToItsHost) {
  const std::string tool = std::string(TESSEL_BINARY_DIR) + "/tools/quor_rendezvous";
  // An array and not a pointer to the literal, because mkdtemp writes the final name over the Xs.
  char pattern[] = "/tmp/rendezvous-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  int pid = 0;
  std::string error;
  // With port 0 the server gets a free port, which it reports in the first line of its log.
  ASSERT_TRUE(tessel::platform::spawn_process({tool, "--port", "0", "--seconds", "120"}, dir + "/log", dir, &pid, &error))
      << error;
  uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(dir + "/log");
    std::string line;
    // The log may still be absent or empty; the port then stays 0 and the next try opens the file
    // anew.
    if (std::getline(in, line) && line.rfind("port=", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    return port != 0;
  }));
  NatOptions o;
  o.rendezvous_host = "127.0.0.1";
  o.rendezvous_port = port;
  o.fixed_lan_ipv4 = htonl(0x0A000001);
  UdpTransport host(0, "", 0, kKey);
  host.enable_nat(o);
  // The joiner's code names the host's public endpoint; it is told where to punch.
  // A first guess that leads nowhere: a socket of the test's that only holds its port.
  const char* failed = "";
  const uint64_t nowhere = tessel::platform::udp_open(0, &failed);
  ASSERT_NE(nowhere, tessel::platform::kUdpNoSocket) << failed;
  // The first address leads to a socket that does not answer, so if the host hears the joiner, it
  // is through the introduction and not through this guess.
  UdpTransport joiner(0, "127.0.0.2", tessel::platform::udp_local_port(nowhere), kKey);
  joiner.enable_nat(o);
  // Names the host's real endpoint, by which the server can bring the two together.
  joiner.set_expected_peer({kLoopback, host.local_port()}, 0);
  // The server is another process: it answers when the machine lets it.
  bool latched = false;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both sides are polled on this one thread, as neither makes progress by itself. The message is
  // repeated because those sent before the introduction do not reach the host.
  while (!latched && std::chrono::steady_clock::now() < by) {
    host.poll();
    joiner.poll();
    joiner.send_control(bytes("join"));
    latched = !host.receive_control().empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(latched) << "the introduction made the host a candidate of the joiner";
  EXPECT_EQ(host.peer().port, joiner.local_port());
  tessel::platform::udp_close(nowhere);
  ::kill(pid, SIGTERM);
  int code = 0;
  // Waits for the server to end, so that no child process is left and its log is no longer in use
  // when the folder is removed.
  ASSERT_TRUE(eventually([&] { return tessel::platform::poll_process(pid, &code); }));
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace quor
