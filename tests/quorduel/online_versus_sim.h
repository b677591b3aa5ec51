// Both sides of an online match in one process, on one simulated clock over a simulated link:
// each side's match loop runs on a thread of its own, but only one runs at a time, until it
// sleeps; the clock then moves on to the earliest wake-up. So a match runs the same on a loaded
// machine as on an idle one, and every time it shows is simulated time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorduel/jp_online_messages.h"
#include "quorduel/online_versus.h"
#include "rollback/rollback_session.h"
#include "session/native_frame_control.h"

namespace quor::test {

constexpr uint64_t kSimMs = 1000000;  // ns

// The lower side runs first when both wake at the same time.
class SimClock {
 public:
  explicit SimClock(uint64_t start_ns) : now_(start_ns) {}
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;

  // Read by the side that runs (the others wait), so it needs no lock.
  uint64_t now() const { return now_; }
  // A side's thread starts with this: it waits until both have come and it is its turn.
  void enter(int side) {
    std::unique_lock<std::mutex> lock(mu_);
    wake_[side] = now_;
    state_[side] = kWaiting;
    if (++entered_ == 2) pass_on();
    cv_.wait(lock, [&] { return running_ == side; });
  }
  void sleep(int side, uint64_t ns) {
    std::unique_lock<std::mutex> lock(mu_);
    wake_[side] = now_ + ns;
    state_[side] = kWaiting;
    pass_on();
    cv_.wait(lock, [&] { return running_ == side; });
  }
  // And ends with this.
  void leave(int side) {
    std::lock_guard<std::mutex> lock(mu_);
    state_[side] = kDone;
    pass_on();
  }

 private:
  enum State { kAbsent, kWaiting, kRunning, kDone };
  void pass_on() {
    int next = -1;
    for (int s = 0; s < 2; ++s) {
      if (state_[s] == kWaiting && (next < 0 || wake_[s] < wake_[next])) next = s;
    }
    running_ = next;
    if (next < 0) return;
    now_ = std::max(now_, wake_[next]);
    state_[next] = kRunning;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_;
  uint64_t wake_[2] = {0, 0};
  State state_[2] = {kAbsent, kAbsent};
  int entered_ = 0;
  int running_ = -1;
};

// A link with a fixed delay each way; `cut` is asked at every send and drops the datagram when
// it answers true. Control messages are logged as they are sent and as they are taken.
class SimNet {
 public:
  struct Logged {
    uint64_t at_ns;
    int from;
    uint8_t kind;  // the "JPN1" kind, 0 for anything else
    uint32_t value;
    bool cut;
  };
  using Cut = std::function<bool(int from, uint8_t channel, uint8_t kind)>;

  SimNet(SimClock& clock, uint64_t delay_ns) : clock_(clock), delay_ns_(delay_ns) {}

  void set_cut(Cut cut) { cut_ = std::move(cut); }
  void send(int from, uint8_t channel, const uint8_t* data, size_t size) {
    const uint8_t kind = channel == 1 ? kind_of(data, size) : 0;
    const bool cut = cut_ && cut_(from, channel, kind);
    if (channel == 1) sent_.push_back({clock_.now(), from, kind, value_of(data, size), cut});
    if (cut) return;
    queue_[1 - from][channel].push_back({clock_.now() + delay_ns_, std::vector<uint8_t>(data, data + size)});
  }
  std::vector<std::vector<uint8_t>> take(int to, uint8_t channel) {
    std::vector<std::vector<uint8_t>> out;
    std::deque<Datagram>& q = queue_[to][channel];
    while (!q.empty() && q.front().due_ns <= clock_.now()) {
      const std::vector<uint8_t>& b = q.front().bytes;
      if (channel == 1) {
        taken_.push_back({clock_.now(), 1 - to, kind_of(b.data(), b.size()), value_of(b.data(), b.size()), false});
      }
      out.push_back(std::move(q.front().bytes));
      q.pop_front();
    }
    return out;
  }
  const std::vector<Logged>& sent() const { return sent_; }
  const std::vector<Logged>& taken() const { return taken_; }
  SimClock& clock() { return clock_; }

