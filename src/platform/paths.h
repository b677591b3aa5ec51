// Path helpers of this OS.
#pragma once

#include <string>

namespace tessel::platform {

// Absolute paths begin with '/'.
bool is_absolute_path(const std::string& path);

}  // namespace tessel::platform
