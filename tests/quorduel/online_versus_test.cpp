// The online versus loop and its "JPN1" messages: the receiver table, and whole matches between
// two processes over pre-latched loopback sockets on a deterministic stand-in machine.
#include <SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_window.h"
#include "host/sdl_test_env.h"
#include "product/lossy_relay.h"
#include "product/udp_transport.h"
#include "quorduel/jp_online_messages.h"
#include "quorduel/online_versus.h"
#include "session/run_options.h"

namespace quor {
namespace {

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::vector<uint8_t> message(uint8_t kind, uint32_t value, uint8_t side = 1, uint8_t f1 = 3, uint8_t f2 = 5,
                             uint32_t session = 77, uint32_t qual = 0) {
  JpOnlineConfig c{side, f1, f2, session, qual};
  return jp_online_message(c, kind, value);
}

// Two latched transports on loopback, directly or through a relay (b speaks to the relay's
// client side, a to its server side).
struct Pair {
  UdpTransport a{0, "", 0, kKey};
  std::unique_ptr<test::LossyRelay> relay;
  std::unique_ptr<UdpTransport> b;
  explicit Pair(const test::LossyRelay::Settings* through = nullptr) {
    if (through != nullptr) relay = std::make_unique<test::LossyRelay>(a.local_port(), *through);
    b = std::make_unique<UdpTransport>(0, "127.0.0.1", relay ? relay->client_port() : a.local_port(), kKey);
    b->send_control({1});
    for (int i = 0; i < 200 && a.receive_control().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    a.send_control({1});
    for (int i = 0; i < 200 && b->receive_control().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::vector<uint8_t>> replies() {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 100 && out.empty(); ++i) {
      out = b->receive_control();
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
};

TEST(JpOnlineMessages, Layout) {
  const std::vector<uint8_t> m = message(kJpEndProposal, 0x01020304, 0, 3, 5, 77, 300);
  ASSERT_EQ(m.size(), 24u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "JPN1");
  EXPECT_EQ(m[4], 0x01);
  EXPECT_EQ(m[6], 0x05);
  EXPECT_EQ(m[8], 6);
  EXPECT_EQ(m[9], 0);
  EXPECT_EQ(m[10], 3);
  EXPECT_EQ(m[11], 5);
  EXPECT_EQ(m[12], 77);
  EXPECT_EQ(m[16], 0x04);
  EXPECT_EQ(m[20] | m[21] << 8, 300);
}

TEST(JpOnlineMessages, ReceiverTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint32_t end_frame;
    uint32_t current;
    uint32_t qual;
    const char* error;  // "" when nothing is thrown
    int reply_kind;     // 0 = no reply
    uint32_t want_end;
  };
  std::vector<uint8_t> other_session = message(kJpStart, 123, 1, 9, 9, 78);
  std::vector<uint8_t> bad_version = message(kJpStart, 123);
  bad_version[4] = 2;
  std::vector<uint8_t> room_leave(32, 0);
  std::memcpy(room_leave.data(), "QCR1", 4);
  room_leave[4] = 0x01;
  room_leave[6] = 0x05;
  room_leave[8] = 5;
  room_leave[9] = 1;
  std::vector<uint8_t> room_start = room_leave;
  room_start[8] = 3;
  room_start[20] = 77;
  room_start[24] = 2;
  room_start[25] = 4;
  const Case cases[] = {
      {"start with our CRC", message(kJpStart, 123), 0, 0, 0, "", kJpStartAck, 0},
      {"start with another CRC", message(kJpStart, 124), 0, 0, 0, "JP starting states differ; use the same game build", 0, 0},
      {"acknowledgement differs", message(kJpStartAck, 1), 0, 0, 0, "JP startup acknowledgement differs", 0, 0},
      {"another session is ignored even with other fighters", other_session, 0, 0, 0, "", 0, 0},
      {"our own side's echo is ignored", message(kJpStart, 124, 0), 0, 0, 0, "", 0, 0},
      {"other fighters", message(kJpStart, 123, 1, 4, 5), 0, 0, 0, "Opponent uses a different online battle configuration", 0, 0},
      {"other version", bad_version, 0, 0, 0, "Opponent uses a different online battle configuration", 0, 0},
      {"other qualification", message(kJpStart, 123, 1, 3, 5, 77, 9), 0, 0, 0,
       "Opponent uses a different online battle configuration", 0, 0},
      {"leave", message(kJpLeave, 0), 0, 0, 0, "Opponent left online match", 0, 0},
      {"room leave", room_leave, 0, 0, 0, "Opponent left online room", 0, 0},
      {"room start is answered", room_start, 0, 0, 0, "", -4, 0},
      {"proposal 601 ahead is ignored", message(kJpEndProposal, 1601), 0, 1000, 0, "", 0, 0},
      {"proposal only 10 ahead becomes +90", message(kJpEndProposal, 1010), 0, 1000, 0, "", kJpEndAccepted, 1090},
      {"proposal far enough ahead is taken", message(kJpEndProposal, 1200), 0, 1000, 0, "", kJpEndAccepted, 1200},
      {"earlier proposal keeps ours", message(kJpEndProposal, 1100), 1200, 1000, 0, "", kJpEndAccepted, 1200},
      {"proposals do not apply to qualification", message(kJpEndProposal, 1200, 1, 3, 5, 77, 300), 0, 1000, 300, "", 0, 0},
      {"later acceptance is adopted", message(kJpEndAccepted, 1300), 1200, 1000, 0, "", 0, 1300},
      {"end state before any end frame is ignored", message(kJpEndState, 555), 0, 1000, 0, "", 0, 0},
      {"end state at the end frame is agreed", message(kJpEndState, 555), 1000, 1000, 0, "", kJpEndAgreed, 1000},
  };
  for (const Case& c : cases) {
    Pair p;
    JpOnlineAgreement a;
    a.start_crc = 123;
    a.own_end_crc = 555;
    a.end_frame = c.end_frame;
    a.current_frame = c.current;
    JpOnlineConfig config{0, 3, 5, 77, c.qual};
    JpOnlineChannel channel(p.a, config, a);
    std::string error;
    try {
      channel.handle(c.payload);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(a.end_frame, c.want_end) << c.name;
    if (c.reply_kind != 0) {
      const auto replies = p.replies();
      ASSERT_EQ(replies.size(), 1u) << c.name;
      if (c.reply_kind < 0) {
        EXPECT_EQ(std::string(replies[0].begin(), replies[0].begin() + 4), "QCR1") << c.name;
        EXPECT_EQ(replies[0][8], -c.reply_kind) << c.name;
        EXPECT_EQ(replies[0][24], 2) << c.name;
      } else {
        EXPECT_EQ(replies[0][8], c.reply_kind) << c.name;
      }
    }
  }
  // The peer's end CRC is not stored before an end frame exists.
  Pair p;
  JpOnlineAgreement a;
  JpOnlineChannel channel(p.a, JpOnlineConfig{0, 3, 5, 77, 0}, a);
  channel.handle(message(kJpEndState, 42));
  EXPECT_FALSE(a.peer_end_seen);
  EXPECT_EQ(a.peer_end_crc, 0u);
}

// The proposal time lives in the agreement: a proposal that moves the end frame clears it, so the
// new end frame goes out at once instead of after the rest of the 80 ms.
TEST(JpOnlineMessages, ProposalsFollowTheAgreementsTime) {
  Pair p;
  JpOnlineAgreement a;
  a.end_frame = 1090;
  a.current_frame = 1000;
  JpOnlineChannel channel(p.a, JpOnlineConfig{0, 3, 5, 77, 0}, a);
  auto proposed = [&p](uint32_t* value) {
    for (const std::vector<uint8_t>& m : p.replies()) {
      if (m.size() == 24 && m[8] == kJpEndProposal) {
        *value = m[16] | m[17] << 8 | m[18] << 16 | uint32_t{m[19]} << 24;
        return true;
      }
    }
    return false;
  };
  uint32_t value = 0;
  channel.propose_end_frame(5000);
  ASSERT_TRUE(proposed(&value));
  EXPECT_EQ(value, 1090u);
  channel.propose_end_frame(5040);
  EXPECT_FALSE(proposed(&value)) << "80 ms have not passed";
  channel.handle(message(kJpEndAccepted, 1200));  // the peer settled on a later frame
  EXPECT_EQ(a.end_frame, 1200u);
  channel.propose_end_frame(5041);
  ASSERT_TRUE(proposed(&value)) << "clearing the agreement resets the proposal time";
  EXPECT_EQ(value, 1200u);
  channel.handle(message(kJpEndProposal, 1300));
  EXPECT_EQ(a.end_frame, 1300u);
  p.replies();  // the kind 7 answer
  channel.propose_end_frame(5042);
  ASSERT_TRUE(proposed(&value));
  EXPECT_EQ(value, 1300u);
  channel.propose_end_frame(5122);
  EXPECT_TRUE(proposed(&value)) << "80 ms after the last one";
}

// After convergence a side lingers until its peer has settled: 500 ms from the peer's first
// agreement with no end state since. Each step is one message of the peer (kind 0:
// none) at a time in ms, and whether the linger ends there.
TEST(JpOnlineMessages, LingerEndsOnceThePeerHasSettled) {
  struct Step {
    uint64_t at;
    uint8_t kind;
    bool done;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint8_t S = kJpEndState, A = kJpEndAgreed;
  const Case cases[] = {
      {"the peer settled already: agreements only",
       {{1000, 0, false}, {1080, A, false}, {1160, A, false}, {1579, A, false}, {1580, 0, true}}},
      // The link was gone for longer than 500 ms; the peer, still short of our agreement, answers
      // with its end state and agreement, the agreement overtaking the end state.
      {"a lone agreement after an outage",
       {{1000, 0, false}, {2600, A, false}, {2601, S, false}, {2680, A, false}, {2681, S, false},
        {2760, A, false}, {2840, A, false}, {3259, A, false}, {3260, 0, true}}},
      {"an end state starts the wait again",
       {{1000, 0, false}, {1080, A, false}, {1500, S, false}, {1560, A, false}, {2059, A, false}, {2060, 0, true}}},
      {"no word from the peer: the time-out", {{1000, 0, false}, {10999, 0, false}, {11000, 0, true}}},
      {"the peer leaves", {{1000, 0, false}, {1100, S, false}, {1150, kJpLeave, true}}},
  };
  for (const Case& c : cases) {
    Pair p;
    JpOnlineAgreement a;
    a.own_end_crc = 555;
    JpOnlineChannel channel(p.a, JpOnlineConfig{0, 3, 5, 77, 0}, a);
    const int fd = static_cast<int>(p.a.handoff(0, 77).socket);
    JpOnlineLinger linger;
    for (const Step& step : c.steps) {
      if (step.kind != 0) {
        ASSERT_TRUE(p.b->send_control(message(step.kind, 555)));
        pollfd in{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&in, 1, 5000), 1) << c.name << " at " << step.at;
      }
      EXPECT_EQ(channel.linger(linger, step.at), step.done) << c.name << " at " << step.at;
      // Its agreement alone answers the peer: an end state would make a peer that lingers too
      // answer in turn, and two lingering sides would trade end states until the time-out.
      for (const std::vector<uint8_t>& m : p.b->receive_control()) {
        EXPECT_NE(m[8], kJpEndState) << c.name << " at " << step.at;
      }
    }
  }
}

// A control channel in memory: what the channel sent, and what it is to receive next.
struct MemoryLink : JpControlLink {
  std::vector<std::vector<uint8_t>> sent, inbox;
  bool send_control(const std::vector<uint8_t>& payload) override {
    sent.push_back(payload);
    return true;
  }
  std::vector<std::vector<uint8_t>> receive_control() override { return std::exchange(inbox, {}); }
  // The kinds sent since the last call.
  std::vector<int> sent_kinds() {
    std::vector<int> kinds;
    for (const std::vector<uint8_t>& m : sent) kinds.push_back(m[8]);
    sent.clear();
    return kinds;
  }
};

// The end of a match as the receiver sees it, at the end frame (1000) with our end state 555: an
// agreement carries the peer's end state, a state that may still change is neither agreed to
// nor accepted as agreed, and a leave once both states agree does not stop the match.
TEST(JpOnlineMessages, EndOfMatchTable) {
  struct Case {
    const char* name;
    uint32_t current;
    bool pending;       // our end state may still change
    int64_t peer_crc;   // the peer's end state known before (-1: none)
    std::vector<std::vector<uint8_t>> payloads;
    const char* error;  // "" when nothing is thrown
    std::vector<int> replies;
    int64_t want_peer_crc;  // -1: none known
    bool want_agreed, want_left, want_converged;
  };
  const Case cases[] = {
      {"an agreement replaces an end state the peer sent before a rollback", 1000, false, 444,
       {message(kJpEndAgreed, 555)}, "", {}, 555, true, false, true},
      {"an agreement alone is the peer's end state", 1000, false, -1, {message(kJpEndAgreed, 555)}, "", {}, 555, true,
       false, true},
      {"an agreement before our end frame is only the peer's end state", 990, false, -1, {message(kJpEndAgreed, 555)},
       "", {}, 555, false, false, false},
      {"an agreement to another state", 1000, false, 555, {message(kJpEndAgreed, 556)}, "", {}, 556, false, false,
       false},
      {"a state that may change is not agreed to", 1000, true, -1, {message(kJpEndState, 555)}, "", {}, 555, false,
       false, false},
      {"nor taken as agreed", 1000, true, 555, {message(kJpEndAgreed, 555)}, "", {}, 555, false, false, false},
      {"a settled one is", 1000, false, -1, {message(kJpEndState, 555), message(kJpEndAgreed, 555)}, "",
       {kJpEndAgreed}, 555, true, false, true},
      {"a leave once both states agree", 1000, false, 555, {message(kJpLeave, 0)}, "", {}, 555, false, true, false},
      {"a leave after the agreement", 1000, false, 555, {message(kJpEndAgreed, 555), message(kJpLeave, 0)}, "", {},
       555, true, true, true},
      {"a leave before the peer's end state", 1000, false, -1, {message(kJpLeave, 0)}, "Opponent left online match",
       {}, -1, false, false, false},
      {"a leave while ours may change", 1000, true, 555, {message(kJpLeave, 0)}, "Opponent left online match", {}, 555,
       false, false, false},
      {"a leave with other end states", 1000, false, 556, {message(kJpLeave, 0)}, "Opponent left online match", {},
       556, false, false, false},
  };
  for (const Case& c : cases) {
    MemoryLink link;
    JpOnlineAgreement a;
    a.own_end_crc = 555;
    a.end_frame = 1000;
    a.current_frame = c.current;
    a.own_end_pending = c.pending;
    a.peer_end_seen = c.peer_crc >= 0;
    a.peer_end_crc = c.peer_crc >= 0 ? static_cast<uint32_t>(c.peer_crc) : 0;
    JpOnlineChannel channel(link, JpOnlineConfig{0, 3, 5, 77, 0}, a);
    std::string error;
    try {
      for (const std::vector<uint8_t>& m : c.payloads) channel.handle(m);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(link.sent_kinds(), c.replies) << c.name;
    EXPECT_EQ(a.peer_end_seen, c.want_peer_crc >= 0) << c.name;
    if (c.want_peer_crc >= 0) {
      EXPECT_EQ(a.peer_end_crc, static_cast<uint32_t>(c.want_peer_crc)) << c.name;
    }
    EXPECT_EQ(a.end_state_agreed, c.want_agreed) << c.name;
    EXPECT_EQ(a.peer_left, c.want_left) << c.name;
    EXPECT_EQ(a.converged(), c.want_converged) << c.name;
  }
}

// A match that stops tells the peer, even when the peer had agreed to our end state: without
// a convergence that agreement says nothing, and the peer would wait for the disconnect
// time-out.
TEST(JpOnlineMessages, LeaveIsSentAfterThePeersAgreement) {
  MemoryLink link;
  JpOnlineAgreement a;
  a.end_frame = a.current_frame = 1000;
  a.own_end_crc = 555;
  a.end_state_agreed = true;
  JpOnlineChannel channel(link, JpOnlineConfig{0, 3, 5, 77, 0}, a);
  channel.send_leave();
  EXPECT_EQ(link.sent_kinds(), (std::vector<int>{kJpLeave, kJpLeave, kJpLeave}));
}

// Lingering and closing after the verdict, step by step: each step is one message of the peer
// (kind 0: none) at a time in ms, what this side sends then, and whether the step ends it.
TEST(JpOnlineMessages, LingerAndCloseTellThePeer) {
  struct Step {
    uint64_t at;
    uint8_t kind;
    uint32_t value;
    std::vector<int> sends;
    bool done;
  };
  struct Case {
    const char* name;
    bool closing;  // close() instead of linger()
    std::vector<Step> steps;
    bool left, settled;  // how the linger ended
  };
  const uint8_t S = kJpEndState, A = kJpEndAgreed, L = kJpLeave;
  const Case cases[] = {
      // Every 80 ms the agreement, and the leave that tells the peer we are done.
      {"lingering tells the peer", false,
       {{1000, 0, 0, {A, L}, false}, {1079, 0, 0, {}, false}, {1080, 0, 0, {A, L}, false},
        {1100, S, 555, {A}, false}, {1120, S, 556, {}, false}},
       false, false},
      {"the peer's leave ends it", false, {{1000, 0, 0, {A, L}, false}, {1040, L, 0, {}, true}}, true, false},
      {"the peer's agreements end it", false,
       {{1000, 0, 0, {A, L}, false}, {1040, A, 555, {}, false}, {1080, A, 555, {A, L}, false},
        {1539, A, 555, {A, L}, false}, {1540, 0, 0, {}, true}},
       false, true},
      // Agreements that stopped with the link say nothing about whether the peer has ours.
      {"agreements that stopped do not end it", false,
       {{1000, 0, 0, {A, L}, false}, {1040, A, 555, {}, false}, {1100, A, 555, {A, L}, false},
        {1600, 0, 0, {A, L}, false}, {10999, 0, 0, {A, L}, false}, {11000, 0, 0, {}, true}},
       false, false},
      // Closing: the leave three times, then once more for every end state or agreement (the
      // peer has not heard it), never for a leave; done once those stop for 400 ms.
      {"closing", true,
       {{1000, 0, 0, {L, L, L}, false}, {1100, A, 555, {L}, false}, {1200, S, 555, {A, L}, false},
        {1250, S, 556, {L}, false}, {1300, L, 0, {}, false}, {1649, 0, 0, {}, false}, {1650, 0, 0, {}, true}},
       false, false},
      {"closing while the peer keeps asking", true,
       {{1000, 0, 0, {L, L, L}, false}, {5000, S, 555, {A, L}, false}, {9000, A, 555, {L}, false},
        {10999, A, 555, {L}, false}, {11000, A, 555, {L}, true}},
       false, false},
  };
  for (const Case& c : cases) {
    MemoryLink link;
    JpOnlineAgreement a;
    a.end_frame = a.current_frame = 1000;
    a.own_end_crc = 555;
    JpOnlineChannel channel(link, JpOnlineConfig{0, 3, 5, 77, 0}, a);
    JpOnlineLinger linger;
    JpOnlineClosing closing;
    for (const Step& step : c.steps) {
      if (step.kind != 0) link.inbox.push_back(message(step.kind, step.value));
      const bool done = c.closing ? channel.close(closing, step.at) : channel.linger(linger, step.at);
      EXPECT_EQ(done, step.done) << c.name << " at " << step.at;
      EXPECT_EQ(link.sent_kinds(), step.sends) << c.name << " at " << step.at;
    }
    EXPECT_EQ(linger.peer_left, c.left) << c.name;
    EXPECT_EQ(linger.settled, c.settled) << c.name;
  }
}

// A deterministic stand-in for the cartridge's fight, driven through the frame control.
struct ToyMachine {
  uint32_t state[4] = {1, 2, 3, 4};
  uint16_t p1 = 0, p2 = 0;
  uint64_t frames = 0;
  uint32_t fighters_seed = 0;
  bool start_seen = false;
  bool keys_seen = false;
  uint64_t quit_at = 0;  // frames count at which the window's close box is pressed (0 = never)
  uint64_t last_save_ns = 0;  // steady clock: the loop saves at its end frame until it converges
};
ToyMachine g_toy;

uint64_t steady_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

tessel::NativeFrameControl toy_frames() {
  tessel::NativeFrameControl f;
  f.run_frame = [](uint16_t keyinput) {
    ToyMachine& t = g_toy;
    t.state[0] = t.state[0] * 1664525u + 1013904223u + t.p1;
    t.state[1] ^= (t.p2 + 1u) * 2654435761u;
    t.state[2] += keyinput;
    t.state[3] = t.state[3] * 31u + t.fighters_seed;
    ++t.frames;
    if (t.frames == t.quit_at) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    return true;
  };
  f.save_state = [](std::vector<uint8_t>& out, std::string&) {
    g_toy.last_save_ns = steady_ns();
    out.assign(reinterpret_cast<const uint8_t*>(g_toy.state), reinterpret_cast<const uint8_t*>(g_toy.state) + 16);
    out.resize(200, 0);  // snapshots are larger than their payload
    return true;
  };
  f.load_state = [](std::span<const uint8_t> in, std::string& error) {
    if (in.size() < 16) {
      error = "short";
      return false;
    }
    std::memcpy(g_toy.state, in.data(), 16);
    return true;
  };
  f.drain_audio = [](std::vector<tessel::AudioBlock>& out) { out.clear(); };
  f.frame_pixels = []() -> const uint8_t* { return nullptr; };
  f.frame_count = [] { return g_toy.frames; };
  f.set_rtc_epoch = [](int64_t) {};
  return f;
}

struct Outcome {
  int code;
  JpCombatResult result;
  bool start_reached_the_game;  // either player's input held Start in some frame
  bool keys_reached_the_game;   // player 1's pressed keys did
  uint64_t converged_ns;         // steady clock (one for all processes): the last save
  uint64_t returned_ns;          // the match loop returned
};

void press_keys(uint16_t masks[2]) {
  static uint32_t n = 0;
  ++n;
  masks[0] = static_cast<uint16_t>((n / 5) * 37u & 0x3FF);
  masks[1] = 0;
}

Outcome run_side(const CombatSocketHandoff& h, uint8_t fighter1, uint32_t qualification,
                 const tessel::BorrowedWindow& window = {}) {
  JpCombatRequest req{};
  req.window = window;
  req.version = 5;
  req.fighter1 = fighter1;
  req.fighter2 = 5;
  req.handoff = h;
  std::strcpy(req.player1_name, "Ann");
  std::strcpy(req.player2_name, "Bo");
  req.read_inputs = press_keys;
  JpCombatResult result{};
  req.result = &result;
  req.qualification_frames = qualification;
  OnlineMatchHooks hooks;
  hooks.set_scripted_inputs = [](uint16_t a, uint16_t b) {
    g_toy.p1 = a;
    g_toy.p2 = b;
    g_toy.start_seen = g_toy.start_seen || ((a | b) & 0x008) != 0;
    g_toy.keys_seen = g_toy.keys_seen || (a | b) != 0;
  };
  hooks.read_halfword = [](uint32_t address) { return static_cast<uint16_t>(address == 0x03000D04 ? 70 : 30); };
  set_online_match_hooks(hooks);
  tessel::RunOptions options;
  install_online_versus(options, req);
  EXPECT_EQ(options.native_main, &online_versus_main);
  tessel::NativeFrameControl frames = toy_frames();
  g_toy.start_seen = g_toy.keys_seen = false;
  const int code = options.native_main(frames);
  return {code, result, g_toy.start_seen, g_toy.keys_seen, g_toy.last_save_ns, steady_ns()};
}

// Runs side 1 in a child process and side 0 here (in a window of its own when windowed, with
// its close box pressed quit_at frames into its run); returns both outcomes.
void match_between_processes(uint8_t fighter_of_side1, uint32_t qualification, Outcome out[2],
                             bool windowed = false, uint64_t quit_at = 0,
                             const test::LossyRelay::Settings* relay = nullptr) {
  Pair p(relay);
  const CombatSocketHandoff h0 = p.a.handoff(0, 4242);
  const CombatSocketHandoff h1 = p.b->handoff(1, 4242);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  if (p.relay) p.relay->pause();  // no other thread runs across the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (p.relay && child != 0) p.relay->resume();
  if (child == 0) {
    ::close(fds[0]);
    const Outcome o = run_side(h1, fighter_of_side1, qualification);
    (void)!::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (windowed) {
    tessel::test::use_headless_sdl();
    tessel::HostWindow game;
    ASSERT_TRUE(game.create(1, 240, 160, "game", nullptr, false, false, false, false));
    const tessel::BorrowedWindow lent = tessel::host_window_lend();
    g_toy.quit_at = g_toy.frames + quit_at;
    out[0] = run_side(h0, 3, qualification, lent);
    g_toy.quit_at = 0;
    tessel::host_window_reclaim();
    tessel::host_window_close_seen = false;
    game.destroy();
  } else {
    out[0] = run_side(h0, 3, qualification);
  }
  Outcome theirs{};
  EXPECT_EQ(::read(fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  out[1] = theirs;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(OnlineVersus, QualificationRunConvergesOnBothSides) {
  Outcome o[2];
  match_between_processes(3, 300, o);
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(o[side].code, 0) << side;
    EXPECT_STREQ(o[side].result.message, "Online match finished") << side;
    EXPECT_EQ(o[side].result.converged, 1) << side;
    EXPECT_EQ(o[side].result.frames, 300u) << side;
    EXPECT_EQ(o[side].result.player1_hp, 70) << side;
    // Both players press Start among their keys; no frame ever sees it, so no one can pause.
    EXPECT_TRUE(o[side].keys_reached_the_game) << side;
    EXPECT_FALSE(o[side].start_reached_the_game) << side;
  }
  EXPECT_EQ(o[0].result.start_crc, o[1].result.start_crc);
  EXPECT_EQ(o[0].result.local_end_crc, o[1].result.local_end_crc);
  EXPECT_EQ(o[0].result.peer_end_crc, o[1].result.local_end_crc);
}

// The link drops for a while just as both sides reach the end frame, after one side has the
// other's agreement but before its own arrives: the side that converges keeps answering until
// the other has converged too, so both end with the same verdict. Either side may be the lucky
// one.
TEST(OnlineVersus, OutageAtTheEndFrameEndsBothSidesConverged) {
  for (const bool lucky_is_side0 : {true, false}) {
    struct Outage {
      std::atomic<int> phase{0};
      std::atomic<uint64_t> until{0};
    };
    auto outage = std::make_shared<Outage>();
    test::LossyRelay::Settings settings;
    settings.max_delay_ms = 2;
    settings.drop = 0;
    // Side 0 is the relay's server; an agreement ("JPN1" kind 4 on the control channel).
    settings.cut = [outage, lucky_is_side0](bool to_server, const uint8_t* d, size_t n, uint64_t now) {
      const bool agreement = n >= 28 + 24 && d[5] == 1 && std::memcmp(d + 28, "JPN1", 4) == 0 && d[36] == kJpEndAgreed;
      const bool to_lucky = to_server == lucky_is_side0;
      if (outage->phase == 0) {
        if (!agreement) return false;
        if (!to_lucky) return true;  // the unlucky side's agreement is lost
        outage->until = now + 1500;
        outage->phase = 1;
        return false;  // the lucky side's arrives, then the link is gone
      }
      if (outage->phase == 1 && now < outage->until) return true;
      outage->phase = 2;
      return false;
    };
    Outcome o[2];
    match_between_processes(3, 60, o, false, 0, &settings);
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(o[side].code, 0) << side << " lucky side 0: " << lucky_is_side0;
      EXPECT_STREQ(o[side].result.message, "Online match finished") << side << " lucky side 0: " << lucky_is_side0;
      EXPECT_EQ(o[side].result.converged, 1) << side << " lucky side 0: " << lucky_is_side0;
    }
    EXPECT_EQ(outage->phase.load(), 2) << "the outage happened and ended";
    EXPECT_EQ(o[0].result.local_end_crc, o[1].result.local_end_crc);
  }
}

// A short qualification run over links of 30, 60 and 120 ms each way: both sides are back once
// the peer has settled, not at the linger's time-out, however slowly a loaded machine runs the
// exchange. The three links run at once, each match in a process pair of its own.
TEST(OnlineVersus, BothSidesReturnSoonAfterConvergingOnSlowLinks) {
  const uint32_t delays[] = {30, 60, 120};
  struct Report {
    Outcome o[2];
    bool complete;
  };
  pid_t children[3];
  int pipes[3];
  for (int i = 0; i < 3; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      ::close(fds[0]);
      test::LossyRelay::Settings link;
      link.min_delay_ms = link.max_delay_ms = delays[i];
      link.drop = 0;
      Report r{};
      match_between_processes(3, 30, r.o, false, 0, &link);
      r.complete = !::testing::Test::HasFailure();
      (void)!::write(fds[1], &r, sizeof r);
      ::_exit(0);
    }
    ::close(fds[1]);
    pipes[i] = fds[0];
  }
  for (int i = 0; i < 3; ++i) {
    Report r{};
    EXPECT_EQ(::read(pipes[i], &r, sizeof r), static_cast<ssize_t>(sizeof r)) << delays[i];
    ::close(pipes[i]);
    int status = 0;
    ::waitpid(children[i], &status, 0);
    EXPECT_TRUE(r.complete) << delays[i];
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(r.o[side].result.converged, 1) << delays[i] << " ms, side " << side;
      EXPECT_STREQ(r.o[side].result.message, "Online match finished") << delays[i] << " ms, side " << side;
      // The linger starts at this side's own convergence: ended by its time-out, it returns no
      // earlier than kJpLingerMs after it.
      EXPECT_LT(r.o[side].returned_ns - r.o[side].converged_ns, kJpLingerMs * 1000000u)
          << delays[i] << " ms, side " << side;
    }
  }
}

TEST(OnlineVersus, DifferentFightersStopBothSides) {
  Outcome o[2];
  match_between_processes(4, 300, o);
  for (int side = 0; side < 2; ++side) {
    EXPECT_STREQ(o[side].result.message, "Opponent uses a different online battle configuration") << side;
    EXPECT_EQ(o[side].code, 1) << "a qualification run that stops reports 1";
  }
}

// The player closes the window during the match: this side stops with "Left online match" and
// sends the leave, which stops the other side.
TEST(OnlineVersus, ClosingTheWindowLeavesTheMatchOnBothSides) {
  Outcome o[2];
  match_between_processes(3, 300, o, true, 700);  // 100 frames after the 600-frame warm-up
  EXPECT_STREQ(o[0].result.message, "Left online match");
  EXPECT_STREQ(o[1].result.message, "Opponent left online match");
  // The player's own close is no failure of the run (the combat call then answers 2 and the game
  // ends); the other side's qualification run stopped and reports 1.
  EXPECT_EQ(o[0].code, 0);
  EXPECT_EQ(o[1].code, 1);
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(o[side].result.converged, 0) << side;
    // The frames played before the stop (the close came about 100 frames in) are reported.
    EXPECT_GT(o[side].result.frames, 0u) << side;
    EXPECT_LT(o[side].result.frames, 300u) << side;
  }
}

TEST(OnlineVersus, InvalidContractAndTitle) {
  CombatSocketHandoff h{};
  h.session_value = 0;
  const Outcome o = run_side(h, 3, 0);
  EXPECT_EQ(o.code, 0);
  EXPECT_STREQ(o.result.message, "Invalid online battle contract");
  EXPECT_EQ(format_online_title("Ann", "Bo", 2, 3, 41.6f), "Ann vs Bo | Delay 2f | Rollback 3f | Ping 42ms");
}

}  // namespace
}  // namespace quor
