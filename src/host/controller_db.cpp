#include "host/controller_db.h"

#include <SDL.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tessel {

ControllerDbResult controller_db(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / "controllerdb.txt").string();
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    // SDL2 refuses an empty file; it simply holds no mappings.
    const bool empty = std::filesystem::file_size(path, ec) == 0 && !ec;
    const int n = empty ? 0 : SDL_GameControllerAddMappingsFromFile(path.c_str());
    if (n >= 0) {
      std::fprintf(stderr, "controller_db: loaded %s (%d mappings added)\n", path.c_str(), n);
      return {true, n, "controllerdb.txt loaded."};
    }
    ControllerDbResult r{false, 0, std::string("controllerdb.txt could not load: ") + SDL_GetError()};
    std::fprintf(stderr, "controller_db: %s\n", r.message.c_str());
    return r;
  }
  std::fprintf(stderr, "controller_db: %s missing; using built-in SDL2 mappings\n", path.c_str());
  return {false, 0, "controllerdb.txt missing; using built-in SDL2 mappings."};
}

}  // namespace tessel
