// The online versus match: the Japanese cartridge's fight on both players' machines with
// rollback, over the socket the room handed over. Installed as the session's native_main.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "product/jp_combat_request.h"
#include "quorduel/jp_online_messages.h"
#include "rollback/rollback_session.h"
#include "session/native_frame_control.h"

namespace tessel {
struct RunOptions;
}

namespace quor {

// What a match talks through: the control channel and the rollback session's adapter.
class OnlineMatchLink : public JpControlLink {
 public:
  // Makes this link the one the adapter's callbacks use; called before every session call.
  virtual void make_current() = 0;
  virtual const rollback::NetAdapter* adapter() = 0;
  virtual rollback::NetAddress remote_address() = 0;
};

// What the combat driver lends the match loop.
struct OnlineMatchHooks {
  // Both players' inputs for the next frame (active high, GBA key order).
  std::function<void(uint16_t p1, uint16_t p2)> set_scripted_inputs;
  // True once the cartridge's fight is over.
  std::function<bool()> combat_ended;
  // A guest halfword (the hit points after the match).
  std::function<uint16_t(uint32_t address)> read_halfword;
  // The clock, the sleep and the link; tests run both sides on a simulated clock over a
  // simulated link. Unset: the steady clock, real sleeps and the hand-off's socket.
  std::function<uint64_t()> now_ns;
  std::function<void(uint64_t ns)> sleep_ns;
  std::function<std::unique_ptr<OnlineMatchLink>(const CombatSocketHandoff& handoff)> open_link;
  // Told every status text the overlay is to show, when it changes.
  std::function<void(const std::string& status)> status_shown;
};

void set_online_match_hooks(OnlineMatchHooks hooks);
// Copies the request, empties the status text and sets the session's native_main.
void install_online_versus(tessel::RunOptions& options, const JpCombatRequest& request);
int online_versus_main(tessel::NativeFrameControl& frames);
// One side of a match on a state of its own instead of the module's (the overlay shows nothing
// of it), so that one process can run both sides. Returns what online_versus_main would.
int run_online_versus(const JpCombatRequest& request, OnlineMatchHooks hooks, tessel::NativeFrameControl& frames);

std::string format_online_title(const std::string& player1, const std::string& player2, uint32_t delay,
                                uint32_t rollback, float ping_ms);
// The status text shown over the match ("" when none).
const std::string& online_status_text();

}  // namespace quor
