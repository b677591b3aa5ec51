#include "rollback/rollback_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstring>
#include <vector>

#include "base/byte_codec.h"

namespace rollback {
namespace {

constexpr uint32_t kMagic = 0x31425251;  // "QRB1"
constexpr uint8_t kKindSync = 1;
constexpr uint8_t kKindData = 2;
constexpr int kInputRing = 256;          // frames of inputs kept per player
constexpr int kChecksumRing = 256;
constexpr int kChecksumsPerMessage = 8;
constexpr unsigned kMaxDatagram = 1200;
constexpr uint64_t kSyncIntervalMs = 100;
constexpr uint64_t kKeepAliveMs = 32;
constexpr int kMaxPlayers = 8;

uint64_t steady_ms(void*) {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Actor {
  ActorType type = ActorType::Local;
  std::vector<uint8_t> addr;
  uint8_t delay = 0;
  // Remote peer state (Remote actors only).
  uint32_t nonce_seen = 0;
  bool synced = false;
  bool disconnected = false;
  uint64_t last_recv_ms = 0;
  uint64_t last_send_ms = 0;
  int32_t remote_frame = 0;
  float remote_advantage = 0;  // the peer's averaged advantage over us, in frames
  float advantage = 0;         // ours over the peer, averaged
  uint64_t remote_frame_ms = 0;
  uint32_t echo_ts = 0;       // last timestamp the peer sent us
  uint64_t echo_recv_ms = 0;  // when it arrived
  NetworkStats net;
  bool have_ping = false;
  // Frames of each local player's input this peer has acknowledged (next frame it needs).
  int32_t acked[kMaxPlayers] = {};
};

struct SaveSlot {
  int32_t frame = -1;
  uint32_t checksum = 0;
  unsigned length = 0;
  std::vector<uint8_t> state;
};

struct PlayerInputs {
  std::vector<uint8_t> ring;   // kInputRing * input_size
  std::vector<uint8_t> used;   // the input each simulated frame used (remote players)
  int32_t confirmed = 0;       // frames [0, confirmed) are known
};

}  // namespace

struct Session {
  SessionType type = SessionType::Game;
  Config cfg;
  bool started_config = false;
  NetAdapter adapter;
  ClockFn clock = steady_ms;
  void* clock_user = nullptr;
  uint32_t disconnect_timeout_ms = 5000;
  uint32_t nonce = 0;

  std::vector<Actor> actors;
  std::vector<PlayerInputs> inputs;
  std::vector<SaveSlot> slots;
  std::vector<SaveSlot> check_slots;  // sync test: resimulated saves
  SaveSlot entry_check;               // sync test: the state an update starts from
  bool running = false;               // SessionStarted reported
  int32_t current_frame = 0;
  int32_t first_incorrect = INT32_MAX;
  int32_t frames_since_wait = 0;
  bool local_input_pending = false;   // new local input not yet sent

  // Desync detection.
  int32_t next_check_frame = 1;
  int32_t local_crc_frame[kChecksumRing];
  uint32_t local_crc[kChecksumRing];
  int32_t remote_crc_frame[kChecksumRing];
  uint32_t remote_crc[kChecksumRing];
  int32_t settled_sent_upto = 0;
  bool desync_reported = false;
  // Sync test: saves of frames that await comparison with the reference save of the frame.
  std::vector<std::pair<int32_t, const SaveSlot*>> sync_compare;

  SessionStats stats;
  std::vector<GameEvent> game_events;
  std::vector<GameEvent*> game_event_ptrs;
  std::vector<uint8_t> event_inputs;
  std::vector<SessionEvent> session_events_store;
  std::vector<SessionEvent> session_events_out;
  std::vector<SessionEvent*> session_event_ptrs;
  std::vector<uint8_t> scratch;

