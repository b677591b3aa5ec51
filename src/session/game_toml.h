// Reader of the per-game configuration, a small line-based subset of TOML.
#pragma once

#include <filesystem>
#include <string>

#include "session/host_options.h"

namespace tessel {

// Reads one file into options; "default_region" goes to *region when given.
// Stops at the first invalid line (fields set before it keep their values).
bool read_game_toml(const std::filesystem::path& path, HostOptions& options, std::string* region,
                    std::string* error);

// Trims, then removes one pair of surrounding double quotes.
std::string clean_toml_value(const std::string& text);

}  // namespace tessel
