// The launcher: picks and verifies the player's three files, edits both players' controls,
// starts the game host and watches it, and hands invitation links to a running game.
// Everything runs on one thread.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/control_bindings.h"

namespace quor {

enum GameFileKind : uint32_t { kUsCartridge = 0, kJpCartridge = 1, kGbaBios = 2 };

struct GameFileRecord {
  uint32_t kind = kUsCartridge;
  std::string path;
  bool verified = false;
  std::string status = "Choose a file";
};

struct RemapCapture {
  int32_t player = -1;
  uint32_t action = 0;  // GBA key bit 0 to 9
  int32_t column = -1;  // -1 keyboard, 0 gamepad, 1 alternate
  uint64_t ready_ms = 0;
  bool armed = false;
};

// What the launcher expects of each file; the digests are build settings.
struct ExpectedFile {
  uint64_t size;
  bool sha1;
  const char* digest;
  const char* wrong_size;
};
ExpectedFile expected_file(uint32_t kind);
// Replaces the expected digest of one kind (lower-case hex).
void set_expected_digest(uint32_t kind, const std::string& hex);

struct LauncherState {
  GameFileRecord files[3];
  int32_t scale = 3;
  int game_pid = 0;  // 0: no game process held
  std::string folder;
  tessel::BindingsRuntime pads;  // the two gamepad slots (its bindings are not used)
  tessel::ControlBindings bindings;
  tessel::ControlBindings saved_bindings;
  bool bindings_save_failed = false;  // the last save failed; cleared by a save or a whole reload
  RemapCapture capture;
  int32_t page = 0;  // 0 Play, 1 Game files, 2 Controllers, 3 Project status
  std::string status;
  bool status_error = false;
  std::string pending_join_code;
  SDL_Window* window = nullptr;
  bool game_running = false;
  bool controller_db_loaded = false;
  int32_t controller_mappings = 0;
  std::string controller_db_message;
  std::vector<int> log_viewers;  // xdg-open processes not yet reaped

  LauncherState();
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;
};

// Game files and settings.
void verify_game_file(GameFileRecord& record, const std::string& base);
std::string storable_path(const std::string& path, const std::string& base);
// What a settings file held that the load could not take as written.
struct SettingsDamage {
  std::string text;                // the file as it was read
  std::vector<std::string> lines;  // one per such line: "line 2 (us): the closing quote is missing"
};
SettingsDamage load_launcher_settings(LauncherState& state, const std::string& settings_path);
// The start-up's load: a file with lines that could not be read as written (a value lost or
// clamped) is kept beside itself (platform::keep_damaged_copy) before the start-up save replaces
// it. Returns the status line naming those lines, empty for a sound file; *may_replace is false
// when no copy could be kept.
std::string load_settings_at_start(LauncherState& state, const std::string& settings_path, bool* may_replace);
bool save_launcher_settings(LauncherState& state, const std::string& settings_path, std::string& status);
bool save_settings_in_folder(LauncherState& state);
void verify_all_and_save(LauncherState& state);
// The "Browse" button: a chosen file replaces the record's path, is verified and saved. Without a
// file picker the status says how to give the path instead.
void browse_game_file(LauncherState& state, GameFileRecord& record);
void draw_game_files_page(LauncherState& state);

// Game launch and watch.
std::string game_program_path(const LauncherState& state);
void launch_game(LauncherState& state);
bool start_game_process(int& pid, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& log_path, const std::string& working_dir, std::string& status);
struct GameExit {
  uint32_t code = 0;
  bool exited = false;
};
GameExit poll_game_exit(int& pid);
// The status line for a game that ended with this exit code.
void report_game_exit(LauncherState& state, uint32_t code);
// Opens the log with the desktop's xdg-open (found through PATH) without waiting for it; a missing
// or failing opener becomes the status. The started process joins log_viewers.
void open_game_log(LauncherState& state, const std::string& log_path);
// Reaps the log viewers that have ended; never waits. Called on every pass of the frame loop.
void reap_log_viewers(LauncherState& state);
bool regular_file_exists(const std::string& path);
void draw_play_page(LauncherState& state);

// Invitation delivery: 0 no game, 1 delivered, 2 delivered during a match, 3 not taken.
// Throws the join-code error for text that is neither a code nor a link.
int deliver_invitation(const std::string& game_program, const std::string& join_text);

// Controls editor.
bool handle_remap_event(LauncherState& state, const SDL_Event& event);
std::string controls_path(const LauncherState& state);
bool save_bindings(LauncherState& state);
// After the game ended: unless the player has unsaved edits, "controls.ini" is loaded again (the
// game may have changed it) into both the bindings and the saved bindings.
void reload_bindings_after_game(LauncherState& state);
// The mark beside the Controllers page's buttons: "Not saved" from a failed save until a save
// succeeds or the file is read again whole, whatever the bindings; otherwise "Saved" while the
// bindings are those last loaded or saved, else "Unsaved changes".
enum class BindingsMark { saved, unsaved_changes, not_saved };
BindingsMark bindings_mark(const LauncherState& state);
const char* bindings_mark_text(BindingsMark mark);
void draw_controllers_page(LauncherState& state);

// The whole program; returns the process exit code.
int launcher_main(int argc, char** argv);

}  // namespace quor