 private:
  struct Datagram {
    uint64_t due_ns;
    std::vector<uint8_t> bytes;
  };
  static uint8_t kind_of(const uint8_t* d, size_t n) {
    return n == 24 && std::memcmp(d, "JPN1", 4) == 0 ? d[8] : 0;
  }
  static uint32_t value_of(const uint8_t* d, size_t n) {
    if (kind_of(d, n) == 0) return 0;
    return uint32_t{d[16]} | uint32_t{d[17]} << 8 | uint32_t{d[18]} << 16 | uint32_t{d[19]} << 24;
  }

  SimClock& clock_;
  uint64_t delay_ns_;
  Cut cut_;
  std::deque<Datagram> queue_[2][2];  // [to][channel]
  std::vector<Logged> sent_, taken_;
};

// One side's end of the link, as the match loop uses it.
class SimLink : public OnlineMatchLink {
 public:
  SimLink(SimNet& net, int side) : net_(net), side_(side) {
    adapter_.send_data = send_data;
    adapter_.receive_data = receive_data;
    adapter_.free_data = std::free;
  }
  bool send_control(const std::vector<uint8_t>& payload) override {
    net_.send(side_, 1, payload.data(), payload.size());
    return true;
  }
  std::vector<std::vector<uint8_t>> receive_control() override { return net_.take(side_, 1); }
  void make_current() override { current() = this; }
  const rollback::NetAdapter* adapter() override {
    current() = this;
    return &adapter_;
  }
  rollback::NetAddress remote_address() override { return {kPeer, sizeof kPeer}; }

 private:
  static constexpr uint8_t kPeer[4] = {'p', 'e', 'e', 'r'};
  static SimLink*& current() {
    thread_local SimLink* link = nullptr;
    return link;
  }
  static void send_data(const rollback::NetAddress*, const char* data, int length) {
    SimLink* l = current();
    if (l == nullptr || length < 0) return;
    l->net_.send(l->side_, 0, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  }
  // One block from the C allocator per record (record, address, payload), freed by free.
  static rollback::NetData** receive_data(int* count) {
    *count = 0;
    SimLink* l = current();
    if (l == nullptr) return nullptr;
    l->records_.clear();
    for (const std::vector<uint8_t>& p : l->net_.take(l->side_, 0)) {
      auto* block = static_cast<uint8_t*>(std::malloc(sizeof(rollback::NetData) + sizeof kPeer + p.size() + 1));
      if (block == nullptr) continue;
      auto* record = new (block) rollback::NetData();
      uint8_t* addr = block + sizeof(rollback::NetData);
      uint8_t* body = addr + sizeof kPeer;
      std::memcpy(addr, kPeer, sizeof kPeer);
      if (!p.empty()) std::memcpy(body, p.data(), p.size());
      record->addr = {addr, sizeof kPeer};
      record->data_len = static_cast<unsigned>(p.size());
      record->data = body;
      l->records_.push_back(record);
    }
    *count = static_cast<int>(l->records_.size());
    return l->records_.data();
  }

  SimNet& net_;
  int side_;
  rollback::NetAdapter adapter_;
  std::vector<rollback::NetData*> records_;
};

// A deterministic stand-in for the cartridge's fight, which ends `fight_frames` frames into the
// match (counted in its state, so a rollback counts them again).
class SimFight {
 public:
  explicit SimFight(uint32_t fight_frames) : fight_frames_(fight_frames) {}
  uint16_t p1 = 0, p2 = 0;

