// The select scene's per-frame hook: steps the roster cursors and, once both fighters are
// chosen, hands the match to the combat module while the US game waits inside this hook.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/control_bindings.h"
#include "host/host_window.h"
#include "platform/dynamic_library.h"
#include "product/front_end.h"
#include "product/pending_invitation.h"
#include "product/us_cartridge.h"

namespace quor {

namespace {

// Loaded once on first use and never freed; a failed load is not retried.
struct CombatModule {
  std::once_flag once;
  tessel::platform::DynamicLibrary library;
};

CombatModule& combat_module() {
  static CombatModule* module = new CombatModule;  // lives until the process ends
  return *module;
}

QuorRunJpCombatFn bind_run_jp_combat(const std::string& path, unsigned long& error_number, std::string& error_text) {
  CombatModule& m = combat_module();
  std::call_once(m.once, [&m, &path]() { m.library.open(path); });
  void* p = m.library.symbol("QuorRunJpCombat");
  error_number = m.library.error_number();
  error_text = m.library.error_text();
  return reinterpret_cast<QuorRunJpCombatFn>(p);
}

void fill_name(char (&out)[kPlayerNameBytes], const char* name) {
  std::memset(out, 0, sizeof out);
  std::strncpy(out, name, sizeof out - 1);
}

bool both_chosen(const LocalSelection& s) {
  return s.start && s.fighter1 < 32 && s.fighter2 < 32 && s.confirmable(s.fighter1) && s.confirmable(s.fighter2);
}

}  // namespace

int local_vs(uint32_t, uint32_t, CpuState*) {
  FrontEnd& fe = front_end();
  std::unique_lock<std::mutex> lock(fe.mutex);
  if (!fe.active) return 0;
  LocalSelection& sel = fe.selection;
  uint8_t changed = 0;
  if (fe.entry_kind == kEntryOnlineLobby) {
    if (fe.lobby.leave_requested) {
      leave_jp_selection(fe);
      return_to_guest_caller();
      return 1;
    }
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
  const std::string rom = fe.jp_rom_path;
  const std::string bios = fe.bios_path;
  const std::string save = fe.jp_save_path;
  const std::string module_path = fe.module_path;
  request.rom_path = rom.c_str();
  request.bios_path = bios.c_str();
  request.save_path = save.c_str();
  request.tcp_port = fe.jp_tcp_port;
  request.training = fe.entry_kind == kEntryTraining ? 1 : 0;
  request.fighter1 = static_cast<uint8_t>(sel.fighter1 + 1);
  request.fighter2 = static_cast<uint8_t>(sel.fighter2 + 1);
  request.read_inputs = combat_read_inputs;
  fill_name(request.player1_name, "Player 1");
  fill_name(request.player2_name, "Player 2");
  request.handoff = CombatSocketHandoff{};
  request.result = nullptr;
  request.qualification_frames = 0;
  request.max_frames = 0;
  lock.unlock();

  unsigned long error_number = 0;
  std::string error_text;
  const QuorRunJpCombatFn run = bind_run_jp_combat(module_path, error_number, error_text);
  int32_t result = kJpCombatFailed;
  if (run == nullptr) {
    std::fprintf(stderr, "JP combat module load failed: %lu\n", error_number);
    if (!error_text.empty()) std::fprintf(stderr, "%s\n", error_text.c_str());
  } else {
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
    exchange_invitation_busy(1);
    result = run(&request);
    exchange_invitation_busy(0);
    tessel::host_window_reclaim();
    if (result == kJpCombatWindowClosed && SDL_WasInit(SDL_INIT_EVENTS) != 0) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  }
  std::fprintf(stderr, "local_vs: JP combat returned %d\n", result);

  lock.lock();
  sel.ready1 = sel.ready2 = 0;
  sel.confirm_frames = 0;
  sel.start = 0;
  fe.inputs[0] = PlayerInputState{};
  fe.inputs[1] = PlayerInputState{};
  for (int n = 0; n < 2; ++n) {
    fe.inputs[n].update(fe.raw[n]);
    write_guest_input_state(fe.inputs[n], n);
  }
  return_to_guest_caller();
  return 1;
}

}  // namespace quor
