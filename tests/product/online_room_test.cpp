// Two online rooms on 127.0.0.1: the selection, proposal and acceptance exchange and the hand-off,
// the silence rule, and the messages a room ignores (sent by a bare transport posing as the peer).
#include "product/online_room.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "lossy_relay.h"
#include "product/joincode/join_code.h"

namespace {

using quor::LocalSelection;
using quor::OnlineRoom;

// One clock value serves every room built with fake_clock and is not reset between tests, so a
// test may rely on differences in it but not on its absolute value. Time stands still for the
// rooms unless a test adds to it.
uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

// Each fighter is looked up from its cursor's grid cell, so cursor and fighter agree from the
// start. A test that moves a cursor by hand must set the matching fighter too. All 32 availability
// bits are on; the ready and cancel fields keep their defaults.
LocalSelection selection(uint8_t cursor1, uint8_t cursor2) {
  LocalSelection s;
  s.available = 0xFFFFFFFF;
  s.cursor1 = cursor1;
  s.fighter1 = static_cast<uint8_t>(quor::kRosterGrid[cursor1]);
  s.cursor2 = cursor2;
  s.fighter2 = static_cast<uint8_t>(quor::kRosterGrid[cursor2]);
  return s;
}

// Polls both rooms for a number of 16 ms frames, or until done() holds.
template <typename Done>
void run(OnlineRoom& a, LocalSelection& sa, OnlineRoom* b, LocalSelection* sb, int frames, Done done) {
  // done() is checked before each frame, so nothing is polled if it already holds. Running out of
  // frames is silent, so callers check the condition again afterwards. With 200 frames the limit
  // is 200 * 16 = 3,200 ms of fake time, too little for the silence rule to act.
  for (int i = 0; i < frames && !done(); ++i) {
    g_now += 16;
    a.poll(sa, 0);
    // A null b leaves the second room unpolled, for tests where it has already left.
    if (b != nullptr) b->poll(*sb, 0);
  }
}

// A failing ASSERT here returns from this helper only, and the calling test goes on. The code is
// expected right after host(), without a poll, because a fixed address is passed in.
void host_on_loopback(OnlineRoom& host, const std::string& name = "Ann") {
  host.host(0, "127.0.0.1", quor::NatOptions{}, name);
  ASSERT_FALSE(host.join_code().empty());
  EXPECT_EQ(host.status(), "Code ready. Share it with your opponent.");
}

TEST(RoomMessage, HeaderAndValidity) {
  // The two numbers have four different bytes each, so the expected array pins down their order:
  // both go out lowest byte first, the sequence at offset 16 and the session value at offset 20.
  // Kind and side sit at offsets 8 and 9.
  const std::vector<uint8_t> m = quor::make_room_message(3, 1, 0x01020304, 0xA0B0C0D0);
  const std::vector<uint8_t> expected = {'Q', 'C', 'R', '1', 0x01, 0x00, 0x05, 0x00, 3, 1, 0, 0, 0, 0, 0, 0,
                                         4,   3,   2,   1,   0xD0, 0xC0, 0xB0, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(m, expected);
  // The second argument is the side the message must come from; the message was built with side 1.
  EXPECT_TRUE(quor::room_message_valid(m, 1));
  EXPECT_FALSE(quor::room_message_valid(m, 0)) << "sender side";
  // make_room_message returns only the 32-byte header part, so a selection has to be grown to 81
  // bytes before it counts as valid.
  std::vector<uint8_t> selection = quor::make_room_message(2, 0, 1, 0);
  EXPECT_FALSE(quor::room_message_valid(selection, 0)) << "kind 2 needs 81 bytes";
  selection.resize(81, 0);
  EXPECT_TRUE(quor::room_message_valid(selection, 0));
  // Each broken copy starts again from the good message, so only the one change can be the reason
  // for the refusal.
  std::vector<uint8_t> bad = m;
  bad[7] = 1;
  EXPECT_FALSE(quor::room_message_valid(bad, 1)) << "version";
  bad = m;
  bad[0] = 'X';
  EXPECT_FALSE(quor::room_message_valid(bad, 1)) << "magic";
  // Nine bytes end just before the side byte at offset 9, so the length has to be checked before
  // the fields are read.
  EXPECT_FALSE(quor::room_message_valid(std::vector<uint8_t>(m.begin(), m.begin() + 9), 1));
  bad = m;
  // One byte too many is refused as well: the size must match exactly, not just reach a minimum.
  bad.push_back(0);
  EXPECT_FALSE(quor::room_message_valid(bad, 1)) << "size";
}

TEST(OnlineRoom, TwoRoomsAgreeAndHandOffWithOneSessionValue) {
  OnlineRoom host(fake_clock), joiner(fake_clock);
  host_on_loopback(host);
  // A hand-off needs an agreed match, and here no opponent has even joined.
  EXPECT_THROW(host.handoff(), std::runtime_error);
  // This room joins with the invite link while other tests pass the bare code; both forms must
  // lead to the same join code.
  joiner.join(host.invite_link(), quor::NatOptions{}, "Bo");
  EXPECT_EQ(joiner.status(), "Finding your opponent...");
  EXPECT_EQ(joiner.join_code(), host.join_code());

  LocalSelection sh = selection(5, 13), sj = selection(5, 13);
  run(host, sh, &joiner, &sj, 200, [&] { return host.peer_connected() && joiner.peer_connected(); });
  ASSERT_TRUE(host.peer_connected() && joiner.peer_connected());
  EXPECT_EQ(host.status(), "Connected. You control Player 1.");
  EXPECT_EQ(joiner.status(), "Connected. You control Player 2 with your Player 1 bindings.");
  EXPECT_EQ(host.player2_name(), "Bo");
  EXPECT_EQ(joiner.player1_name(), "Ann");

  // Each side's choice reaches the other's view; then the host proposes and the joiner accepts.
  sh.cursor1 = 14;
  // A room's user writes only the half of the view that side owns: the host sets the fighter 1
  // fields, the joiner the fighter 2 fields. poll() fills in the other half from the peer, which
  // is what the checks on sj.fighter1 and sh.fighter2 show.
  sh.fighter1 = 1;
  sh.ready1 = 1;
  sj.cursor2 = 7;
  sj.fighter2 = 5;
  sj.ready2 = 1;
  run(host, sh, &joiner, &sj, 400, [&] { return host.ready() && joiner.ready(); });
  ASSERT_TRUE(host.ready() && joiner.ready()) << host.status() << " / " << joiner.status();
  EXPECT_EQ(sj.fighter1, 1);
  EXPECT_EQ(sh.fighter2, 5);
  // Zero cannot be a session value, since a joiner refuses a proposal that carries it.
  EXPECT_NE(host.session_value(), 0u);
  EXPECT_EQ(host.session_value(), joiner.session_value());
  EXPECT_EQ(host.agreed_fighter1(), 1);
  EXPECT_EQ(joiner.agreed_fighter2(), 5);

  // The two hand-offs must mirror each other: same session value and key, opposite sides, and each
  // one's peer port equal to the other's local port.
  const quor::CombatSocketHandoff a = host.handoff(), b = joiner.handoff();
  EXPECT_EQ(a.session_value, b.session_value);
  EXPECT_EQ(a.own_side, 0u);
  EXPECT_EQ(b.own_side, 1u);
  EXPECT_EQ(a.peer_port, b.local_port);
  EXPECT_EQ(b.peer_port, a.local_port);
  EXPECT_EQ(0, std::memcmp(a.room_key, b.room_key, 16));

  // Ending the match drops the transport and also puts the player names back to their defaults, so
  // "Ann" must be gone.
  host.end_match();
  EXPECT_FALSE(host.has_transport());
  EXPECT_EQ(host.status(), "Match ended. Create or join a new room to play again.");
  EXPECT_EQ(host.player1_name(), "Player 1");
}

// Random bytes that run out after a number of requests, like a system whose generator fails.
int g_random_left = 0;
// Each call uses up one request, whatever its size. The fixed fill byte makes the successful calls
// repeatable.
bool failing_random(void* buffer, size_t size) {
  if (g_random_left <= 0) return false;
  --g_random_left;
  std::memset(buffer, 0x5A, size);
  return true;
}

// The room is polled from a guest hook, where nothing may unwind: a generator that fails when
// the host commits closes the room with the failure's text, and the joiner hears the leave.
TEST(OnlineRoom, FailingRandomSourceClosesTheRoomInsteadOfThrowing) {
  g_random_left = 1;  // the room key, but not the session value
  // Only the host gets the failing source; the joiner keeps the default one, so its ending can
  // only come from the host's leave.
  OnlineRoom host(fake_clock, failing_random), joiner(fake_clock);
  host_on_loopback(host);
  joiner.join(host.join_code(), quor::NatOptions{}, "Bo");
  LocalSelection sh = selection(5, 13), sj = selection(5, 13);
  run(host, sh, &joiner, &sj, 200, [&] { return host.peer_connected() && joiner.peer_connected(); });
  ASSERT_TRUE(host.peer_connected() && joiner.peer_connected());
  // Both flags are set in both views, so each room finds its own side ready. That makes the host
  // commit, which is when it asks for the session value and the generator fails.
  sh.ready1 = sh.ready2 = 1;
  sj.ready1 = sj.ready2 = 1;
  EXPECT_NO_THROW(run(host, sh, &joiner, &sj, 200, [&] { return host.ended() && joiner.ended(); }));
  EXPECT_TRUE(host.ended());
  EXPECT_FALSE(host.has_transport());
  EXPECT_EQ(host.status(), "Cannot create a random room key");
  // The cancel flag in the view is how the code that polls learns that the room has closed.
  EXPECT_EQ(sh.cancel, 1);
  EXPECT_FALSE(host.ready());
  EXPECT_TRUE(joiner.ended());
  EXPECT_EQ(joiner.status(), "Opponent left the room.");

  // Without a generator no room opens: the failure reaches the lobby from host().
  g_random_left = 0;
  // With no requests left, the room key already fails inside host(). This call comes from the
  // lobby, where an exception may be thrown, unlike in poll().
  OnlineRoom broken(fake_clock, failing_random);
  EXPECT_THROW(broken.host(0, "127.0.0.1", quor::NatOptions{}, "Ann"), std::runtime_error);
  EXPECT_FALSE(broken.has_transport());
}

TEST(OnlineRoom, LeaveClosesTheOtherRoom) {
  OnlineRoom host(fake_clock), joiner(fake_clock);
  host_on_loopback(host);
  joiner.join(host.join_code(), quor::NatOptions{}, "Bo");
  LocalSelection sh = selection(5, 13), sj = selection(5, 13);
  run(host, sh, &joiner, &sj, 200, [&] { return host.peer_connected() && joiner.peer_connected(); });
  joiner.leave();
  // The joiner is not polled again, so the host must hear of the leave without further help from
  // it. The 50 frames are 800 ms, far below the silence limits, so silence cannot be what closes
  // the room.
  run(host, sh, nullptr, nullptr, 50, [&] { return host.ended(); });
  EXPECT_TRUE(host.ended());
  EXPECT_EQ(host.status(), "Opponent left the room.");
  EXPECT_EQ(sh.cancel, 1);
  EXPECT_FALSE(host.has_transport());
}

// The relay drops the first leave the room sends: the leave still closes the other room at once,
// not only after the other side's 15 s of silence. Each side leaves once.
TEST(OnlineRoom, LeaveSurvivesALostDatagram) {
  for (const bool joiner_leaves : {true, false}) {
    SCOPED_TRACE(joiner_leaves ? "the joiner leaves" : "the host leaves");
    OnlineRoom host(fake_clock), joiner(fake_clock);
    host_on_loopback(host);
    // The code is taken apart so that its port can be replaced by the relay's: the joiner then
    // talks to the relay, which passes traffic on to the host's real port.
    quor::JoinCode code = quor::parse_join_code(host.join_code());
    quor::test::LossyRelay::Settings lossy;
    lossy.drop = 0;
    lossy.max_delay_ms = 0;
    // Atomic so that the relay's callback may count on a different thread from the one that reads
    // the total.
    std::atomic<int> leaves_cut{0};
    // The payload of a control datagram starts after its 28-byte header.
    lossy.cut = [&](bool to_server, const uint8_t* d, size_t n, uint64_t) {
      // The length test comes first, so nothing past the end of a short datagram is read. 28
      // header bytes plus a 32-byte message need at least 60 bytes, and the message kind is then
      // at offset 36.
      const bool leave = n >= 28 + 32 && std::memcmp(d + 28, "QCR1", 4) == 0 && d[28 + 8] == quor::kRoomLeave;
      // The joiner is the relay's client, so its leave travels to the server and the host's
      // travels the other way. The counter moves only for a leave in the tested direction: the
      // first sees 0 and is cut, later ones are counted but pass.
      return leave && to_server == joiner_leaves && leaves_cut++ == 0;
    };
    quor::test::LossyRelay relay(code.public_port, lossy);
    code.public_port = relay.client_port();
    joiner.join(quor::format_join_code(code), quor::NatOptions{}, "Bo");
    LocalSelection sh = selection(5, 13), sj = selection(5, 13);
    // Unlike run(), this sleeps for a real millisecond per frame, because the relay needs real
    // time to forward. It also skips a room whose transport is gone, while a leaving room that
    // still has one keeps being polled.
    auto frames = [&](OnlineRoom* a, LocalSelection* sa, OnlineRoom* b, LocalSelection* sb, auto done) {
      for (int i = 0; i < 300 && !done(); ++i) {
        g_now += 16;
        if (a->has_transport()) a->poll(*sa, 0);
        if (b->has_transport()) b->poll(*sb, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    frames(&host, &sh, &joiner, &sj, [&] { return host.peer_connected() && joiner.peer_connected(); });
    ASSERT_TRUE(host.peer_connected() && joiner.peer_connected());
    OnlineRoom& leaving = joiner_leaves ? joiner : host;
    OnlineRoom& staying = joiner_leaves ? host : joiner;
    LocalSelection& kept = joiner_leaves ? sh : sj;
    leaving.leave();
    const uint64_t left_at = g_now;
    // The leaving room is polled too, so that it can repeat its lost leave. Both rooms can share
    // one view because the view is not checked afterwards. The 300 frames are at most 4,800 ms of
    // fake time.
    frames(&staying, &kept, &leaving, &kept, [&] { return staying.ended(); });
    EXPECT_GE(leaves_cut.load(), 2) << "one leave cut, a later one let through";
    EXPECT_TRUE(staying.ended());
    EXPECT_EQ(staying.status(), "Opponent left the room.");
    EXPECT_LT(g_now - left_at, quor::kRoomSilenceMs);
  }
}

TEST(OnlineRoom, SilenceClosesAJoinerButNotAWaitingHost) {
  OnlineRoom host(fake_clock), joiner(fake_clock);
  host_on_loopback(host);
  LocalSelection sh = selection(5, 13);
  // Ten steps of 10,000 ms make 100,000 ms without any peer, several times the limit that applies
  // to a joiner.
  for (int i = 0; i < 10; ++i) {
    g_now += 10000;
    host.poll(sh, 0);
  }
  EXPECT_TRUE(host.has_transport());
  EXPECT_FALSE(host.ended());
  EXPECT_EQ(host.status(), "Code ready. Share it with your opponent.");

  // A joiner toward a host that is gone.
  const std::string code = host.join_code();
  // The code was copied beforehand, because the joiner needs it after the host room has closed.
  host.leave();
  joiner.join(code, quor::NatOptions{}, "Bo");
  LocalSelection sj = selection(5, 13);
  // No poll happens between join() and this jump, so the silence is measured from join() itself.
  // The limit is exclusive: 15,000 ms keeps the room open and 15,001 ms closes it.
  g_now += 15000;
  joiner.poll(sj, 0);
  EXPECT_FALSE(joiner.ended()) << "15,000 ms is not yet more than the limit";
  g_now += 1;
  joiner.poll(sj, 0);
  EXPECT_TRUE(joiner.ended());
  EXPECT_EQ(sj.cancel, 1);
  EXPECT_EQ(joiner.status(),
            "Could not reach your opponent. Ask the host for a fresh code; this network may block direct connections.");
}

// A connected opponent whose game ends without a word (killed) is reported as gone, after as
// long as a match waits for a silent opponent, not as one never reached.
TEST(OnlineRoom, ConnectedOpponentFallingSilentHasDisconnected) {
  for (const bool joiner_vanishes : {true, false}) {
    SCOPED_TRACE(joiner_vanishes ? "the joiner vanishes" : "the host vanishes");
    OnlineRoom host(fake_clock), joiner(fake_clock);
    host_on_loopback(host);
    joiner.join(host.join_code(), quor::NatOptions{}, "Bo");
    LocalSelection sh = selection(5, 13), sj = selection(5, 13);
    run(host, sh, &joiner, &sj, 200, [&] { return host.peer_connected() && joiner.peer_connected(); });
    ASSERT_TRUE(host.peer_connected() && joiner.peer_connected());
    OnlineRoom& gone = joiner_vanishes ? joiner : host;
    OnlineRoom& staying = joiner_vanishes ? host : joiner;
    LocalSelection& kept = joiner_vanishes ? sh : sj;
    gone.reset(false);  // no leave: the process ended
    // Without this poll, a message still waiting in the socket would be read after the clock jump,
    // count as fresh, and start the silence over.
    staying.poll(kept, 0);  // what it sent last, heard now
    g_now += quor::kRoomPeerSilenceMs;
    staying.poll(kept, 0);
    EXPECT_FALSE(staying.ended()) << "10,000 ms is not yet more than the limit";
    g_now += 1;
    staying.poll(kept, 0);
    EXPECT_TRUE(staying.ended());
    EXPECT_FALSE(staying.has_transport());
    EXPECT_EQ(kept.cancel, 1);
    EXPECT_EQ(staying.status(), "Opponent disconnected");
  }
}

// A bare transport speaking for the joiner, so the host room sees exactly the messages a test builds.
class FakeJoiner {
 public:
  // The join code supplies the host's port and room key, which is all the transport needs to be
  // heard as the joiner.
  explicit FakeJoiner(const OnlineRoom& host) {
    const quor::JoinCode code = quor::parse_join_code(host.join_code());
    transport = std::make_unique<quor::UdpTransport>(0, "127.0.0.1", code.public_port, code.room_key);
  }
  // Builds a selection from side 1: cursor, fighter and ready flag at offsets 10 to 12, then the
  // name from offset 32, padded with zeros. The name's length is not checked here, so it must fit
  // the 49 bytes up to the end.
  std::vector<uint8_t> selection(uint32_t sequence, uint8_t cursor, uint8_t fighter, uint8_t ready,
                                 const char* name = "Eve") {
    std::vector<uint8_t> m = quor::make_room_message(2, 1, sequence, 0);
    m[10] = cursor;
    m[11] = fighter;
    m[12] = ready;
    // The resize has to come before the name is copied, because the header ends at byte 32,
    // exactly where the name begins.
    m.resize(81, 0);
    std::memcpy(m.data() + 32, name, std::strlen(name));
    return m;
  }
  void send(const std::vector<uint8_t>& m) { transport->send_control(m); }
  // Control messages from the host, after one frame of the host room.
  std::vector<std::vector<uint8_t>> pump(OnlineRoom& host, LocalSelection& s) {
    // The host polls before the transport does, so a reply to something sent before this call can
    // already be in the returned list.
    g_now += 16;
    host.poll(s, 0);
    transport->poll();
    return transport->receive_control();
  }
  std::unique_ptr<quor::UdpTransport> transport;
};

TEST(OnlineRoom, HostIgnoresStaleForeignAndWrongMessages) {
  OnlineRoom host(fake_clock);
  host_on_loopback(host);
  LocalSelection sh = selection(5, 13);
  FakeJoiner peer(host);

  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool taken;
    uint8_t cursor2;
  };
  std::vector<uint8_t> bad_padding = peer.selection(20, 14, 1, 0);
  // The last byte lies well past the end of "Eve", where only zeros are allowed.
  bad_padding[80] = 'x';
  // The cases run in order on one room, and cursor2 is what the view shows after each: a refused
  // message must leave the last accepted cursor in place. Apart from the two sequence cases, the
  // numbers keep rising, so a refusal is due to the named fault and not to age. Fighter 255 stands
  // for no fighter, which is accepted on the random cell but not together with the ready flag.
  const std::vector<Case> cases = {
      {"first", peer.selection(10, 14, 1, 0), true, 14},
      {"same sequence", peer.selection(10, 15, 2, 0), false, 14},
      {"older sequence", peer.selection(9, 15, 2, 0), false, 14},
      {"empty cell", peer.selection(11, 3, 255, 0), false, 14},
      {"random cell", peer.selection(12, 11, 255, 0), true, 11},
      {"ready without a fighter", peer.selection(13, 12, 255, 1), false, 11},
      {"cursor outside the grid", peer.selection(14, 32, 1, 0), false, 11},
      {"fighter not available", peer.selection(15, 13, 31, 0), false, 11},
      {"bytes after the name", bad_padding, false, 11},
      {"invalid name", peer.selection(21, 14, 1, 0, " x"), false, 11},
      {"ready flag 2", peer.selection(22, 14, 1, 2), false, 11},
      {"wrong side", quor::make_room_message(3, 0, 23, 5), false, 11},
      {"next", peer.selection(30, 15, 2, 1), true, 15},
  };
  // Bit 31 is cleared, which makes fighter 31 the unavailable one in the table.
  sh.available = 0x7FFFFFFF;
  for (const Case& c : cases) {
    peer.send(c.message);
    // Several frames give the datagram more than one chance to be read.
    for (int i = 0; i < 3; ++i) peer.pump(host, sh);
    EXPECT_EQ(sh.cursor2, c.cursor2) << c.name;
    EXPECT_EQ(host.peer_connected(), true) << c.name;
  }
  EXPECT_EQ(host.player2_name(), "Eve");
  EXPECT_EQ(sh.ready2, 1);

  // Both ready: the host commits and proposes; a reply with another session value is ignored.
  sh.cursor1 = 14;
  sh.fighter1 = 1;
  sh.ready1 = 1;
  std::vector<uint8_t> proposal;
  for (int i = 0; i < 20 && proposal.empty(); ++i) {
    for (const std::vector<uint8_t>& m : peer.pump(host, sh)) {
      // The size is compared first, so byte 8 certainly exists when the kind is read.
      if (m.size() == 32 && m[8] == 3) proposal = m;
    }
  }
  ASSERT_FALSE(proposal.empty());
  ASSERT_TRUE(host.committed());
  // Bytes 24 and 25 carry the two proposed fighters: 1 from the host's view and 2 from the last
  // accepted selection.
  EXPECT_EQ(proposal[24], 1);
  EXPECT_EQ(proposal[25], 2);
  uint32_t value = 0;
  std::memcpy(&value, proposal.data() + 20, 4);
  EXPECT_EQ(value, host.session_value());
  EXPECT_NE(value, 0u);
  // Everything except the session value is right, including a sequence above the last accepted 30,
  // so that value alone must cause the refusal.
  std::vector<uint8_t> reply = quor::make_room_message(4, 1, 40, value + 1);
  reply[24] = 1;
  reply[25] = 2;
  peer.send(reply);
  for (int i = 0; i < 3; ++i) peer.pump(host, sh);
  EXPECT_TRUE(host.committed());
  EXPECT_FALSE(host.ready());
  // The joiner steps away from its fighter and back: the view it showed in between must not be
  // the one the host starts its match with once the joiner accepts.
  peer.send(peer.selection(41, 14, 1, 0));
  for (int i = 0; i < 3; ++i) peer.pump(host, sh);
  // Sequence 42 follows the 41 of the selection just sent; a lower number would be dropped as
  // stale.
  reply = quor::make_room_message(4, 1, 42, value);
  reply[24] = 1;
  reply[25] = 2;
  peer.send(reply);
  for (int i = 0; i < 3 && !host.ready(); ++i) peer.pump(host, sh);
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(sh.fighter1, 1);
  EXPECT_EQ(sh.fighter2, 2) << "the agreed fighter, not the one shown since";
  EXPECT_EQ(sh.ready2, 1);
}

TEST(OnlineRoom, JoinerIgnoresAProposalItCannotAccept) {
  OnlineRoom host(fake_clock), joiner(fake_clock);
  host_on_loopback(host);
  const quor::JoinCode code = quor::parse_join_code(host.join_code());
  const uint16_t port = code.public_port;
  // The host room is closed and a bare transport takes its port: it answers as the host.
  host.reset(false);
  // The port can be bound again only because the host room has already released it. The room key
  // from the code lets the joiner accept this transport as its host.
  quor::UdpTransport fake(port, "", 0, code.room_key);
  joiner.join(quor::format_join_code(code), quor::NatOptions{}, "Bo");
  LocalSelection sj = selection(5, 13);
  sj.cursor2 = 7;
  sj.fighter2 = 5;
  sj.ready2 = 1;
  // The joiner polls first and the fake host second, so the joiner's answer to an earlier message
  // can be returned by the same frame.
  auto frame = [&] {
    g_now += 16;
    joiner.poll(sj, 0);
    fake.poll();
    return fake.receive_control();
  };
  // The fake host was created with peer port 0, so the joiner has to speak first before it can be
  // answered.
  frame();
  // The joiner needs the host's selection before it can judge a proposal. This one shows fighter
  // 1, ready, and uses up sequence 1.
  std::vector<uint8_t> hello = quor::make_room_message(2, 0, 1, 0);
  hello[10] = 14;
  hello[11] = 1;
  hello[12] = 1;
  hello.resize(81, 0);
  std::memcpy(hello.data() + 32, "Ann", 3);
  fake.send_control(hello);
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(joiner.peer_connected());

  struct Case {
    const char* name;
    uint32_t value;
    uint8_t f1, f2;
  };
  // The joiner sees fighters 1 and 5. Each row breaks one thing only: the first has the right
  // fighters but session value 0, the others a usable value with one wrong fighter.
  const Case refused[] = {{"session value 0", 0, 1, 5}, {"other fighter 1", 9, 2, 5}, {"other fighter 2", 9, 1, 6}};
  uint32_t sequence = 2;
  for (const Case& c : refused) {
    std::vector<uint8_t> m = quor::make_room_message(3, 0, sequence++, c.value);
    m[24] = c.f1;
    m[25] = c.f2;
    fake.send_control(m);
    // The absence of an acceptance would also fit a joiner that had gone quiet, so the test also
    // wants to see a selection message (kind 2) go out within the 12 frames, 192 ms of fake time.
    bool kept_selecting = false;
    for (int i = 0; i < 12; ++i) {
      for (const std::vector<uint8_t>& r : frame()) {
        EXPECT_NE(r[8], 4) << c.name;
        kept_selecting |= r[8] == 2;
      }
    }
    EXPECT_TRUE(kept_selecting) << c.name;
    EXPECT_FALSE(joiner.ready()) << c.name;
  }
  // The hello took sequence 1 and the refused proposals 2 to 4, so this one is number 5. It
  // matches both fighters and has a nonzero value.
  std::vector<uint8_t> m = quor::make_room_message(3, 0, sequence++, 77);
  m[24] = 1;
  m[25] = 5;
  fake.send_control(m);
  std::vector<uint8_t> accepted;
  for (int i = 0; i < 3 && accepted.empty(); ++i) {
    for (const std::vector<uint8_t>& r : frame()) {
      if (r[8] == 4) accepted = r;
    }
  }
  ASSERT_FALSE(accepted.empty());
  EXPECT_TRUE(joiner.ready());
  EXPECT_EQ(joiner.session_value(), 77u);
  // 77 fits in one byte, so the lowest byte at offset 20 is enough to compare.
  EXPECT_EQ(accepted[20], 77);
  EXPECT_EQ(accepted[24], 1);
  EXPECT_EQ(accepted[25], 5);
  EXPECT_EQ(joiner.handoff().session_value, 77u);
}

// Without any network (a fresh network namespace: no adapter is up, no STUN server answers) a
// host keeps "Creating your join code..." while discovery is busy and then closes its room.
TEST(OnlineRoom, NoNetworkClosesTheHostOnceDiscoveryStops) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child gives up its network, so the test process and the tests after it keep theirs. The
  // result comes back as text through the pipe.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Making a namespace may need rights the test does not have. Exit code 77 tells the parent to
    // skip instead of fail.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    std::string report;
    try {
      // The fake clock does not advance in the child, so the silence rule cannot close this room;
      // only the end of discovery, which runs in real time, can.
      OnlineRoom room(fake_clock);
      quor::NatOptions options;
      options.timeout_ms = 200;
      room.host(0, "", options, "Ann");
      LocalSelection s = selection(0, 1);
      room.poll(s, 0);
      report = room.status() + "\n";
      // At most 400 waits of 5 ms, about 2 s, leave ample room for the 200 ms timeout.
      for (int i = 0; i < 400 && !room.ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        room.poll(s, 0);
      }
      // A transport or code that is still there adds a word to the report, so the expected "ended
      // cancel" also proves that both are gone.
      report += room.status() + "\n" + (room.ended() ? "ended" : "open") + (s.cancel ? " cancel" : "") +
                (room.has_transport() ? " transport" : "") + (room.join_code().empty() ? "" : " code");
    } catch (const std::exception& e) {
      // An exception's text replaces the report, so the parent's comparison fails and shows the
      // reason.
      report = e.what();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  // read() returns 0 only when every write end is closed, which is why the parent closes its own
  // copy first. Reading before waitpid() also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is compared
  // with 77.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(report,
            "Creating your join code...\n"
            "No network connection was found. Connect to a network and create a new code.\n"
            "ended cancel");
}

TEST(OnlineRoom, HostAndJoinFailures) {
  OnlineRoom room(fake_clock);
  EXPECT_EQ(room.status(), "Create a room or paste an invitation.");
  // A try block is used instead of EXPECT_THROW because the message text is checked too;
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    room.host(0, "localhost", quor::NatOptions{}, "Ann");
    ADD_FAILURE() << "a host name is not an IPv4 fixture";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The developer host fixture must be an IPv4 address");
  }
  EXPECT_FALSE(room.has_transport());
  // A broken code, and codes naming a broadcast address (the loopback network's is one on every
  // machine): nothing is opened toward them.
  quor::JoinCode broadcast;
  // Addresses in a join code are in network byte order, hence htonl. The value is the highest
  // address of the loopback network, its broadcast address.
  broadcast.public_ipv4 = htonl(0x7FFFFFFF);
  broadcast.public_port = broadcast.lan_port = 7000;
  // Here the public address is the ordinary loopback one and only the LAN address is a broadcast,
  // so the check has to cover both fields.
  quor::JoinCode lan_broadcast = broadcast;
  lan_broadcast.public_ipv4 = htonl(0x7F000001);
  lan_broadcast.lan_ipv4 = htonl(0x7FFFFFFF);
  for (const std::string& code :
       {std::string("QUOR1-nope"), quor::format_invite_link(broadcast), quor::format_join_code(lan_broadcast)}) {
    try {
      // The same room is used for every attempt, so a failed join must leave it closed and ready
      // for another.
      room.join(code, quor::NatOptions{}, "Ann");
      ADD_FAILURE() << code;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), quor::kJoinCodeErrorText) << code;
    }
    EXPECT_FALSE(room.has_transport()) << code;
  }
  EXPECT_THROW(room.handoff(), std::runtime_error);
}

}  // namespace
