// The "quor.jp-match" mod-state provider: the combat driver's state outside the machine (start
// counter, started and ended flags, current inputs), saved with every snapshot so that a
// rollback or a savestate restores the driver together with the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/mod_state_registry.h"

namespace quor {

constexpr char kJpMatchProviderId[] = "quor.jp-match";
constexpr uint32_t kJpMatchStateVersion = 1;
constexpr size_t kJpMatchPayloadBytes = 16;

bool save_match_state(void* user_data, std::vector<uint8_t>& out, std::string* error);
bool validate_match_state(void* user_data, tessel::SnapshotReader& in, std::string* error);
void load_match_state(void* user_data, tessel::SnapshotReader& in);

tessel::ModStateProvider jp_match_state_provider();
// Registers the provider on the process-wide registry; throws std::runtime_error with the
// registry's message when refused.
void register_jp_match_state();

}  // namespace quor
