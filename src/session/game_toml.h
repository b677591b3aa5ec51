// Reader of the per-game configuration, a small line-based subset of TOML.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "session/host_options.h"

namespace tessel {

// Reads one file into options; "default_region" goes to *region when given.
// Stops at the first invalid line (fields set before it keep their values); the error names the
// file and the line. A value that is read but cannot be what its key names (a digest that is not
// 40 hexadecimal digits, a CRC-32 or number that does not parse, a quote left open) is taken as
// before and adds a message naming the file, the line and what was expected to *warnings.
bool read_game_toml(const std::filesystem::path& path, HostOptions& options, std::string* region,
                    std::string* error, std::vector<std::string>* warnings = nullptr);

// Trims, then removes one pair of surrounding double quotes.
std::string clean_toml_value(const std::string& text);

}  // namespace tessel
