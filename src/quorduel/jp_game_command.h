// The debug server's product commands of a Japanese match: "quor_input" (scripted keys for
// both players) and "quor_status" (the fight as the cartridge holds it). Called on the
// server's thread while the guest runs; the scripted masks and flag are atomics.
#pragma once

#include "session/run_options.h"

namespace quor {

// RunOptions::game_command_hook: true (after one reply) when the line was one of the two.
int jp_game_command(const char* line, tessel::AppendFn append, void* sink);

}  // namespace quor
