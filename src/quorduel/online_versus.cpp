#include "quorduel/online_versus.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/byte_codec.h"
#include "base/state_entry.h"
#include "host/host_overlay.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "machine/rom_identification.h"
#include "platform/paths.h"
#include "product/player_name.h"
#include "product/udp_transport.h"
#include "quorduel/jp_online_messages.h"
#include "rollback/rollback_session.h"
#include "session/run_options.h"

namespace quor {
namespace {

constexpr uint64_t kFrameNs = 16743000;
constexpr uint32_t kWarmupFrames = 600;
constexpr uint32_t kLocalDelay = 2;
constexpr uint64_t kLateMs = 1000;  // at the end, a wait this long means the opponent is late

struct Match {
  JpCombatRequest request{};
  JpCombatResult result{};
  OnlineMatchHooks hooks;
  std::string status;
  bool player_left = false;  // the match stopped at the player's own close request

  uint64_t now_ns() const {
    if (hooks.now_ns) return hooks.now_ns();
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
  }
  uint64_t now_ms() const { return now_ns() / 1000000; }
  void sleep_ms(uint64_t ms) const {
    if (hooks.sleep_ns) {
      hooks.sleep_ns(ms * 1000000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  void show(const char* text) {
    if (status == text) return;
    status = text;
    if (hooks.status_shown) hooks.status_shown(status);
  }
};

// The module's match, the one the overlay shows.
Match& match() {
  static Match m;
  TESSEL_PROCESS_LIFETIME(m, "the online match: its caller and online_versus_main set every field for each match");
  return m;
}

void set_combat_result_message(Match& m, const std::string& text) {
  const size_t n = std::min(text.size(), sizeof m.result.message - 1);
  std::memcpy(m.result.message, text.data(), n);
  m.result.message[n] = '\0';
  if (m.request.result != nullptr) *m.request.result = m.result;
}

// The adopted transport as the match's link.
class TransportLink : public OnlineMatchLink {
 public:
  explicit TransportLink(const CombatSocketHandoff& handoff) : transport_(UdpTransport::adopt(handoff)) {}
  bool send_control(const std::vector<uint8_t>& payload) override { return transport_->send_control(payload); }
  std::vector<std::vector<uint8_t>> receive_control() override { return transport_->receive_control(); }
  void make_current() override { transport_->make_current(); }
  const rollback::NetAdapter* adapter() override { return transport_->adapter(); }
  rollback::NetAddress remote_address() override { return transport_->remote_address(); }

 private:
  std::unique_ptr<UdpTransport> transport_;
};

uint32_t crc_of(const std::vector<uint8_t>& bytes) { return tessel::native_snapshot_crc32(bytes); }

void draw_online_status(tessel::HostOverlay& o) {
  const std::string& text = match().status;
  if (text.empty()) return;
  o.fill_rect(0, 0, 240, 17, 0, 0xE6190C05, false);
  if (o.supports_text()) o.draw_text(120, 3, 10, 0xFFFFFFFF, text.c_str(), 1, false);
}

// The lent window, when the request carries one.
class MatchWindow {
 public:
  explicit MatchWindow(Match& m) : match_(m) {
    const JpCombatRequest& r = m.request;
    if (r.window.window == nullptr) return;
    tessel::host_window_set_borrowed(r.window);
    if (!window_.create(4, 240, 160, "Velkan QUOR Orvane / Tarnhold - Online VS", nullptr, false, false, false,
                        false)) {
      tessel::host_window_clear_borrowed();
      throw std::runtime_error("Cannot borrow the game window");
    }
    const tessel::RunOptions defaults;
    window_.load_input_config(tessel::platform::executable_folder().c_str(), defaults.assist_tools_default,
                              defaults.fast_forward_default);
    window_.set_online_mode(true);
    window_.set_overlay_hook(draw_online_status);
  }
  ~MatchWindow() {
    if (window_.is_open()) {
      window_.set_overlay_hook(nullptr);
      window_.destroy();
      tessel::host_window_clear_borrowed();
    }
  }
  MatchWindow(const MatchWindow&) = delete;
  MatchWindow& operator=(const MatchWindow&) = delete;

  bool open() const { return window_.is_open(); }
  void title(const std::string& text) {
    if (open()) window_.show_title(text.c_str());
  }
  void service_keys() {
    if (!service_keys_or_quit()) {
      match_.player_left = true;
      throw std::runtime_error("Left online match");
    }
  }
  // False when the player asked to quit.
  bool service_keys_or_quit() {
    if (!open()) return true;
    tessel::HostEvents ev;
    window_.pump_events(ev);
    if (ev.quit) return false;
    if (ev.toggle_fullscreen) window_.set_fullscreen_mode(window_.fullscreen_mode() == 0 ? 1 : 0);
    if (ev.scale_up) window_.step_scale(1);
    if (ev.scale_down) window_.step_scale(-1);
    if (ev.volume_up) window_.set_volume(window_.volume() + 5);
    if (ev.volume_down) window_.set_volume(window_.volume() - 5);
    if (ev.toggle_fps_title) window_.set_fps_in_title(!window_.fps_in_title());
    return true;
  }
  void present(const uint8_t* rgb) {
    if (open() && rgb != nullptr) window_.present_logical(rgb);
  }
  void play(const std::vector<tessel::AudioBlock>& blocks) {
    if (!open()) return;
    for (const tessel::AudioBlock& b : blocks) window_.queue_audio(b.samples.data(), b.samples.size(), b.sample_rate);
  }

 private:
  Match& match_;
  tessel::HostWindow window_;
};

struct SessionGuard {
  rollback::Session* session = nullptr;
  ~SessionGuard() {
    if (session != nullptr) rollback::destroy(session);
  }
};

// After the verdict "Online match finished". A side that converged lingers: the peer may still
// lack our agreement (lost, or cut off at the end frame), so this side keeps answering, and
// keeps the session's traffic alive, until the peer is done too. A side that knows the peer is
// done makes sure that the peer heard its leave, which the peer may wait for, before it goes. A
// close request, or the peer silent for the session's disconnect time-out, ends it at once; the
// result stays.
void wind_up(Match& m, JpOnlineChannel& channel, OnlineMatchLink& link, rollback::Session* session,
             MatchWindow& window, tessel::NativeFrameControl& frames, bool peer_done, uint64_t end_since) {
  uint64_t last_present = 0;
  JpOnlineLinger lingering;
  JpOnlineClosing closing;
  for (;;) {
    const uint64_t t = m.now_ms();
    link.make_current();
    rollback::network_poll(session);
    int n = 0;
    rollback::SessionEvent** ev = rollback::session_events(session, &n);
    bool silent = false;
    for (int i = 0; i < n; ++i) silent = silent || ev[i]->type == rollback::SessionEventType::PlayerDisconnected;
    if (silent) break;
    if (!peer_done) {
      if (channel.linger(lingering, t)) {
        if (!lingering.peer_left && !lingering.settled) break;  // timed out
        peer_done = true;
        end_since = t;
      }
    } else if (channel.close(closing, t)) {
      return;
    }
    m.show(t - end_since >= kLateMs ? "Waiting for opponent..." : "");
    if (t - last_present >= 16) {
      if (!window.service_keys_or_quit()) break;
      window.present(frames.frame_pixels());
      last_present = t;
    }
    m.sleep_ms(2);
  }
  channel.send_leave();
}

uint64_t session_clock(void* match) { return static_cast<const Match*>(match)->now_ms(); }

int run_match(Match& m, tessel::NativeFrameControl& frames) {
  const JpCombatRequest& req = m.request;
  const bool qualification = req.qualification_frames != 0;
  const uint32_t side = req.handoff.own_side;
  if (side > 1 || req.handoff.session_value == 0) throw std::runtime_error("Invalid online battle contract");
  std::unique_ptr<OnlineMatchLink> link =
      m.hooks.open_link ? m.hooks.open_link(req.handoff) : std::make_unique<TransportLink>(req.handoff);
  const std::string p1 = sanitize_player_name(req.player1_name);
  const std::string p2 = sanitize_player_name(req.player2_name);
  MatchWindow window(m);
  window.title(format_online_title(p1, p2, kLocalDelay, 0, 0));
  if (frames.set_rtc_epoch) frames.set_rtc_epoch(946684800);

  JpOnlineAgreement agreement;
  JpOnlineConfig config{side, req.fighter1, req.fighter2, req.handoff.session_value, req.qualification_frames};
  JpOnlineChannel channel(*link, config, agreement);
  std::vector<tessel::AudioBlock> audio;
  std::vector<uint8_t> state;
  std::string error;
  uint64_t startup = 0;
  // The player's close before the rollback session tells the peer too, which would else wait
  // for our start until its own start-up timed out.
  try {
    // Warm-up with no keys, so both machines reach the same state.
    m.show("Preparing JP combat...");
    for (uint32_t f = 0; f < kWarmupFrames; ++f) {
      if (m.hooks.set_scripted_inputs) m.hooks.set_scripted_inputs(0, 0);
      if (!frames.run_frame(0x3FF)) throw std::runtime_error("JP startup stopped");
      frames.drain_audio(audio);
      if (f % 16 == 0) {
        window.service_keys();
        window.present(frames.frame_pixels());  // shows nothing until the fight has started
      }
    }
    if (!frames.save_state(state, error)) throw std::runtime_error(error);
    m.result.start_crc = crc_of(state);
    agreement.start_crc = m.result.start_crc;

    // Start-up: prove both sides start from the same state.
    m.show("Connecting / checking JP state...");
    startup = m.now_ms();
    uint64_t last_start = 0;
    while (!(agreement.peer_started && agreement.start_acknowledged)) {
      const uint64_t t = m.now_ms();
      if (last_start == 0 || t - last_start >= 80) {
        channel.send(kJpStart, agreement.start_crc);
        last_start = t;
      }
      channel.receive();
      window.service_keys();
      window.present(frames.frame_pixels());
      if (m.now_ms() - startup >= 30000) throw std::runtime_error("Online startup timed out");
      m.sleep_ms(2);
    }
  } catch (...) {
    if (m.player_left) channel.send_leave();
    throw;
  }

  SessionGuard guard;
  bool session_live = false;
  bool finished = false;
  try {
    if (!rollback::create(&guard.session)) throw std::runtime_error("Cannot create rollback session");
    rollback::Config cfg;
    cfg.num_players = 2;
    cfg.input_prediction_window = 8;
    cfg.input_size = 2;
    cfg.state_size = static_cast<unsigned>(state.size() + 65536);
    cfg.desync_detection = true;
    rollback::start(guard.session, &cfg);
    rollback::set_clock(guard.session, session_clock, &m);
    rollback::net_adapter_set(guard.session, link->adapter());
    for (int j = 0; j < 2; ++j) {
      const rollback::NetAddress remote = link->remote_address();
      const int h = static_cast<uint32_t>(j) == side ? rollback::add_actor(guard.session, rollback::ActorType::Local, nullptr)
                                                     : rollback::add_actor(guard.session, rollback::ActorType::Remote, &remote);
      if (h != j) throw std::runtime_error("Rollback actor order differs");
    }
    rollback::set_local_delay(guard.session, static_cast<int>(side), kLocalDelay);
    rollback::set_disconnect_timeout(guard.session, 10000);
    session_live = true;

    uint64_t deadline = m.now_ns();
    uint64_t limit_start = 0;
    if (qualification) {
      agreement.end_frame = req.qualification_frames;
      limit_start = startup;
    }
    bool started = false, input_added = false;
    // The peer went silent for the disconnect time-out once both end states were known to agree.
    bool peer_gone = false;
    uint32_t idle = 0;
    uint64_t last_end_send = 0, last_title = 0;
    uint64_t end_since = 0;  // when this side reached the end frame (0: not there)
    auto handle_events = [&] {
      int n = 0;
      rollback::SessionEvent** ev = rollback::session_events(guard.session, &n);
      for (int i = 0; i < n; ++i) {
        switch (ev[i]->type) {
          case rollback::SessionEventType::SessionStarted:
            started = true;
            break;
          case rollback::SessionEventType::PlayerDisconnected:
            if (agreement.states_agree()) {
              peer_gone = true;
              break;
            }
            throw std::runtime_error("Opponent disconnected");
          case rollback::SessionEventType::DesyncDetected:
            m.result.desyncs++;
            throw std::runtime_error("Rollback checksum mismatch; match stopped");
          default:
            break;
        }
      }
    };
    // A peer that leaves before its agreement came has ended the match in that state only if
    // the agreement was lost on the way: a lingering peer repeats it with every leave.
    uint64_t left_since = 0;
    auto done = [&] { return peer_gone || agreement.converged(); };
    for (;;) {
      if (limit_start != 0 && m.now_ms() - limit_start >= 90000) break;
      window.service_keys();
      channel.receive();
      if (done()) break;
      if (agreement.peer_left && left_since == 0) left_since = m.now_ms();
      if (left_since != 0 && m.now_ms() - left_since >= kJpQuietMs) {
        throw std::runtime_error("Opponent left online match");
      }
      link->make_current();
      if (!qualification && agreement.end_frame == 0) {
        const bool ended = m.hooks.combat_ended && m.hooks.combat_ended();
        if (ended || (req.max_frames != 0 && agreement.current_frame >= req.max_frames)) {
          agreement.end_frame = agreement.current_frame + 90;
        }
      }
      if (agreement.end_frame != 0 && limit_start == 0) limit_start = m.now_ms();
      if (!qualification && agreement.end_frame != 0) channel.propose_end_frame(m.now_ms());
      if (started && !input_added && (agreement.end_frame == 0 || agreement.current_frame + 2 < agreement.end_frame)) {
        uint16_t masks[2] = {0, 0};
        if (req.read_inputs != nullptr) req.read_inputs(masks);
        const uint16_t local = static_cast<uint16_t>(masks[0] & 0x3F7);  // never Start: no one can pause
        rollback::add_local_input(guard.session, static_cast<int>(side), &local);
        input_added = true;
      }
      int n = 0;
      rollback::GameEvent** events = rollback::update_session(guard.session, &n);
      bool advanced = false;
      for (int i = 0; i < n; ++i) {
        rollback::GameEvent& e = *events[i];
        if (e.type == rollback::GameEventType::Save) {
          if (!frames.save_state(state, error)) throw std::runtime_error(error);
          if (state.size() > cfg.state_size) throw std::runtime_error("Rollback snapshot capacity exceeded");
          *e.data.save.state_len = static_cast<unsigned>(state.size());
          *e.data.save.checksum = crc_of(state);
          // The session keeps the snapshot's own buffer; the next save refills the slot's old one.
          e.data.save.buffer->swap(state);
        } else if (e.type == rollback::GameEventType::Load) {
          // Read where the session keeps it, without a copy.
          if (!frames.load_state(std::span<const uint8_t>(e.data.load.state, e.data.load.state_len), error))
            throw std::runtime_error(error);
        } else {
          const uint16_t in1 = base::load_le16(e.data.adv.inputs);
          const uint16_t in2 = base::load_le16(e.data.adv.inputs + 2);
          if (m.hooks.set_scripted_inputs) m.hooks.set_scripted_inputs(in1, in2);
          if (!frames.run_frame(static_cast<uint16_t>((in1 ^ 0x3FF) & 0x3FF)))
            throw std::runtime_error("JP online frame stopped");
          frames.drain_audio(audio);
          if (e.data.adv.rolling_back) {
            m.result.rollback_frames++;
          } else {
            input_added = false;
            advanced = true;
            window.play(audio);
          }
          agreement.current_frame = static_cast<uint32_t>(e.data.adv.frame) + 1;
          if (agreement.end_frame != 0 && agreement.current_frame > agreement.end_frame) {
            throw std::runtime_error("Rollback crossed qualification horizon");
          }
        }
      }
      handle_events();
      idle = advanced ? 0 : idle + 1;
      rollback::SessionStats st;
      rollback::session_stats(guard.session, &st);
      const bool at_end = agreement.end_frame != 0 && agreement.current_frame == agreement.end_frame;
      if (!at_end) end_since = 0;
      if (at_end) {
        if (end_since == 0) end_since = m.now_ms();
        if (!frames.save_state(state, error)) throw std::runtime_error(error);
        agreement.own_end_crc = crc_of(state);
        // Until every input before the end frame is confirmed a rollback may still change the
        // state: only a settled state is sent and agreed to, so an agreement is final.
        agreement.own_end_pending = st.confirmed_frame + 1 < static_cast<int32_t>(agreement.end_frame);
        m.result.local_end_crc = agreement.own_end_crc;
        if (!agreement.own_end_pending && m.now_ms() - last_end_send >= 80) {
          channel.send(kJpEndState, agreement.own_end_crc);
          if (agreement.states_agree()) channel.send(kJpEndAgreed, agreement.own_end_crc);
          last_end_send = m.now_ms();
        }
        m.result.peer_end_crc = agreement.peer_end_seen ? agreement.peer_end_crc : 0;
        if (agreement.converged()) break;
      }
      m.result.rollbacks = st.rollbacks;
      m.result.longest_rollback = st.longest_rollback;
      m.result.stalls = st.stalled_updates;
      rollback::NetworkStats ns;
      rollback::network_stats(guard.session, static_cast<int>(1 - side), &ns);
      m.result.average_ping_ms = ns.avg_ping;
      m.result.jitter_ms = ns.jitter;
      if (m.now_ms() - last_title >= 250) {
        window.title(format_online_title(p1, p2, kLocalDelay, st.last_rollback, ns.avg_ping));
        last_title = m.now_ms();
      }
      // At the end frame no frame advances by design: the opponent is late only once the wait
      // lasts.
      const bool late = at_end ? m.now_ms() - end_since >= kLateMs : idle > 15;
      m.show(!started ? "Synchronizing rollback..." : late ? "Waiting for opponent..." : "");
      window.present(frames.frame_pixels());
      // Pacing at the GBA's frame rate, never catching up more than 50 ms.
      deadline += kFrameNs;
      const uint64_t t = m.now_ns();
      if (t > deadline + 50000000ull) deadline = t;
      while (m.now_ns() < deadline && !done()) {
        link->make_current();
        rollback::network_poll(guard.session);
        handle_events();
        channel.receive();
        m.sleep_ms(1);
      }
      if (done()) break;
    }
    m.result.frames = agreement.current_frame;
    if (agreement.peer_end_seen) m.result.peer_end_crc = agreement.peer_end_crc;  // it may have come last
    // Both end states known to agree ends the match in that state, whether the peer then
    // agreed, left or went silent.
    finished = agreement.states_agree();
    m.result.converged = finished ? 1 : 0;
    if (m.hooks.read_halfword) {
      m.result.player1_hp = m.hooks.read_halfword(0x03000D04);
      m.result.player2_hp = m.hooks.read_halfword(0x03000D64);
    }
    if (agreement.end_frame != 0 && !finished) throw std::runtime_error("Online qualification did not converge");
    set_combat_result_message(m, "Online match finished");
    if (peer_gone) {
      channel.send_leave();
    } else {
      // A peer that left may still wait to hear our leave; a converged one may still need our
      // agreement.
      const bool peer_left = agreement.peer_left;
      wind_up(m, channel, *link, guard.session, window, frames, peer_left, peer_left ? m.now_ms() : end_since);
    }
    return 0;
  } catch (...) {
    m.result.frames = agreement.current_frame;  // a stopped match reports the frames it played
    if (session_live && !finished) channel.send_leave();
    throw;
  }
}

int run_guarded(Match& m, tessel::NativeFrameControl& frames) {
  m.result = JpCombatResult{};
  m.player_left = false;
  try {
    return run_match(m, frames);
  } catch (const std::exception& e) {
    set_combat_result_message(m, e.what());
    std::fprintf(stderr, "jp_online: %s\n", e.what());
    // The player's own close is no failure of the run: the caller then ends the game.
    if (m.player_left) return 0;
    return m.request.qualification_frames != 0 || m.request.max_frames != 0 ? 1 : 0;
  }
}

}  // namespace

void set_online_match_hooks(OnlineMatchHooks hooks) { match().hooks = std::move(hooks); }

void install_online_versus(tessel::RunOptions& options, const JpCombatRequest& request) {
  match().request = request;
  match().status.clear();
  options.native_main = online_versus_main;
}

int online_versus_main(tessel::NativeFrameControl& frames) { return run_guarded(match(), frames); }

int run_online_versus(const JpCombatRequest& request, OnlineMatchHooks hooks, tessel::NativeFrameControl& frames) {
  Match m;
  m.request = request;
  m.hooks = std::move(hooks);
  return run_guarded(m, frames);
}

std::string format_online_title(const std::string& player1, const std::string& player2, uint32_t delay,
                                uint32_t rollback, float ping_ms) {
  char tail[96];
  std::snprintf(tail, sizeof tail, " | Delay %uf | Rollback %uf | Ping %.0fms", delay, rollback,
                static_cast<double>(ping_ms));
  return player1 + " vs " + player2 + tail;
}

const std::string& online_status_text() { return match().status; }

}  // namespace quor
