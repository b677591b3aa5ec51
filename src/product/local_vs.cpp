// The select scene's per-frame hook: steps the roster cursors and, once both fighters are
// chosen, hands the match to the combat module while the US game waits inside this hook.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <mutex>

#include "base/state_entry.h"
#include "host/control_bindings.h"
#include "host/host_window.h"
#include "platform/dynamic_library.h"
#include "product/front_end.h"
#include "product/online_room.h"
#include "product/pending_invitation.h"
#include "product/us_cartridge.h"
#include "session/state_files.h"

namespace quor {

namespace {

// Loaded once on first use and never freed; a failed load is not retried.
struct CombatModule {
  std::once_flag once;
  tessel::platform::DynamicLibrary library;
};

CombatModule& combat_module() {
  static CombatModule* module = new CombatModule;  // lives until the process ends
  TESSEL_PROCESS_LIFETIME(module, "the combat module, loaded once and kept for the process");
  return *module;
}

// Only the first call's path is ever opened; later calls look the symbol up in that same library.
// A null result means failure, and the two error values are read after the lookup so that they
// describe it.
QuorRunJpCombatFn bind_run_jp_combat(const std::string& path, unsigned long& error_number, std::string& error_text) {
  CombatModule& m = combat_module();
  std::call_once(m.once, [&m, &path]() { m.library.open(path, {kRunJpCombatExport, kImportJpSelectionArtExport}); });
  void* p = m.library.symbol(kRunJpCombatExport);
  error_number = m.library.error_number();
  error_text = m.library.error_text();
  return reinterpret_cast<QuorRunJpCombatFn>(p);
}

void fill_name(char (&out)[kPlayerNameBytes], const char* name) {
  // Clearing the whole field first and copying at most one byte less than its size keeps the name
  // terminated. Longer names are cut.
  std::memset(out, 0, sizeof out);
  std::strncpy(out, name, sizeof out - 1);
}

// Carries the lobby's request to the room and polls it; the caller holds the front-end mutex.
void drive_online_room(FrontEnd& fe, OnlineRoom& room) {
  OnlineLobbyModel& lobby = fe.lobby;
  LocalSelection& sel = fe.selection;
  if (lobby.request != kLobbyRequestNone) {
    const uint32_t request = lobby.request;
    // The request is cleared before it is carried out, so one that throws is reported once in the
    // status and not repeated every frame.
    lobby.request = kLobbyRequestNone;
    const std::string name = lobby.player_name;
    try {
      if (request == kLobbyRequestHost) {
        room.host(lobby.host_port, lobby.host_address, default_nat_options(), name);
      } else {
        room.join(lobby.join_input, default_nat_options(), name);
      }
      lobby.busy = 1;
      lobby.invite_link = room.invite_link();
    } catch (const std::exception& e) {
      lobby.busy = 0;
      lobby.status = e.what();
    }
  }
  if (!room.has_transport()) return;
  // While the lobby is open the room is given no keys, so typing there cannot move the roster
  // cursor.
  room.poll(sel, lobby.open ? 0 : fe.raw[0]);
  lobby.join_code = room.join_code();
  lobby.invite_link = room.invite_link();
  lobby.status = room.status();
  if (room.ended()) {
    sel.cancel = 0;
    // A room that has ended brings the player back to an open choice: no confirmation and no
    // cancel survive, and the lobby is shown again with the room's last status.
    sel.ready1 = sel.ready2 = 0;
    lobby.reset();
    lobby.status = room.status();
    tessel::host_window_attach_lobby(&lobby);
  } else if (room.peer_connected() && lobby.open) {
    // Clearing open makes this happen once per connection. The inputs are emptied so that keys
    // pressed in the lobby do not carry over into the select.
    lobby.open = 0;
    tessel::host_window_attach_lobby(nullptr);
    fe.inputs[0] = PlayerInputState{};
    fe.inputs[1] = PlayerInputState{};
  }
  // Online, the room decides the start; the confirm countdown of step_cursors is not run in that
  // mode.
  if (room.ready()) sel.start = 1;
}

// After an online match or a failed start; the caller holds the front-end mutex.
void finish_online_match(FrontEnd& fe, OnlineRoom& room, const char* status) {
  room.end_match();
  fe.lobby.reset();
  // The status is written after the reset so that the reset cannot wipe the text the player should
  // see.
  fe.lobby.status = status;
  tessel::host_window_attach_lobby(&fe.lobby);
}

// The start flag alone is not enough, because the room can set it without going through
// step_cursors. An unpicked random cell (255) is refused here.
bool both_chosen(const LocalSelection& s) {
  return s.start && s.fighter1 < 32 && s.fighter2 < 32 && s.confirmable(s.fighter1) && s.confirmable(s.fighter2);
}

}  // namespace

std::string module_load_notice(const std::string& module_path, const std::string& error_text) {
  // The loader's reason names the file as a rule; the player is told what to do about it.
  const std::string advice = " Install the game again (or rebuild it) to replace it.";
  if (error_text.empty()) return "Combat module " + module_path + " cannot be loaded." + advice;
  // Avoids naming the path twice. A reason that already begins with the module path is used as the
  // start of the sentence; another reason is put after the path.
  if (error_text.rfind(module_path, 0) == 0) return error_text + ". The combat module cannot be loaded." + advice;
  return "Combat module " + module_path + " cannot be loaded: " + error_text + "." + advice;
}

// The module's own message wins. Without one the code is shown, so a result of -3 gives "(code
// -3)".
std::string combat_failure_notice(int32_t result, const char* message) {
  if (message != nullptr && message[0] != '\0') return message;
  return "The Japanese match failed (code " + std::to_string(result) + "). The game log says why.";
}

// Returns 0 when no Japanese select is active. Each later return has first called
// return_to_guest_caller and gives 1. The front-end mutex guards the shared state but is released
// around guest calls, the module load and the match itself.
int local_vs(uint32_t, uint32_t, CpuState*) {
  FrontEnd& fe = front_end();
  std::unique_lock<std::mutex> lock(fe.mutex);
  if (!fe.active) return 0;
  LocalSelection& sel = fe.selection;
  uint8_t changed = 0;
  const bool online = fe.entry_kind == kEntryOnlineLobby;
  OnlineRoom& room = online_room();
  if (online) {
    if (fe.lobby.leave_requested) {
      room.leave();
      leave_jp_selection(fe);
      return_to_guest_caller();
      return 1;
    }
    drive_online_room(fe, room);
    // Online frames end here until the room reports ready, so the code below sees only a started
    // match.
    if (!sel.start) {
      if (sel.cancel) leave_jp_selection(fe);
      return_to_guest_caller();
      return 1;
    }
  } else {
    changed = sel.step_cursors(fe.inputs);
  }
  if (sel.cancel) {
    leave_jp_selection(fe);
    return_to_guest_caller();
    return 1;
  }
  if (changed != 0 && bus_read_u8(us::kSoundBusyByte) == 0) {
    const uint32_t sound = us::kCursorFeedbackSound;
    // The mutex is not recursive, so it must be free while guest code runs in case that code leads
    // back to something that locks it. The selection is read again after relocking.
    lock.unlock();
    call_guest_routine(us::kCursorFeedbackPc, &sound, 1);
    lock.lock();
  }
  if (!both_chosen(sel)) {
    return_to_guest_caller();
    return 1;
  }

  JpCombatRequest request{};
  request.version = kJpCombatRequestVersion;
  // The request holds bare pointers into these strings. The local copies keep them valid for the
  // whole match, after the mutex is released and the front end may change its own.
  const std::string rom = fe.jp_rom_path;
  const std::string bios = fe.bios_path;
  const std::string save = fe.jp_save_path;
  const std::string module_path = fe.module_path;
  request.rom_path = rom.c_str();
  request.bios_path = bios.c_str();
  request.save_path = save.c_str();
  request.tcp_port = fe.jp_tcp_port;
  request.training = fe.entry_kind == kEntryTraining ? 1 : 0;
  // The grid counts fighters from 0 and the request from 1, so fighter 7 is sent as 8.
  request.fighter1 = static_cast<uint8_t>(sel.fighter1 + 1);
  request.fighter2 = static_cast<uint8_t>(sel.fighter2 + 1);
  request.read_inputs = combat_read_inputs;
  fill_name(request.player1_name, "Player 1");
  fill_name(request.player2_name, "Player 2");
  request.handoff = CombatSocketHandoff{};
  // Online it carries the match's outcome; in every mode the module's reason when it fails.
  JpCombatResult result_block{};
  request.result = &result_block;
  request.qualification_frames = 0;
  request.max_frames = 0;
  request.state_writer = &tessel::process_state_writer();
  const uint32_t qualification_frames = fe.qualification_frames;
  // Loading the module and playing the match can take long, so neither happens under the mutex.
  lock.unlock();

  unsigned long error_number = 0;
  std::string error_text;
  const QuorRunJpCombatFn run = bind_run_jp_combat(module_path, error_number, error_text);
  // Stays in place when the match never runs, so the log line at the end reports a failure.
  int32_t result = kJpCombatFailed;
  if (run == nullptr) {
    std::fprintf(stderr, "JP combat module load failed: %lu\n", error_number);
    if (!error_text.empty()) std::fprintf(stderr, "%s\n", error_text.c_str());
    std::fprintf(stderr, "The JP combat module cannot be used. Rebuild the game host.\n");
    lock.lock();
    if (online) {
      room.leave();
      finish_online_match(fe, room, "Could not load the JP combat module. Extract the entire portable ZIP again.");
    } else {
      show_select_notice(fe.notice, module_load_notice(module_path, error_text));
    }
    lock.unlock();
  } else {
    // The window is lent from here until host_window_reclaim below, which is also reached when the
    // online handoff fails.
    request.window = tessel::host_window_lend();
    request.window.online = fe.entry_kind == kEntryOnlineLobby ? 1 : 0;
    if (request.window.window != nullptr) {
      lock.lock();
      fe.scripted.store(0);
      fe.raw[0] = fe.raw[1] = 0;
      lock.unlock();
      // Keys still held from the confirming press count only after they are released.
      if (tessel::BindingsRuntime* b = request.window.bindings) {
        b->hold[0] = b->hold[1] = true;
        b->pressed[0] = b->pressed[1] = 0;
      }
    }
    bool started = true;
    if (online) {
      lock.lock();
      // The handoff and the names come from the room and may throw. In that case the room is left,
      // the lobby shows the reason and the match is skipped.
      try {
        request.handoff = room.handoff();
        fill_name(request.player1_name, room.player1_name().c_str());
        fill_name(request.player2_name, room.player2_name().c_str());
        request.qualification_frames = qualification_frames;
      } catch (const std::exception& e) {
        room.leave();
        finish_online_match(fe, room, e.what());
        started = false;
      }
      lock.unlock();
    }
    if (started) {
      // Marks invitations as busy just for the time the match runs.
      exchange_invitation_busy(1);
      result = run(&request);
      exchange_invitation_busy(0);
    }
    tessel::host_window_reclaim();
    if (online && started) {
      lock.lock();
      // A failed match that did not converge also leaves the room; otherwise finish_online_match
      // alone ends it.
      if (result < 0 && result_block.converged == 0) room.leave();
      // The module fills this buffer, so the last byte is forced to zero before the text is read
      // as a string.
      result_block.message[sizeof result_block.message - 1] = '\0';
      fe.last_online_result = result_block;
      finish_online_match(fe, room, result_block.message[0] != '\0' ? result_block.message : "Online match ended.");
      lock.unlock();
    } else if (!online && result < 0) {
      result_block.message[sizeof result_block.message - 1] = '\0';
      lock.lock();
      show_select_notice(fe.notice, combat_failure_notice(result, result_block.message));
      lock.unlock();
    }
    if (result == kJpCombatWindowClosed && SDL_WasInit(SDL_INIT_EVENTS) != 0) {
      // The close was seen inside the match, so it is posted again as a quit event for the host's
      // own event loop. This needs SDL's event subsystem to be running.
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  }
  std::fprintf(stderr, "local_vs: JP combat returned %d\n", result);

  lock.lock();
  // With start left set, the next frame would find both fighters chosen and launch another match
  // at once.
  sel.ready1 = sel.ready2 = 0;
  sel.confirm_frames = 0;
  sel.start = 0;
  fe.inputs[0] = PlayerInputState{};
  fe.inputs[1] = PlayerInputState{};
  for (int n = 0; n < 2; ++n) {
    // Rebuilds the input state from the keys held right now and passes it to the guest, so both
    // sides continue from the same state.
    fe.inputs[n].update(fe.raw[n]);
    write_guest_input_state(fe.inputs[n], n);
  }
  return_to_guest_caller();
  return 1;
}

}  // namespace quor
