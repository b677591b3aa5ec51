// Loads "controllerdb.txt" from a folder into SDL's gamepad mapping table.
#pragma once

#include <string>

namespace tessel {

struct ControllerDbResult {
  bool loaded = false;
  int mappings_added = 0;
  std::string message;
};

// `folder` is the executable's folder (UTF-8).
ControllerDbResult controller_db(const std::string& folder);

}  // namespace tessel
