// Starting the game host as a child process and watching it; the "Play" page.
#include <imgui.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/process_runner.h"
#include "product/jp_combat_request.h"
#include "quorgate/launcher.h"
#include "quorgate/launcher_ui.h"

namespace quor {
namespace fs = std::filesystem;

namespace {

// Decides whether the game host may start, starts it as a child process and later collects its
// exit code. launch_game is the gate: it saves edited bindings, re-verifies the game files, checks
// the combat module and only then calls start_game_process. The pid kept in the state ties the
// parts together: nonzero blocks a second start and disables the button, and poll_game_exit sets
// it back to 0 once the child has ended. Paths are built from state.folder, so the folder must be
// set before these functions run.
std::string in_folder(const LauncherState& s, const char* name) { return (fs::path(s.folder) / name).string(); }

constexpr const char* kModuleName = "libquorduel.so";

}  // namespace

std::string game_program_path(const LauncherState& state) { return in_folder(state, "quorhost"); }

// A missing file or a path through a non-directory is a plain "no", and so is a directory with
// that name. Other errors, such as a refused permission, throw, and from the Play page that
// exception leaves the frame loop.
bool regular_file_exists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    throw fs::filesystem_error("status", path, ec);
  }
  return fs::is_regular_file(st);
}

// pid is both input and output: it must be 0 to start and changes only after a successful spawn.
// Each failure writes status, while success leaves status for the caller to set.
bool start_game_process(int& pid, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& log_path, const std::string& working_dir, std::string& status) {
  if (pid != 0) {
    status = "The game is already running.";
    return false;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string error;
  int child = 0;
  bool log_refused = false;
  if (!tessel::platform::spawn_process(argv, log_path, working_dir, &child, &error, &log_refused)) {
    // The log's refusal names its path and what is wrong with it.
    status = log_refused ? "Cannot create the game log in the launcher folder. " + error + "."
                         : "Could not start the game (" + error + ").";
    return false;
  }
  pid = child;
  return true;
}

// Returns exited = false both when no process is held and while it still runs. Clearing pid on
// exit makes each exit reported once and lets the next launch through.
GameExit poll_game_exit(int& pid) {
  GameExit out;
  if (pid == 0) return out;
  int code = 0;
  if (!tessel::platform::poll_process(pid, &code)) return out;
  pid = 0;
  out.exited = true;
  // A negative code wraps, so -1 is reported as 4294967295.
  out.code = static_cast<uint32_t>(code);
  return out;
}

void open_game_log(LauncherState& state, const std::string& log_path) {
  const std::string opener = tessel::platform::find_in_path("xdg-open");
  if (opener.empty()) {
    state.status = "No program to open files was found (xdg-open). The game log is " + log_path;
    state.status_error = true;
    return;
  }
  // Its chatter goes nowhere; the frame loop reaps it, however long the viewer it starts stays open.
  int pid = 0;
  std::string error;
  const std::string folder = fs::path(log_path).parent_path().string();
  if (!tessel::platform::spawn_process({opener, log_path}, "", folder, &pid, &error)) {
    state.status = "Could not open the game log (" + error + ").";
    state.status_error = true;
    return;
  }
  // Keeping the pid lets reap_log_viewers collect the process later; otherwise an ended viewer
  // would remain a zombie.
  state.log_viewers.push_back(pid);
}

void reap_log_viewers(LauncherState& state) {
  auto& pids = state.log_viewers;
  for (size_t i = 0; i < pids.size();) {
    int code = 0;
    if (tessel::platform::poll_process(pids[i], &code)) {
      // Erasing moves the next pid into slot i, so i stays. With {11, 12, 13} and 12 ended, the
      // list becomes {11, 13} and slot 1 is polled again, now for 13.
      pids.erase(pids.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// Each failed check returns before anything is started, so the window stays visible. It is called
// by the Play button and also directly at start-up for a join code, so it can't rely on the
// button's conditions.
void launch_game(LauncherState& state) {
  if (!tessel::bindings_equal(state.bindings, state.saved_bindings) && !save_bindings(state)) return;
  verify_all_and_save(state);
  for (const GameFileRecord& r : state.files) {
    if (!r.verified) {
      state.status_error = true;
      state.status = "Select and verify both cartridges and the BIOS first.";
      return;
    }
  }
  // A damaged module would end the game at its first match; say so here instead.
  const std::string module = in_folder(state, kModuleName);
  if (regular_file_exists(module)) {
    const std::string problem =
        tessel::platform::shared_library_problem(module, {kRunJpCombatExport, kImportJpSelectionArtExport});
    if (!problem.empty()) {
      state.status_error = true;
      state.status = "The JP combat module cannot be used: " + problem + ". Rebuild the game host.";
      return;
    }
  }
  std::vector<std::string> args = {"--rom",    state.files[kUsCartridge].path,
                                   "--bios",   state.files[kGbaBios].path,
                                   "--jp-rom", state.files[kJpCartridge].path,
                                   "--save",   in_folder(state, "game-us.sav"),
                                   "--window", "--scale",
                                   std::to_string(state.scale)};
  if (!state.pending_join_code.empty()) {
    args.push_back("--join-code");
    args.push_back(state.pending_join_code);
  }
  if (!start_game_process(state.game_pid, game_program_path(state), args, in_folder(state, "last-game.log"),
                          state.folder, state.status)) {
    state.status_error = true;
    return;
  }
  // The code is dropped only after a successful start, so a failed launch keeps it for the next
  // press of the button.
  state.pending_join_code.clear();
  state.status_error = false;
  state.status = "Game running";
  if (state.window != nullptr) SDL_HideWindow(state.window);
  // Switches the main loop from waiting for events to sleeping between polls, since the window is
  // now hidden. report_game_exit switches it back.
  state.game_running = true;
}

void draw_play_page(LauncherState& state) {
  page_title("Play");
  ImGui::TextColored(kMuted, "Launch the game and choose a mode from its main menu.");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  ImGui::BeginChild("brand", ImVec2(0, 145), true);
  ImGui::TextColored(kAccent, "VELKAN QUOR");
  ImGui::PushFont(launcher_font(kFontSubtitle));
  ImGui::TextUnformatted("ORVANE / TARNHOLD");
  ImGui::PopFont();
  ImGui::TextColored(kMuted, "PC edition");
  ImGui::EndChild();
  ImGui::BeginChild("baseline", ImVec2(0, 200), true);
  ImGui::TextUnformatted("Start playing");
  ImGui::TextWrapped("Choose your game mode in the game. Press F4 during play to remap controls.");
  // Both files are looked up again on every drawn frame, so one that appears or vanishes changes
  // the button at the next redraw.
  const bool host = regular_file_exists(game_program_path(state));
  const bool module = regular_file_exists(in_folder(state, kModuleName));
  bool verified = true;
  for (const GameFileRecord& r : state.files) verified = verified && r.verified;
  ImGui::BeginDisabled(!(host && module && verified && state.game_pid == 0));
  if (accent_button("Launch game", ImVec2(195, 40))) launch_game(state);
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("Game files", ImVec2(125, 40))) state.page = 1;
  // Only the first obstacle is named: with the module missing and the files unverified, just the
  // module line appears.
  if (!host) {
    ImGui::TextColored(kWarning, "The game executable is missing from this folder.");
  } else if (!module) {
    ImGui::TextColored(kWarning, "The JP combat module is missing. Rebuild the game host.");
  } else if (verified && regular_file_exists((fs::path(state.folder) / "assets" / "orvane-selection.bin").string())) {
    ImGui::TextColored(kGood, "Both cartridges and BIOS verified");
  } else if (verified) {
    ImGui::TextColored(kMuted, "JP selection art will be generated locally on first launch.");
  } else {
    ImGui::TextColored(kMuted, "Select and verify both cartridges and the BIOS to launch.");
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  if (!state.status.empty()) {
    draw_status_line(state);
    const std::string log = in_folder(state, "last-game.log");
    if (regular_file_exists(log) && ImGui::SmallButton("Open last game log")) open_game_log(state, log);
  }
}

}  // namespace quor