  bool over() const { return state_[0] >= 600 + fight_frames_; }
  std::vector<uint8_t> snapshot() const {
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(state_), reinterpret_cast<const uint8_t*>(state_) + 16);
    out.resize(200, 0);  // snapshots are larger than their payload
    return out;
  }
  uint32_t crc() const { return tessel::native_snapshot_crc32(snapshot()); }
  tessel::NativeFrameControl frames() {
    tessel::NativeFrameControl f;
    f.run_frame = [this](uint16_t keyinput) {
      ++state_[0];
      state_[1] = state_[1] * 1664525u + 1013904223u + p1;
      state_[2] ^= (p2 + 1u) * 2654435761u;
      state_[3] += keyinput;
      return true;
    };
    f.save_state = [this](std::vector<uint8_t>& out, std::string&) {
      out = snapshot();
      return true;
    };
    f.load_state = [this](std::span<const uint8_t> in, std::string& error) {
      if (in.size() < 16) {
        error = "short";
        return false;
      }
      std::memcpy(state_, in.data(), 16);
      return true;
    };
    f.drain_audio = [](std::vector<tessel::AudioBlock>& out) { out.clear(); };
    f.frame_pixels = []() -> const uint8_t* { return nullptr; };
    f.frame_count = [this] { return uint64_t{state_[0]}; };
    f.set_rtc_epoch = [](int64_t) {};
    return f;
  }

 private:
  uint32_t fight_frames_;
  uint32_t state_[4] = {0, 2, 3, 4};
};

// How one side's match went.
struct SimSide {
  int code = -1;
  JpCombatResult result{};
  uint64_t back_ns = 0;  // when its match returned
  uint32_t state_crc = 0;  // of its machine's state then
  std::vector<std::pair<uint64_t, std::string>> statuses;  // every status shown, when
  bool showed(const std::string& text) const {
    return std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) { return s.second == text; });
  }
};

// Each player changes keys every few frames (player 1's of its own machine), so predictions of
// the other side's input fail and the sessions roll back.
inline void sim_keys(uint16_t masks[2]) {
  thread_local uint32_t n = 0;
  ++n;
  masks[0] = static_cast<uint16_t>(((n / 5) * 37u + n / 7) & 0x3FF);
  masks[1] = 0;
}

// Plays an ordinary match between side 0 (host) and side 1 (joiner) over `net`; the fight ends
// fight_frames into it. A side whose match runs past limit_ns of simulated time stops.
inline void sim_match(SimNet& net, uint32_t fight_frames, SimSide out[2], uint64_t limit_ns) {
  SimClock& clock = net.clock();
  auto run = [&](int side) {
    SimSide& me = out[side];
    clock.enter(side);
    SimFight fight(fight_frames);
    JpCombatRequest req{};
    req.version = 5;
    req.fighter1 = 3;
    req.fighter2 = 5;
    req.handoff.session_value = 4242;
    req.handoff.own_side = static_cast<uint32_t>(side);
    std::strcpy(req.player1_name, "Ann");
    std::strcpy(req.player2_name, "Bo");
    req.read_inputs = sim_keys;
    req.result = &me.result;
    OnlineMatchHooks hooks;
    hooks.set_scripted_inputs = [&fight](uint16_t a, uint16_t b) {
      fight.p1 = a;
      fight.p2 = b;
    };
    hooks.combat_ended = [&fight] { return fight.over(); };
    hooks.read_halfword = [](uint32_t) { return uint16_t{50}; };
    hooks.now_ns = [&clock] { return clock.now(); };
    hooks.sleep_ns = [&clock, side, limit_ns](uint64_t ns) {
      if (clock.now() >= limit_ns) throw std::runtime_error("simulated time ran out");
      clock.sleep(side, ns);
    };
    hooks.open_link = [&net, side](const CombatSocketHandoff&) { return std::make_unique<SimLink>(net, side); };
    hooks.status_shown = [&me, &clock](const std::string& s) { me.statuses.emplace_back(clock.now(), s); };
    tessel::NativeFrameControl frames = fight.frames();
    me.code = run_online_versus(req, hooks, frames);
    me.back_ns = clock.now();
    me.state_crc = fight.crc();
    clock.leave(side);
  };
  std::thread host(run, 0), joiner(run, 1);
  host.join();
  joiner.join();
}

}  // namespace quor::test
