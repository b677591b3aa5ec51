// The online versus match: the Japanese cartridge's fight on both players' machines with
// rollback, over the socket the room handed over. Installed as the session's native_main.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "product/jp_combat_request.h"
#include "session/native_frame_control.h"

namespace tessel {
struct RunOptions;
}

namespace quor {

// What the combat driver lends the match loop.
struct OnlineMatchHooks {
  // Both players' inputs for the next frame (active high, GBA key order).
  std::function<void(uint16_t p1, uint16_t p2)> set_scripted_inputs;
  // True once the cartridge's fight is over.
  std::function<bool()> combat_ended;
  // A guest halfword (the hit points after the match).
  std::function<uint16_t(uint32_t address)> read_halfword;
};

void set_online_match_hooks(OnlineMatchHooks hooks);
// Copies the request, empties the status text and sets the session's native_main.
void install_online_versus(tessel::RunOptions& options, const JpCombatRequest& request);
int online_versus_main(tessel::NativeFrameControl& frames);

std::string format_online_title(const std::string& player1, const std::string& player2, uint32_t delay,
                                uint32_t rollback, float ping_ms);
// The status text shown over the match ("" when none).
const std::string& online_status_text();

}  // namespace quor