  uint64_t now() { return clock(clock_user); }
  unsigned isz() const { return cfg.input_size; }
  int window() const { return std::max(1, cfg.input_prediction_window); }
  uint8_t* input_at(int p, int32_t f) {
    return &inputs[p].ring[static_cast<size_t>(f % kInputRing) * isz()];
  }
  uint8_t* used_at(int p, int32_t f) {
    return &inputs[p].used[static_cast<size_t>(f % kInputRing) * isz()];
  }
  bool is_local(int p) const { return actors[p].type == ActorType::Local; }
};

namespace {

void push_session_event(Session* s, SessionEventType t) {
  SessionEvent e{};
  e.type = t;
  s->session_events_store.push_back(e);
}

void ensure_players(Session* s) {
  if (s->inputs.size() == s->actors.size()) return;
  s->inputs.resize(s->actors.size());
  for (auto& pi : s->inputs) {
    pi.ring.assign(static_cast<size_t>(kInputRing) * s->isz(), 0);
    pi.used.assign(static_cast<size_t>(kInputRing) * s->isz(), 0);
  }
  for (size_t p = 0; p < s->actors.size(); ++p)
    if (s->is_local(static_cast<int>(p))) s->inputs[p].confirmed = s->actors[p].delay;  // zeros
}

// Input of player p for frame f as the simulation should use it now: the confirmed one, or the
// last confirmed one repeated.
const uint8_t* best_input(Session* s, int p, int32_t f) {
  static const uint8_t zeros[64] = {};
  const PlayerInputs& pi = s->inputs[p];
  if (f < pi.confirmed) return s->input_at(p, f);
  if (pi.confirmed == 0) return zeros;
  return s->input_at(p, pi.confirmed - 1);
}

int32_t min_remote_confirmed(Session* s) {
  int32_t m = INT32_MAX;
  for (size_t p = 0; p < s->actors.size(); ++p)
    if (s->actors[p].type == ActorType::Remote) m = std::min(m, s->inputs[p].confirmed);
  return m;
}

int32_t min_confirmed(Session* s) {
  int32_t m = INT32_MAX;
  for (const auto& pi : s->inputs) m = std::min(m, pi.confirmed);
  return m;
}

SaveSlot& slot_for(std::vector<SaveSlot>& slots, int32_t f) { return slots[static_cast<size_t>(f) % slots.size()]; }

void emit_save_into(Session* s, SaveSlot& slot, int32_t f) {
  slot.frame = f;
  slot.length = 0;
  slot.checksum = 0;
  // A vector the game swapped in may hold just its state; `state` offers state_size of room.
  if (slot.state.size() < s->cfg.state_size) slot.state.resize(s->cfg.state_size);
  GameEvent e{};
  e.type = GameEventType::Save;
  e.data.save.frame = f;
  e.data.save.checksum = &slot.checksum;
  e.data.save.state_len = &slot.length;
  e.data.save.state = slot.state.data();
  e.data.save.buffer = &slot.state;
  s->game_events.push_back(e);
}

void emit_save(Session* s, std::vector<SaveSlot>& slots, int32_t f) { emit_save_into(s, slot_for(slots, f), f); }

void emit_advance(Session* s, int32_t f, bool rolling_back) {
  const size_t n = s->actors.size() * s->isz();
  const size_t at = s->event_inputs.size();
  // Capacity is reserved at start so these pointers stay valid for the whole batch.
  for (size_t p = 0; p < s->actors.size(); ++p) {
    const uint8_t* in = best_input(s, static_cast<int>(p), f);
    s->event_inputs.insert(s->event_inputs.end(), in, in + s->isz());
    std::memcpy(s->used_at(static_cast<int>(p), f), in, s->isz());
  }
  GameEvent e{};
  e.type = GameEventType::Advance;
  e.data.adv.frame = f;
  e.data.adv.input_len = static_cast<unsigned>(n);
  e.data.adv.inputs = s->event_inputs.data() + at;
  e.data.adv.rolling_back = rolling_back;
  s->game_events.push_back(e);
  if (rolling_back) s->stats.rollback_frames++;
}

bool emit_load(Session* s, int32_t f) {
  SaveSlot& slot = slot_for(s->slots, f);
  if (slot.frame != f) return false;
  GameEvent e{};
  e.type = GameEventType::Load;
  e.data.load.frame = f;
  e.data.load.state_len = slot.length;
  e.data.load.state = slot.state.data();
  s->game_events.push_back(e);
  return true;
}

void send_datagram(Session* s, Actor& a, const std::vector<uint8_t>& bytes) {
  if (!s->adapter.send_data) return;
  NetAddress addr{a.addr.data(), static_cast<unsigned>(a.addr.size())};
  s->adapter.send_data(&addr, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  a.net.datagrams_sent++;
  a.net.bytes_sent += static_cast<uint32_t>(bytes.size());
}

void send_sync(Session* s, Actor& a) {
  s->scratch.clear();
  base::ByteWriter w(s->scratch);
  w.put_u32(kMagic);
  w.put_u8(kKindSync);
  w.put_u32(s->nonce);
  w.put_u32(a.nonce_seen);
  w.put_u16(static_cast<uint16_t>(s->isz()));
  w.put_u8(static_cast<uint8_t>(s->actors.size()));
  w.put_u8(static_cast<uint8_t>(s->window()));
  send_datagram(s, a, s->scratch);
  a.last_send_ms = s->now();
}

// Estimated frame advantage of this side over peer a: how many frames we run ahead of where the
// peer is now (its last reported frame moved on by the time since, at 60 frames per second).
int32_t local_advantage(Session* s, const Actor& a) {
  if (a.remote_frame_ms == 0) return 0;
  const uint64_t since = s->now() - a.remote_frame_ms;
  const double latency = a.have_ping ? a.net.avg_ping / 2.0 : 0.0;
  const int32_t remote_now = a.remote_frame + static_cast<int32_t>((static_cast<double>(since) + latency) / 16.74);
  return s->current_frame - remote_now;
}

void send_data(Session* s, Actor& a) {
  const uint64_t now = s->now();
  s->scratch.clear();
  base::ByteWriter w(s->scratch);
  w.put_u32(kMagic);
  w.put_u8(kKindData);
  w.put_u32(static_cast<uint32_t>(s->current_frame));
  w.put_u32(static_cast<uint32_t>(static_cast<int32_t>(a.advantage * 16.0f)));
  w.put_u32(static_cast<uint32_t>(now));
  w.put_u32(a.echo_ts);
  w.put_u16(static_cast<uint16_t>(a.echo_recv_ms ? std::min<uint64_t>(now - a.echo_recv_ms, 0xFFFF) : 0));
  // What we have of every remote player's input.
  uint8_t nacks = 0;
  for (size_t p = 0; p < s->actors.size(); ++p) nacks += s->actors[p].type == ActorType::Remote;
  w.put_u8(nacks);
  for (size_t p = 0; p < s->actors.size(); ++p)
    if (s->actors[p].type == ActorType::Remote) {
      w.put_u8(static_cast<uint8_t>(p));
      w.put_u32(static_cast<uint32_t>(s->inputs[p].confirmed));
    }
  // Every local input the peer has not acknowledged yet, so a lost datagram costs nothing.
  uint8_t nblocks = 0;
  for (size_t p = 0; p < s->actors.size(); ++p) nblocks += s->is_local(static_cast<int>(p));
  w.put_u8(nblocks);
  const unsigned max_count = std::max(1u, (kMaxDatagram - 64) / (s->isz() * std::max<uint8_t>(1, nblocks)));
  for (size_t p = 0; p < s->actors.size(); ++p) {
    if (!s->is_local(static_cast<int>(p))) continue;
    const PlayerInputs& pi = s->inputs[p];
    int32_t from = std::max(a.acked[p], pi.confirmed - (kInputRing - 1));
    from = std::max(from, 0);
    const int32_t count = std::min<int32_t>(pi.confirmed - from, static_cast<int32_t>(max_count));
    w.put_u8(static_cast<uint8_t>(p));
    w.put_u32(static_cast<uint32_t>(from));
    w.put_u16(static_cast<uint16_t>(std::max(count, 0)));
    for (int32_t f = from; f < from + count; ++f) w.put_bytes(s->input_at(static_cast<int>(p), f), s->isz());
  }
  // The latest settled state checksums, sent again in every datagram until newer ones replace them.
  std::vector<std::pair<int32_t, uint32_t>> checks;
  for (int32_t f = s->settled_sent_upto; f > 0 && checks.size() < kChecksumsPerMessage; --f) {
    const int i = f % kChecksumRing;
    if (s->local_crc_frame[i] == f) checks.emplace_back(f, s->local_crc[i]);
    if (s->settled_sent_upto - f > kChecksumRing / 2) break;
  }
  w.put_u8(static_cast<uint8_t>(s->cfg.desync_detection ? checks.size() : 0));
  if (s->cfg.desync_detection)
    for (auto& c : checks) {
      w.put_u32(static_cast<uint32_t>(c.first));
      w.put_u32(c.second);
    }
  send_datagram(s, a, s->scratch);
  a.last_send_ms = now;
}

void note_remote_checksum(Session* s, int handle, int32_t frame, uint32_t crc) {
  if (frame <= 0) return;
  const int i = frame % kChecksumRing;
  s->remote_crc_frame[i] = frame;
  s->remote_crc[i] = crc;
  if (s->local_crc_frame[i] == frame && s->local_crc[i] != crc && !s->desync_reported) {
    s->desync_reported = true;
    SessionEvent e{};
    e.type = SessionEventType::DesyncDetected;
    e.data.desynced.frame = frame;
    e.data.desynced.remote_handle = handle;
    e.data.desynced.local_checksum = s->local_crc[i];
    e.data.desynced.remote_checksum = crc;
    s->session_events_store.push_back(e);
  }
}

// Reads a hostile datagram: a short read clears r.ok and the whole message is dropped.
void handle_data(Session* s, int handle, base::ByteReader& r) {
  Actor& a = s->actors[handle];
  const uint64_t now = s->now();
  const int32_t frame = static_cast<int32_t>(r.read_u32());
  const int32_t advantage = static_cast<int32_t>(r.read_u32());
  const uint32_t ts = r.read_u32();
  const uint32_t echo = r.read_u32();
  const uint16_t hold = r.read_u16();
  if (!r.ok) return;
  // Acknowledgements of our players' inputs.
  const uint8_t nacks = r.read_u8();
  struct Ack { uint8_t player; int32_t next; };
  Ack acks[kMaxPlayers];
  if (nacks > kMaxPlayers) return;
  for (uint8_t i = 0; i < nacks; ++i) acks[i] = {r.read_u8(), static_cast<int32_t>(r.read_u32())};
  if (!r.ok) return;
  // Input blocks are parsed whole before any of them is applied.
  const uint8_t nblocks = r.read_u8();
  struct Block { uint8_t player; int32_t start; uint16_t count; const uint8_t* bytes; };
  Block blocks[kMaxPlayers];
  if (nblocks > kMaxPlayers) return;
  for (uint8_t i = 0; i < nblocks; ++i) {
    blocks[i].player = r.read_u8();
    blocks[i].start = static_cast<int32_t>(r.read_u32());
    blocks[i].count = r.read_u16();
    blocks[i].bytes = r.read_span(static_cast<size_t>(blocks[i].count) * s->isz()).data();
  }
  const uint8_t nchecks = r.read_u8();
  if (!r.ok || nchecks > kChecksumsPerMessage * 4) return;
  std::pair<int32_t, uint32_t> checks[kChecksumsPerMessage * 4];
  for (uint8_t i = 0; i < nchecks; ++i) checks[i] = {static_cast<int32_t>(r.read_u32()), r.read_u32()};
  if (!r.ok) return;

  a.synced = true;  // data means the peer has started
  a.last_recv_ms = now;
  a.net.datagrams_received++;
  if (frame >= a.remote_frame) {
    a.remote_frame = frame;
    a.remote_advantage = static_cast<float>(advantage) / 16.0f;
    a.remote_frame_ms = now;
  }
  a.echo_ts = ts;
  a.echo_recv_ms = now;
  if (echo != 0) {
    const int64_t rtt = static_cast<int64_t>(static_cast<uint32_t>(now) - echo) - hold;
    if (rtt >= 0 && rtt < 60000) {
      const float ms = static_cast<float>(rtt);
      if (!a.have_ping) {
        a.net.avg_ping = ms;
        a.have_ping = true;
      } else {
        a.net.jitter = a.net.jitter * 0.9f + std::abs(ms - a.net.avg_ping) * 0.1f;
        a.net.avg_ping = a.net.avg_ping * 0.9f + ms * 0.1f;
      }
      a.net.last_ping = ms;
    }
  }
  for (uint8_t i = 0; i < nacks; ++i) {
    const uint8_t p = acks[i].player;
    if (p < s->actors.size() && s->is_local(p) && acks[i].next > a.acked[p] && acks[i].next <= s->inputs[p].confirmed)
      a.acked[p] = acks[i].next;
  }
  for (uint8_t i = 0; i < nblocks; ++i) {
    const Block& b = blocks[i];
    // Only the inputs of the player this peer plays are taken from it.
    if (b.player != handle || b.start < 0) continue;
    PlayerInputs& pi = s->inputs[handle];
    const int64_t end = static_cast<int64_t>(b.start) + b.count;
    if (b.start > pi.confirmed) continue;  // a gap: wait for the resend from our ack
    // Never accept inputs so far ahead that they would overwrite frames still needed.
    const int64_t limit = static_cast<int64_t>(s->current_frame) + kInputRing - s->window() - 8;
    for (int64_t f = pi.confirmed; f < end && f < limit; ++f) {
      const uint8_t* in = b.bytes + (f - b.start) * s->isz();
      const int32_t fi = static_cast<int32_t>(f);
      std::memcpy(s->input_at(handle, fi), in, s->isz());
      if (fi < s->current_frame && std::memcmp(s->used_at(handle, fi), in, s->isz()) != 0)
        s->first_incorrect = std::min(s->first_incorrect, fi);
      pi.confirmed = fi + 1;
    }
  }
  if (s->cfg.desync_detection)
    for (uint8_t i = 0; i < nchecks; ++i) note_remote_checksum(s, handle, checks[i].first, checks[i].second);
}

void handle_datagram(Session* s, const NetData& d) {
  int handle = -1;
  for (size_t i = 0; i < s->actors.size(); ++i) {
    const Actor& a = s->actors[i];
    if (a.type == ActorType::Remote && a.addr.size() == d.addr.size &&
        (d.addr.size == 0 || std::memcmp(a.addr.data(), d.addr.data, d.addr.size) == 0)) {
      handle = static_cast<int>(i);
      break;
    }
  }
  if (handle < 0 || !d.data) return;
  base::ByteReader r(static_cast<const uint8_t*>(d.data), static_cast<size_t>(d.data_len));
  if (r.read_u32() != kMagic) return;
  const uint8_t kind = r.read_u8();
  if (!r.ok) return;
  Actor& a = s->actors[handle];
  if (kind == kKindSync) {
    const uint32_t nonce = r.read_u32();
    const uint32_t echo = r.read_u32();
    const uint16_t isz = r.read_u16();
    const uint8_t players = r.read_u8();
    const uint8_t window = r.read_u8();
    if (!r.ok || isz != s->isz() || players != s->actors.size() || window != s->window()) return;
    a.last_recv_ms = s->now();
    const bool first = a.nonce_seen != nonce;
    a.nonce_seen = nonce;
    if (echo == s->nonce) a.synced = true;
    if (first) send_sync(s, a);  // answer at once so the peer can finish its handshake
  } else if (kind == kKindData) {
    handle_data(s, handle, r);
  }
}

void receive_all(Session* s) {
  if (!s->adapter.receive_data) return;
  int n = 0;
  NetData** list = s->adapter.receive_data(&n);
  for (int i = 0; i < n && list; ++i) {
    if (list[i]) handle_datagram(s, *list[i]);
    if (s->adapter.free_data) s->adapter.free_data(list[i]);
  }
}

void maybe_start(Session* s) {
  if (s->running || !s->started_config) return;
  for (const Actor& a : s->actors)
    if (a.type == ActorType::Remote && !a.synced) return;
  s->running = true;
  const uint64_t now = s->now();
  for (Actor& a : s->actors) a.last_recv_ms = std::max(a.last_recv_ms, now);
  push_session_event(s, SessionEventType::SessionStarted);
}

void send_pending(Session* s) {
  const uint64_t now = s->now();
  for (Actor& a : s->actors) {
    if (a.type != ActorType::Remote || a.disconnected) continue;
    if (!s->running) {
      if (now - a.last_send_ms >= kSyncIntervalMs || a.last_send_ms == 0) send_sync(s, a);
    } else if (s->local_input_pending || now - a.last_send_ms >= kKeepAliveMs) {
      send_data(s, a);
    }
  }
  if (s->running) s->local_input_pending = false;
}

void check_disconnects(Session* s) {
  if (!s->running) return;
  const uint64_t now = s->now();
  for (size_t i = 0; i < s->actors.size(); ++i) {
    Actor& a = s->actors[i];
    if (a.type != ActorType::Remote || a.disconnected) continue;
    if (now - a.last_recv_ms >= s->disconnect_timeout_ms) {
      a.disconnected = true;
      SessionEvent e{};
      e.type = SessionEventType::PlayerDisconnected;
      e.data.disconnected.handle = static_cast<int>(i);
      s->session_events_store.push_back(e);
    }
  }
}

void network_step(Session* s) {
  receive_all(s);
  maybe_start(s);
  send_pending(s);
  check_disconnects(s);
}

// Checksums of saves made with confirmed inputs only and not undone by a pending rollback.
void settle_checksums(Session* s) {
  if (!s->cfg.desync_detection) return;
  const int32_t confirmed = min_confirmed(s);
  while (s->next_check_frame < s->current_frame && s->next_check_frame <= confirmed &&
         s->next_check_frame <= s->first_incorrect) {
    const int32_t f = s->next_check_frame++;
    const SaveSlot& slot = slot_for(s->slots, f);
    if (slot.frame != f || slot.length == 0) continue;
    const int i = f % kChecksumRing;
    s->local_crc_frame[i] = f;
    s->local_crc[i] = slot.checksum;
    s->settled_sent_upto = f;
    if (s->remote_crc_frame[i] == f) {
      for (size_t h = 0; h < s->actors.size(); ++h)
        if (s->actors[h].type == ActorType::Remote) {
          note_remote_checksum(s, static_cast<int>(h), f, s->remote_crc[i]);
          break;
        }
    }
  }
}

void sync_test_compare(Session* s) {
  for (const auto& [f, again] : s->sync_compare) {
    const SaveSlot& orig = slot_for(s->slots, f);
    if (orig.frame != f || again->frame != f || s->desync_reported) continue;
    // An empty save (or one longer than its buffer) compares nothing: the test cannot pass on it.
    const bool comparable = orig.length != 0 && again->length != 0 && orig.length <= orig.state.size() &&
                            again->length <= again->state.size();
    if (!comparable || orig.checksum != again->checksum || orig.length != again->length ||
        std::memcmp(orig.state.data(), again->state.data(), orig.length) != 0) {
      s->desync_reported = true;
      SessionEvent e{};
      e.type = SessionEventType::DesyncDetected;
      e.data.desynced.frame = f;
      e.data.desynced.remote_handle = -1;
      e.data.desynced.local_checksum = orig.checksum;
      e.data.desynced.remote_checksum = again->checksum;
      s->session_events_store.push_back(e);
    }
  }
  s->sync_compare.clear();
}

bool local_inputs_ready(Session* s, int32_t f) {
  for (size_t p = 0; p < s->actors.size(); ++p)
    if (s->is_local(static_cast<int>(p)) && s->inputs[p].confirmed <= f) return false;
  return true;
}

// Each update: the state the update starts from is checked against the frame's reference save,
// one plain frame is run and its result saved as the next frame's reference, then the session
// goes d frames back and forward again, checking every resimulated save. So every frame is
// reached by one plain step and by resimulations from d different starting points, and all
// of them must give the same state.
void update_sync_test(Session* s) {
  sync_test_compare(s);
  const int32_t f = s->current_frame;
  if (!local_inputs_ready(s, f)) {
    s->stats.stalled_updates++;
    return;
  }
  if (slot_for(s->slots, f).frame != f) {
    emit_save(s, s->slots, f);
  } else {
    emit_save_into(s, s->entry_check, f);
    s->sync_compare.push_back({f, &s->entry_check});
  }
  emit_advance(s, f, false);
  s->current_frame = f + 1;
  emit_save(s, s->slots, f + 1);
  const int32_t d = std::clamp(s->cfg.check_distance, 1, s->window());
  const int32_t back = s->current_frame - d;
  // A load event carries the length the slot had when it was emitted, so it may only read a
  // save the game filled in an earlier update (frame 0's is made in this one).
  if (back < 0 || (f == 0 && back == 0)) return;
  emit_load(s, back);
  s->stats.rollbacks++;
  s->stats.last_rollback = static_cast<uint32_t>(d);
  s->stats.longest_rollback = std::max<uint32_t>(s->stats.longest_rollback, d);
  for (int32_t g = back; g < s->current_frame; ++g) {
    if (g != back) {
      emit_save(s, s->check_slots, g);
      s->sync_compare.push_back({g, &slot_for(s->check_slots, g)});
    }
    emit_advance(s, g, true);
  }
}

void update_game(Session* s) {
  const bool was_running = s->running;
  network_step(s);
  // The game sees SessionStarted before the first frame, so the input it adds once it knows
  // the session runs pairs with the frame that follows; advancing at once would run a frame it
  // added no input for and leave it one input short for the rest of the session.
  if (!s->running || !was_running) return;
  settle_checksums(s);
  // Roll back to the first frame simulated with a wrong prediction.
  if (s->first_incorrect < s->current_frame) {
    const int32_t from = s->first_incorrect;
    if (emit_load(s, from)) {
      const uint32_t len = static_cast<uint32_t>(s->current_frame - from);
      s->stats.rollbacks++;
      s->stats.last_rollback = len;
      s->stats.longest_rollback = std::max(s->stats.longest_rollback, len);
      for (int32_t f = from; f < s->current_frame; ++f) {
        if (f != from) emit_save(s, s->slots, f);
        emit_advance(s, f, true);
      }
    }
  }
  s->first_incorrect = INT32_MAX;
  const int32_t f = s->current_frame;
  const int32_t remote = min_remote_confirmed(s);
  if (!local_inputs_ready(s, f) || (remote != INT32_MAX && f >= remote + s->window())) {
    s->stats.stalled_updates++;
    return;
  }
  // Time sync: the side that runs ahead on average holds back a frame now and then until both meet.
  s->frames_since_wait++;
  for (Actor& a : s->actors) {
    if (a.type != ActorType::Remote) continue;
    a.advantage = a.advantage * 0.95f + static_cast<float>(local_advantage(s, a)) * 0.05f;
    const float wait = (a.advantage - a.remote_advantage) / 2.0f;
    if (wait >= 1.0f && s->frames_since_wait >= 10) {
      s->frames_since_wait = 0;
      s->stats.time_sync_waits++;
      return;
    }
  }
  emit_save(s, s->slots, f);
  emit_advance(s, f, false);
  s->current_frame = f + 1;
}

}  // namespace

bool create(Session** session, SessionType type) {
  if (!session) return false;
  *session = new Session();
  (*session)->type = type;
  for (int i = 0; i < kChecksumRing; ++i) {
    (*session)->local_crc_frame[i] = -1;
    (*session)->remote_crc_frame[i] = -1;
  }
  return true;
}

void destroy(Session* session) { delete session; }

void start(Session* s, const Config* config) {
  if (!s || !config) return;
  s->cfg = *config;
  s->cfg.input_size = std::clamp(s->cfg.input_size, 1u, 64u);
  s->cfg.input_prediction_window = std::clamp(s->cfg.input_prediction_window, 1, 64);
  s->slots.assign(static_cast<size_t>(s->window()) + 2, SaveSlot{});
  for (auto& slot : s->slots) slot.state.assign(s->cfg.state_size, 0);
  if (s->type == SessionType::SyncTest) {
    s->check_slots.assign(s->slots.size(), SaveSlot{});
    for (auto& slot : s->check_slots) slot.state.assign(s->cfg.state_size, 0);
    s->entry_check.state.assign(s->cfg.state_size, 0);
  }
  s->started_config = true;
  uint32_t nonce = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)) ^ static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  s->nonce = nonce ? nonce : 1;
}

void net_adapter_set(Session* s, const NetAdapter* adapter) {
  if (s && adapter) s->adapter = *adapter;
}

void set_clock(Session* s, ClockFn clock, void* user) {
  if (!s) return;
  s->clock = clock ? clock : steady_ms;
  s->clock_user = user;
}

int add_actor(Session* s, ActorType type, const NetAddress* addr) {
  if (!s || type == ActorType::Spectator || s->actors.size() >= kMaxPlayers) return -1;
  if (s->running || !s->inputs.empty()) return -1;
  if (s->type == SessionType::SyncTest && type != ActorType::Local) return -1;
  Actor a;
  a.type = type;
  if (type == ActorType::Remote) {
    if (!addr || !addr->data || addr->size == 0) return -1;
    const uint8_t* b = static_cast<const uint8_t*>(addr->data);
    a.addr.assign(b, b + addr->size);
  }
  s->actors.push_back(std::move(a));
  return static_cast<int>(s->actors.size()) - 1;
}

void set_local_delay(Session* s, int handle, uint8_t delay) {
  if (!s || handle < 0 || static_cast<size_t>(handle) >= s->actors.size() || !s->inputs.empty()) return;
  if (s->actors[handle].type == ActorType::Local) s->actors[handle].delay = std::min<uint8_t>(delay, 30);
}

void set_disconnect_timeout(Session* s, uint32_t ms) {
  if (s) s->disconnect_timeout_ms = ms;
}

void add_local_input(Session* s, int handle, const void* input) {
  if (!s || !input || handle < 0 || static_cast<size_t>(handle) >= s->actors.size() || !s->is_local(handle))
    return;
  ensure_players(s);
  PlayerInputs& pi = s->inputs[handle];
  // One input per frame: a second call before the frame advances changes nothing.
  if (pi.confirmed > s->current_frame + s->actors[handle].delay) return;
  std::memcpy(s->input_at(handle, pi.confirmed), input, s->isz());
  pi.confirmed++;
  s->local_input_pending = true;
}

GameEvent** update_session(Session* s, int* count) {
  if (count) *count = 0;
  if (!s || !s->started_config) return nullptr;
  ensure_players(s);
  s->game_events.clear();
  s->event_inputs.clear();
  const size_t most = static_cast<size_t>(s->window()) * 2 + 8;
  s->game_events.reserve(most);
  s->event_inputs.reserve(most * s->actors.size() * s->isz());
  if (s->type == SessionType::SyncTest) {
    if (!s->running) {
      s->running = true;
      push_session_event(s, SessionEventType::SessionStarted);
    }
    update_sync_test(s);
  } else {
    update_game(s);
    if (s->local_input_pending) send_pending(s);
  }
  s->game_event_ptrs.clear();
  for (auto& e : s->game_events) s->game_event_ptrs.push_back(&e);
  if (count) *count = static_cast<int>(s->game_event_ptrs.size());
  return s->game_event_ptrs.data();
}

SessionEvent** session_events(Session* s, int* count) {
  if (count) *count = 0;
  if (!s) return nullptr;
  s->session_events_out.swap(s->session_events_store);
  s->session_events_store.clear();
  s->session_event_ptrs.clear();
  for (auto& e : s->session_events_out) s->session_event_ptrs.push_back(&e);
  if (count) *count = static_cast<int>(s->session_event_ptrs.size());
  return s->session_event_ptrs.data();
}

void network_poll(Session* s) {
  if (!s || !s->started_config || s->type == SessionType::SyncTest) return;
  ensure_players(s);
  network_step(s);
}

void session_stats(Session* s, SessionStats* out) {
  if (!s || !out) return;
  *out = s->stats;
  out->current_frame = s->current_frame;
  const int32_t c = s->inputs.empty() ? 0 : min_confirmed(s);
  out->confirmed_frame = std::min(c, s->current_frame) - 1;
}

void network_stats(Session* s, int handle, NetworkStats* out) {
  if (!s || !out) return;
  *out = NetworkStats{};
  if (handle < 0 || static_cast<size_t>(handle) >= s->actors.size()) return;
  *out = s->actors[handle].net;
}

}  // namespace rollback
