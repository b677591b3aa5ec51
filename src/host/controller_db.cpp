#include "host/controller_db.h"

#include <SDL.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/regular_file.h"

namespace tessel {
namespace {

// The community databases run to a few hundred kilobytes.
constexpr uint64_t kControllerDbLimit = uint64_t{8} << 20;

ControllerDbResult failed(const std::string& why) {
  ControllerDbResult r{false, 0, "controllerdb.txt could not load: " + why};
  std::fprintf(stderr, "controller_db: %s\n", r.message.c_str());
  return r;
}

}  // namespace

ControllerDbResult controller_db(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / "controllerdb.txt").string();
  // Read here, bounded and without blocking, so SDL never opens a FIFO or device in its place.
  std::vector<uint8_t> bytes;
  const platform::FileReadResult read = platform::read_regular_file(path, bytes, kControllerDbLimit);
  if (read == platform::FileReadResult::ok) {
    // SDL2 refuses an empty file; it simply holds no mappings.
    int n = 0;
    if (!bytes.empty()) {
      SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
      n = rw != nullptr ? SDL_GameControllerAddMappingsFromRW(rw, 1) : -1;
    }
    if (n >= 0) {
      std::fprintf(stderr, "controller_db: loaded %s (%d mappings added)\n", path.c_str(), n);
      return {true, n, "controllerdb.txt loaded."};
    }
    return failed(SDL_GetError());
  }
  std::error_code ec;
  // A regular file that is there but cannot be read is reported; anything else counts as absent.
  if (read != platform::FileReadResult::too_large && std::filesystem::is_regular_file(path, ec)) {
    return failed("cannot read " + path);
  }
  std::fprintf(stderr, "controller_db: %s missing; using built-in SDL2 mappings\n", path.c_str());
  return {false, 0, "controllerdb.txt missing; using built-in SDL2 mappings."};
}

}  // namespace tessel
