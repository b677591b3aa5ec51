// Argument rules shared by the game host's and the combat module's "quor_" commands.
#pragma once

#include <cstdint>

#include "platform/json_reader.h"

namespace quor {

// "enabled": absent on; a boolean its value; a number off only when 0; anything else on.
bool command_enabled(const tessel::JsonValue& doc);
// "p1" and "p2" key masks (10 bits each) packed as p2 << 16 | p1.
uint32_t command_scripted_masks(const tessel::JsonValue& doc);

}  // namespace quor
