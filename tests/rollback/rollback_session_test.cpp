#include "rollback/rollback_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A small deterministic game: two movers driven by 2-byte inputs and a hash chain.
struct ToyState {
  int32_t x[2] = {0, 0};
  int32_t y[2] = {0, 0};
  uint32_t chain = 0x12345678;
  int32_t frame = 0;
};

void toy_advance(ToyState& s, const uint8_t* inputs) {
  for (int p = 0; p < 2; ++p) {
    const uint16_t in = static_cast<uint16_t>(inputs[2 * p] | (inputs[2 * p + 1] << 8));
    s.x[p] += (in & 1) ? 1 : (in & 2) ? -1 : 0;
    s.y[p] += (in & 4) ? 1 : (in & 8) ? -1 : 0;
    s.chain = (s.chain ^ in) * 16777619u + static_cast<uint32_t>(p);
  }
  s.frame++;
}

uint32_t toy_checksum(const ToyState& s) {
  uint32_t h = 2166136261u;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
  for (size_t i = 0; i < sizeof s; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

// Input a side presses at a frame: held for a while, then changed, so predictions sometimes fail.
uint16_t scripted_input(int side, int32_t frame) {
  uint32_t v = static_cast<uint32_t>(frame / (7 + side * 3)) * 2654435761u + static_cast<uint32_t>(side) * 97u;
  return static_cast<uint16_t>((v >> 16) & 0x3FF);
}

// Virtual time and a relay that delays, reorders and drops datagrams.
struct Net {
  uint64_t now_ms = 1000;
  std::mt19937 rng{12345};
  int min_delay = 0;
  int max_delay = 60;
  double drop = 0.10;
  bool cut[2] = {false, false};  // a side whose datagrams vanish
  struct Packet {
    uint64_t at;
    int to;
    int from;
    std::vector<uint8_t> bytes;
  };
  std::vector<Packet> in_flight;
  std::deque<rollback::NetData*> ready[2];
};

Net* g_net = nullptr;
int g_current = 0;  // which peer's session is inside a call

const char kAddr[2] = {'A', 'B'};

void relay_send(const rollback::NetAddress* addr, const char* data, int length) {
  const int to = static_cast<const char*>(addr->data)[0] == 'A' ? 0 : 1;
  if (g_net->cut[g_current]) return;
  std::uniform_real_distribution<double> u(0, 1);
  if (u(g_net->rng) < g_net->drop) return;
  std::uniform_int_distribution<int> d(g_net->min_delay, g_net->max_delay);
  Net::Packet p{g_net->now_ms + static_cast<uint64_t>(d(g_net->rng)), to, g_current,
                std::vector<uint8_t>(data, data + length)};
  g_net->in_flight.push_back(std::move(p));
}

std::vector<rollback::NetData*> g_recv_list;

rollback::NetData** relay_receive(int* length) {
  g_recv_list.clear();
  auto& q = g_net->ready[g_current];
  while (!q.empty()) {
    g_recv_list.push_back(q.front());
    q.pop_front();
  }
  *length = static_cast<int>(g_recv_list.size());
  return g_recv_list.data();
}

void relay_free(void* p) {
  auto* d = static_cast<rollback::NetData*>(p);
  delete[] static_cast<const uint8_t*>(d->data);
  delete d;
}

void deliver_due() {
  auto& v = g_net->in_flight;
  for (size_t i = 0; i < v.size();) {
    if (v[i].at <= g_net->now_ms) {
      auto* d = new rollback::NetData();
      auto* bytes = new uint8_t[v[i].bytes.size()];
      if (!v[i].bytes.empty()) std::memcpy(bytes, v[i].bytes.data(), v[i].bytes.size());
      d->addr = {&kAddr[v[i].from], 1};
      d->data = bytes;
      d->data_len = static_cast<unsigned>(v[i].bytes.size());
      g_net->ready[v[i].to].push_back(d);
      v[i] = std::move(v.back());
      v.pop_back();
    } else {
      ++i;
    }
  }
}

uint64_t net_clock(void*) { return g_net->now_ms; }

// A save, copied into the slot or swapped in as a vector of just the state's
// bytes; `spare` is the game's buffer, the slot's old one after a swap.
void save(rollback::GameEvent& e, const ToyState& state, bool swap, std::vector<uint8_t>& spare) {
  *e.data.save.state_len = sizeof state;
  *e.data.save.checksum = toy_checksum(state);
  if (!swap) {
    std::memcpy(e.data.save.state, &state, sizeof state);
    return;
  }
  spare.assign(reinterpret_cast<const uint8_t*>(&state), reinterpret_cast<const uint8_t*>(&state) + sizeof state);
  e.data.save.buffer->swap(spare);
}

struct Peer {
  int side = 0;
  rollback::Session* session = nullptr;
  ToyState state;
  bool started = false;
  bool input_added = false;
  int32_t frame = 0;
  int desyncs = 0;
  int disconnects = 0;
  int32_t desync_frame = -1;
  std::map<int32_t, uint32_t> checksum_after;  // frame -> checksum of the state after it
  int32_t corrupt_at = -1;                      // a frame whose advance goes wrong on this side
  int32_t end_frame = 0;  // as the match loop does: no input once frame + 2 reaches it
  bool swap_saves = false;  // saves swap a vector into the slot's buffer instead of copying
  std::vector<uint8_t> spare;

  void init(int s, const rollback::Config& cfg) {
    side = s;
    ASSERT_TRUE(rollback::create(&session));
    rollback::start(session, &cfg);
    rollback::NetAdapter a;
    a.send_data = relay_send;
    a.receive_data = relay_receive;
    a.free_data = relay_free;
    rollback::net_adapter_set(session, &a);
    rollback::set_clock(session, net_clock, nullptr);
    for (int j = 0; j < 2; ++j) {
      rollback::NetAddress other{&kAddr[1 - side], 1};
      const int h = j == side ? rollback::add_actor(session, rollback::ActorType::Local, nullptr)
                              : rollback::add_actor(session, rollback::ActorType::Remote, &other);
      ASSERT_EQ(h, j);
    }
    rollback::set_local_delay(session, side, 2);
    rollback::set_disconnect_timeout(session, 10000);
  }

  void handle_session_events() {
    int n = 0;
    rollback::SessionEvent** ev = rollback::session_events(session, &n);
    for (int i = 0; i < n; ++i) {
      if (ev[i]->type == rollback::SessionEventType::SessionStarted) started = true;
      if (ev[i]->type == rollback::SessionEventType::DesyncDetected) {
        desyncs++;
        desync_frame = ev[i]->data.desynced.frame;
      }
      if (ev[i]->type == rollback::SessionEventType::PlayerDisconnected) disconnects++;
    }
  }

  void iteration(int32_t until) {
    g_current = side;
    const bool wanted = end_frame != 0 ? frame + 2 < end_frame : frame < until;
    if (started && !input_added && wanted) {
      const uint16_t in = scripted_input(side, frame);
      rollback::add_local_input(session, side, &in);
      input_added = true;
    }
    int n = 0;
    rollback::GameEvent** ev = rollback::update_session(session, &n);
    for (int i = 0; i < n; ++i) {
      rollback::GameEvent& e = *ev[i];
      switch (e.type) {
        case rollback::GameEventType::Save:
          save(e, state, swap_saves, spare);
          break;
        case rollback::GameEventType::Load:
          ASSERT_EQ(e.data.load.state_len, sizeof state);
          std::memcpy(&state, e.data.load.state, sizeof state);
          break;
        case rollback::GameEventType::Advance:
          ASSERT_EQ(e.data.adv.input_len, 4u);
          toy_advance(state, e.data.adv.inputs);
          if (e.data.adv.frame == corrupt_at) state.chain ^= 1;
          checksum_after[e.data.adv.frame] = toy_checksum(state);
          if (!e.data.adv.rolling_back) input_added = false;
          frame = e.data.adv.frame + 1;
          break;
      }
    }
    handle_session_events();
  }

  void poll() {
    g_current = side;
    rollback::network_poll(session);
    handle_session_events();
  }
};

rollback::Config game_config() {
  rollback::Config cfg;
  cfg.num_players = 2;
  cfg.input_prediction_window = 8;
  cfg.input_size = 2;
  cfg.state_size = sizeof(ToyState) + 64;
  cfg.desync_detection = true;
  return cfg;
}

// Both peers run frames at 59.73 Hz in virtual time and poll every millisecond in between.
void run_match(Peer& a, Peer& b, int32_t frames, uint64_t max_ms, int offset_ms = 5, uint64_t period_b_us = 16743,
               bool poll_between = true) {
  uint64_t next[2] = {g_net->now_ms, g_net->now_ms + static_cast<uint64_t>(offset_ms)};
  Peer* peers[2] = {&a, &b};
  const uint64_t end = g_net->now_ms + max_ms;
  uint64_t frame_us[2] = {next[0] * 1000, next[1] * 1000};
  while (g_net->now_ms < end && (a.frame < frames || b.frame < frames)) {
    deliver_due();
    for (int i = 0; i < 2; ++i) {
      if (g_net->now_ms * 1000 >= frame_us[i]) {
        peers[i]->iteration(frames);
        frame_us[i] += i == 0 ? 16743 : period_b_us;
      } else if (poll_between) {
        peers[i]->poll();
      }
    }
    g_net->now_ms++;
  }
}

// Both sides reached `frames` and agree on the state after each frame but the last ten.
void expect_same_frames(const Peer& a, const Peer& b, int32_t frames) {
  EXPECT_GE(a.frame, frames);
  EXPECT_GE(b.frame, frames);
  for (int32_t f = 0; f < frames - 10; ++f) ASSERT_EQ(a.checksum_after.at(f), b.checksum_after.at(f)) << f;
}

class RollbackSession : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<Net>();
    g_net = net_.get();
  }
  void TearDown() override {
    for (auto& q : net_->ready)
      for (auto* d : q) relay_free(d);
    g_net = nullptr;
  }
  std::unique_ptr<Net> net_;
};

