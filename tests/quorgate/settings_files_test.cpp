// Every loader of a settings file, with a FIFO, a folder or an oversized file in the file's place:
// it returns at once and gives what a missing file gives (controls.ini reads the beginning of an
// oversized file, as far as the limit).
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "diagnostics/build_identity.h"
#include "host/control_bindings.h"
#include "host/controller_db.h"
#include "host/host_test_support.h"
#include "host/input_config.h"
#include "quorgate/launcher.h"
#include "session/game_toml.h"
#include "session/image_resolution.h"
#include "session/savestate_slots.h"
#include "session/host_options.h"

namespace quor {
namespace {

using tessel::test::ScratchDir;

struct Loader {
  const char* file;
  const char* settings;  // a line the loader applies from a regular file
  uint64_t limit;        // the largest file it reads
  // Loads from the folder; true when the settings took effect.
  std::function<bool(const std::string& folder)> applied;
  // Of a file over the limit the loader reads the beginning (the settings it starts with apply).
  bool reads_start_of_large = false;
};

enum class Kind { fifo, folder, too_large };

// Puts the non-file in place; a too-large file starts with the settings.
void make(const ScratchDir& dir, const Loader& l, Kind kind) {
  const std::string path = dir.file(l.file);
  switch (kind) {
    case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case Kind::too_large:
      dir.write(l.file, l.settings);
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(l.limit + 1)), 0);  // sparse
      break;
  }
}

// Runs the loader; one stuck in a FIFO's open is let go, open after open, by opening the FIFO's
// other end.
bool load_without_hanging(const ScratchDir& dir, const Loader& l, bool* hung) {
  std::future<bool> done = std::async(std::launch::async, l.applied, dir.path());
  *hung = done.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(*hung ? 50 : 0)) != std::future_status::ready) {
    const int fd = ::open(dir.file(l.file).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return done.get();
}

TEST(SettingsFiles, NonRegularOrOversizedFilesReadAsMissing) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  const uint64_t settings_limit = uint64_t{1} << 20;
  const Loader loaders[] = {
      {"controls.ini", "p1.key.A 4\n", settings_limit,
       [](const std::string& folder) {
         tessel::ControlBindings b;
         tessel::load_control_bindings(b, folder + "/controls.ini", nullptr);
         return b.players[0].keys[0] == 4;
       },
       true},
      {"config.ini", "[Launcher]\nassist_fast_forward_multiplier = 7\n", settings_limit,
       [](const std::string& folder) {
         tessel::InputConfig c;
         tessel::load_input_config_file(tessel::config_ini_path(folder), 1, 4, c);
         return c.fast_forward_multiplier == 7;
       }},
      {"config.ini", "[Audio]\nenhanced = 1\n", settings_limit,
       [](const std::string& folder) {
         tessel::TouchAudioConfig c;
         tessel::load_touch_audio_file(tessel::config_ini_path(folder), c);
         return c.audio_enhanced_set;
       }},
      {"config.ini", "[Diagnostics]\nreplay_capture = 0\n", settings_limit,
       [](const std::string& folder) {
         return !tessel::diagnostics_replay_capture_setting(folder + "/config.ini", true);
       }},
      {"launcher-settings.ini", "scale \"5\"\r\n", settings_limit,
       [](const std::string& folder) {
         LauncherState s;
         load_launcher_settings(s, folder + "/launcher-settings.ini");
         return s.scale == 5;
       }},
      {"controllerdb.txt", "03000000aaaa0000bbbb000000000000,Test Pad,a:b0,b:b1,platform:Linux,\n", uint64_t{8} << 20,
       [](const std::string& folder) {
         testing::internal::CaptureStderr();
         const tessel::ControllerDbResult r = tessel::controller_db(folder);
         testing::internal::GetCapturedStderr();
         return r.loaded;
       }},
      {"game.toml", "[game]\nshort_name = \"Loaded\"\n", settings_limit,
       [](const std::string& folder) {
         tessel::HostOptions o;
         std::string error;
         return tessel::read_game_toml(folder + "/game.toml", o, nullptr, &error) && o.title == "Loaded";
       }},
      {"rom.cfg", "/games/us.gba\n", settings_limit,
       [](const std::string& folder) { return tessel::read_remembered_path(folder + "/rom.cfg") == "/games/us.gba"; }},
      {"suspend.pending", "12 disabled\n", settings_limit,
       [](const std::string& folder) {
         tessel::HostOptions o;
         o.state_dir = folder;
         return tessel::suspend_marker_matches(o);
       }},
  };
  const struct {
    Kind kind;
    const char* name;
  } kinds[] = {{Kind::fifo, "a FIFO"}, {Kind::folder, "a folder"}, {Kind::too_large, "a file over the limit"}};

  for (const Loader& l : loaders) {
    ScratchDir regular;
    regular.write(l.file, l.settings);
    bool hung = false;
    EXPECT_TRUE(load_without_hanging(regular, l, &hung)) << l.file << " " << l.settings << " from a regular file";
    for (const auto& k : kinds) {
      ScratchDir dir;
      make(dir, l, k.kind);
      const bool applied = load_without_hanging(dir, l, &hung);
      EXPECT_FALSE(hung) << l.file << " as " << k.name << " blocked the loader";
      EXPECT_EQ(applied, k.kind == Kind::too_large && l.reads_start_of_large)
          << l.file << " as " << k.name << (applied ? " was read: " : " was not read: ") << l.settings;
    }
  }
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace
}  // namespace quor
