// The front-end's process-wide state: JP selection mode, both players' input, the lobby model,
// the paths and port handed to the combat module. One mutex guards it; the guest thread's hooks
// and the debug server's commands both take it, never across a guest call or a match.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "product/jp_combat_request.h"
#include "product/local_selection.h"
#include "product/menu_watcher.h"
#include "product/online_lobby_model.h"
#include "product/player_input.h"
#include "product/select_overlay.h"
#include "runtime/runtime_abi.h"
#include "session/view_types.h"

namespace quor {

struct SelectionArtStore;

struct FrontEnd {
  std::mutex mutex;

  // JP selection mode.
  uint8_t active = 0;
  int32_t entry_kind = kEntryNone;
  MenuWatcher watcher;
  LocalSelection selection;
  PlayerInputState inputs[2];
  uint16_t raw[2] = {0, 0};  // active high, refreshed by product_keyinput

  // Invitation carried to the online lobby with automatic Start presses.
  std::string pending_invitation;
  uint32_t start_pulse = 0;

  // What the select says about a failure that would otherwise be only in the log.
  SelectNotice notice;

  OnlineLobbyModel lobby;
  uint32_t qualification_frames = 0;
  JpCombatResult last_online_result{};

  // Set once at start-up (the BIOS path again once the session has found its BIOS).
  std::string jp_rom_path;
  std::string bios_path;
  std::string jp_save_path;
  std::string module_path;  // the combat module's full path
  int32_t jp_tcp_port = 0;
  uint32_t label_digest = 0;  // the US menu label as the game draws it
  SelectionArtStore* art = nullptr;

  // Scripted input of the "quor_input" command: player 2 in bits 16..25, player 1 in bits 0..9.
  std::atomic<uint32_t> scripted_masks{0};
  std::atomic<uint8_t> scripted{0};
};

FrontEnd& front_end();

// Hook callbacks (GbaModHookFn).
int two_local_inputs(uint32_t pc, uint32_t thumb, CpuState* cpu);
int local_select_begin(uint32_t pc, uint32_t thumb, CpuState* cpu);
int local_fighter_input(uint32_t pc, uint32_t thumb, CpuState* cpu);
int local_vs(uint32_t pc, uint32_t thumb, CpuState* cpu);

// JP selection mode; the caller holds the front-end mutex.
void jp_entry(FrontEnd& fe, int32_t kind);
void leave_jp_selection(FrontEnd& fe);
void update_fighter_availability(FrontEnd& fe);

// Why no fighter can be confirmed (the Japanese cartridge or the combat module is not there), in
// words for the player; empty when both files are in place.
std::string fighters_unavailable_notice(const std::string& module_path, const std::string& jp_rom_path);
// What the select says when the combat module at module_path would not load (error_text: the
// loader's reason).
std::string module_load_notice(const std::string& module_path, const std::string& error_text);
// What the select says after a local match returned result < 0; message is the module's reason
// from the result block, empty when it gave none.
std::string combat_failure_notice(int32_t result, const char* message);

// RunOptions callbacks.
uint16_t product_keyinput(const tessel::KeyInputContext* context);
void combat_read_inputs(uint16_t inputs[2]);

// Returning to the guest caller through r14 (cpsr's T bit from its bit 0).
void return_to_guest_caller();
// Runs the hooked routine itself: the hook disabled by name around one dispatch of its PC.
void run_routine_under_hook(const char* hook_name, uint32_t pc);
// Calls a Thumb or ARM guest routine with up to four arguments and the sentinel return; the whole
// CPU state is saved and restored around it.
void call_guest_routine(uint32_t routine, const uint32_t* args, int count);

// Hook names.
extern const char kHookTwoLocalInputs[];
extern const char kHookTwoLocalSelections[];
extern const char kHookLocalFighterInput[];
extern const char kHookLocalSelectBegin[];

}  // namespace quor