TEST_F(RollbackSession, LossyRelayReachesTenThousandFramesWithEqualStates) {
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  run_match(a, b, 10000, 400000);
  ASSERT_GE(a.frame, 10000);
  ASSERT_GE(b.frame, 10000);
  // Let the last inputs arrive and the last rollbacks settle.
  run_match(a, b, 10000, 2000);
  int differing = 0;
  int32_t first = -1;
  for (int32_t f = 0; f < 9990; ++f) {
    if (a.checksum_after.at(f) != b.checksum_after.at(f)) {
      if (first < 0) first = f;
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "first differing frame " << first;
  rollback::SessionStats sa, sb;
  rollback::session_stats(a.session, &sa);
  rollback::session_stats(b.session, &sb);
  EXPECT_GT(sa.rollbacks + sb.rollbacks, 0u);
  EXPECT_GT(sa.rollback_frames, 0u);
  EXPECT_LE(sa.longest_rollback, 8u);
  EXPECT_LE(sb.longest_rollback, 8u);
  EXPECT_EQ(a.desyncs + b.desyncs, 0);
  EXPECT_EQ(a.disconnects + b.disconnects, 0);
  rollback::NetworkStats na;
  rollback::network_stats(a.session, 1, &na);
  EXPECT_GT(na.avg_ping, 0.0f);
  EXPECT_LT(na.avg_ping, 130.0f);
  // Time sync keeps the two sides close: neither ran far ahead.
  EXPECT_LE(std::abs(a.frame - b.frame), 10);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

// A side that swaps its snapshots into the slots rolls back to exactly what it
// saved: both sides agree on every frame and no desync is reported.
TEST_F(RollbackSession, SavesSwappedIntoTheSlotsLoadBackAsSaved) {
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  a.swap_saves = true;
  run_match(a, b, 2000, 100000);
  run_match(a, b, 2000, 2000);
  expect_same_frames(a, b, 2000);
  rollback::SessionStats sa;
  rollback::session_stats(a.session, &sa);
  EXPECT_GT(sa.rollbacks, 0u);
  EXPECT_EQ(a.desyncs + b.desyncs, 0);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

TEST_F(RollbackSession, PerfectLinkNeedsNoRollbackAndStartsLate) {
  net_->drop = 0;
  net_->max_delay = 0;
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  // One side starts a second after the other: the handshake waits for it.
  g_current = 0;
  for (int i = 0; i < 1000; ++i) {
    a.iteration(100);
    net_->now_ms++;
    deliver_due();
  }
  EXPECT_FALSE(a.started);
  EXPECT_EQ(a.frame, 0);
  run_match(a, b, 600, 60000);
  EXPECT_TRUE(a.started);
  EXPECT_TRUE(b.started);
  expect_same_frames(a, b, 600);
  rollback::SessionStats sa;
  rollback::session_stats(a.session, &sa);
  EXPECT_EQ(sa.rollbacks, 0u);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

// A loop that adds one input per frame it sees advance, from the frame after SessionStarted,
// and stops adding two frames before its end frame, reaches that end frame on both sides,
// also when the session starts inside update_session (no polls between frames).
TEST_F(RollbackSession, LoopThatAddsInputAfterTheStartReachesItsEndFrame) {
  for (bool polls : {true, false}) {
    Net fresh;
    *net_ = fresh;
    Peer a, b;
    a.init(0, game_config());
    b.init(1, game_config());
    a.end_frame = b.end_frame = 300;
    run_match(a, b, 300, 20000, 5, 16743, polls);
    EXPECT_EQ(a.frame, 300) << "polls " << polls;
    EXPECT_EQ(b.frame, 300) << "polls " << polls;
    rollback::destroy(a.session);
    rollback::destroy(b.session);
  }
}

TEST_F(RollbackSession, SideWithAFasterClockHoldsBackInsteadOfRunningAhead) {
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  run_match(a, b, 3000, 200000, 5, 16000);  // b's loop runs 4.5% fast
  ASSERT_GE(a.frame, 3000);
  rollback::SessionStats sa, sb;
  rollback::session_stats(a.session, &sa);
  rollback::session_stats(b.session, &sb);
  EXPECT_GT(sb.time_sync_waits, 50u);
  EXPECT_LT(sb.stalled_updates, 50u);
  EXPECT_LE(std::abs(a.frame - b.frame), 10);
  EXPECT_EQ(a.desyncs + b.desyncs, 0);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

TEST_F(RollbackSession, DivergingSideIsReportedAsDesync) {
  net_->drop = 0.05;
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  b.corrupt_at = 500;
  run_match(a, b, 800, 60000);
  EXPECT_GT(a.desyncs + b.desyncs, 0);
  const int32_t seen = a.desyncs ? a.desync_frame : b.desync_frame;
  EXPECT_GT(seen, 500);
  EXPECT_LT(seen, 540);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

TEST_F(RollbackSession, SilentPeerIsReportedDisconnectedAfterTheTimeout) {
  net_->drop = 0;
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  run_match(a, b, 200, 20000);
  ASSERT_GE(a.frame, 200);
  const uint64_t cut_at = net_->now_ms;
  net_->cut[1] = true;
  uint64_t seen_at = 0;
  for (int i = 0; i < 12000 && !seen_at; ++i) {
    deliver_due();
    a.poll();
    if (a.disconnects) seen_at = net_->now_ms;
    net_->now_ms++;
  }
  ASSERT_NE(seen_at, 0u);
  EXPECT_GE(seen_at - cut_at, 9900u);
  EXPECT_LE(seen_at - cut_at, 10100u);
  EXPECT_EQ(a.disconnects, 1);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

TEST_F(RollbackSession, PeerWithAnotherConfigurationNeverStarts) {
  Peer a, b;
  rollback::Config other = game_config();
  other.input_prediction_window = 6;
  net_->drop = 0;
  a.init(0, game_config());
  b.init(1, other);
  run_match(a, b, 50, 5000);
  EXPECT_FALSE(a.started);
  EXPECT_FALSE(b.started);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

TEST_F(RollbackSession, MalformedDatagramsAreIgnored) {
  net_->drop = 0;
  Peer a, b;
  a.init(0, game_config());
  b.init(1, game_config());
  run_match(a, b, 100, 20000);
  ASSERT_GE(a.frame, 100);
  std::mt19937 rng(7);
  // Truncations and random bytes behind a valid magic, from the peer's own address.
  const uint8_t valid_head[5] = {'Q', 'R', 'B', '1', 2};
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes(valid_head, valid_head + 5);
    const int extra = static_cast<int>(rng() % 80);
    for (int k = 0; k < extra; ++k) bytes.push_back(static_cast<uint8_t>(rng()));
    bytes.resize(rng() % (bytes.size() + 1));
    net_->in_flight.push_back({net_->now_ms, 0, 1, bytes});
  }
  run_match(a, b, 400, 30000);
  EXPECT_GE(a.frame, 400);
  EXPECT_GE(b.frame, 400);
  rollback::destroy(a.session);
  rollback::destroy(b.session);
}

// Sync test: every frame rolls back and resimulates; a game that keeps state outside its
// snapshot is caught at the first frame where that shows.
struct SyncGame {
  ToyState state;
  uint32_t hidden = 0;  // not saved: makes resimulation differ once it is used
  bool use_hidden_from_frame = false;
  int32_t hidden_frame = 1 << 30;
  // 0: every save is left empty, as a game that saves nothing leaves it; above 0, every save
  // reports this length instead of the state's.
  int saved_length = -1;
};

void run_sync_test(SyncGame& g, int frames, int distance, int32_t* desync_frame, bool swap_saves = false) {
  rollback::Session* s = nullptr;
  ASSERT_TRUE(rollback::create(&s, rollback::SessionType::SyncTest));
  rollback::Config cfg;
  cfg.num_players = 2;
  cfg.input_size = 2;
  cfg.state_size = sizeof(ToyState);
  cfg.check_distance = distance;
  rollback::start(s, &cfg);
  ASSERT_EQ(rollback::add_actor(s, rollback::ActorType::Local, nullptr), 0);
  ASSERT_EQ(rollback::add_actor(s, rollback::ActorType::Local, nullptr), 1);
  *desync_frame = -1;
  std::vector<uint8_t> spare;
  for (int f = 0; f < frames && *desync_frame < 0; ++f) {
    const uint16_t i0 = scripted_input(0, f), i1 = scripted_input(1, f);
    rollback::add_local_input(s, 0, &i0);
    rollback::add_local_input(s, 1, &i1);
    int n = 0;
    rollback::GameEvent** ev = rollback::update_session(s, &n);
    for (int i = 0; i < n; ++i) {
      auto& e = *ev[i];
      if (e.type == rollback::GameEventType::Save) {
        if (g.saved_length != 0) save(e, g.state, swap_saves, spare);
        if (g.saved_length > 0) *e.data.save.state_len = static_cast<unsigned>(g.saved_length);
      } else if (e.type == rollback::GameEventType::Load) {
        std::memcpy(&g.state, e.data.load.state, std::min<size_t>(sizeof g.state, e.data.load.state_len));
      } else {
        toy_advance(g.state, e.data.adv.inputs);
        if (g.state.frame >= g.hidden_frame) g.state.chain += g.hidden++;
      }
    }
    int m = 0;
    rollback::SessionEvent** se = rollback::session_events(s, &m);
    for (int i = 0; i < m; ++i)
      if (se[i]->type == rollback::SessionEventType::DesyncDetected) *desync_frame = se[i]->data.desynced.frame;
  }
  rollback::SessionStats st;
  rollback::session_stats(s, &st);
  EXPECT_GT(st.rollbacks, 0u);
  rollback::destroy(s);
}

// Saves copied into the slots or swapped in as vectors of their own.
TEST(RollbackSyncTest, DeterministicGamePassesEveryDistance) {
  for (bool swap : {false, true})
    for (int d : {1, 2, 5, 8}) {
      SyncGame g;
      int32_t bad = 0;
      run_sync_test(g, 1200, d, &bad, swap);
      EXPECT_EQ(bad, -1) << "distance " << d << " swap " << swap;
    }
}

// A save that holds nothing (or more than its room) compares nothing: the test fails at once.
TEST(RollbackSyncTest, SavesThatCannotBeComparedFailTheTest) {
  for (int length : {0, static_cast<int>(sizeof(ToyState)) + 64}) {
    SyncGame g;
    g.saved_length = length;
    int32_t bad = 0;
    run_sync_test(g, 120, 2, &bad);
    EXPECT_GE(bad, 0) << "saved length " << length;
    EXPECT_LE(bad, 2) << "saved length " << length;
  }
}

TEST(RollbackSyncTest, StateOutsideTheSnapshotIsFoundAtItsFrame) {
  // Even one frame back: the resimulated frame is checked against the plain one.
  for (bool swap : {false, true})
    for (int d : {1, 3, 8}) {
      SyncGame g;
      g.hidden_frame = 300;
      int32_t bad = 0;
      run_sync_test(g, 1200, d, &bad, swap);
      EXPECT_GE(bad, 300) << "distance " << d << " swap " << swap;
      EXPECT_LE(bad, 302) << "distance " << d << " swap " << swap;
    }
}

}  // namespace
