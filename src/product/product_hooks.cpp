#include "product/product_hooks.h"

#include <cstdio>
#include <exception>
#include <mutex>

#include "host/host_window.h"
#include "product/front_end.h"
#include "product/invite_handover.h"
#include "product/lobby_ui.h"
#include "product/product_game_command.h"
#include "product/us_cartridge.h"

namespace quor {

namespace {

// Hooks run inside generated code, which nothing may unwind through: a failure is reported and
// the guest routine runs as if the hook were not there (every hook returns to the guest caller
// only as its last step, so nothing of the guest state has moved yet).
template <GbaModHookFn Hook>
int guarded_hook(uint32_t pc, uint32_t thumb, CpuState* cpu) {
  try {
    return Hook(pc, thumb, cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor: hook at 0x%08X failed: %s\n", pc, e.what());
  } catch (...) {
    std::fprintf(stderr, "quor: hook at 0x%08X failed\n", pc);
  }
  return 0;
}

uint16_t guarded_keyinput(const tessel::KeyInputContext* context) {
  try {
    return product_keyinput(context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor: key input failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quor: key input failed\n");
  }
  return kKeyMask;
}

void guarded_overlay(tessel::HostOverlay& overlay) {
  try {
    selection_overlay_hook(overlay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor: select overlay failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quor: select overlay failed\n");
  }
}

// The selection mode, its cursors and confirmations live outside the guest and in no savestate
// section: a state taken or restored in the select would not bring it back.
const char* selection_savestate_refusal() {
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mutex);
  return fe.active ? "Savestates are off while the Japanese select is open." : nullptr;
}

// The combat module is handed the BIOS this session runs, however the session found it.
void store_session_images(const std::string& bios_path, const std::string&) {
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mutex);
  fe.bios_path = bios_path;
}

}  // namespace

std::span<const GuestHook> product_hooks() {
  static const GuestHook kHooks[] = {
      {kHookTwoLocalInputs, us::kTwoLocalInputsPc, guarded_hook<two_local_inputs>},
      {kHookTwoLocalSelections, us::kTwoLocalSelectionsPc, guarded_hook<local_vs>},
      {kHookLocalFighterInput, us::kLocalFighterInputPc, guarded_hook<local_fighter_input>},
      {kHookLocalSelectBegin, us::kLocalSelectBeginPc, guarded_hook<local_select_begin>},
  };
  return kHooks;
}

void install_product_hooks(tessel::RunOptions& options, const ProductPaths& paths) {
  FrontEnd& fe = front_end();
  {
    std::lock_guard<std::mutex> lock(fe.mutex);
    fe.jp_rom_path = paths.jp_rom_path;
    fe.bios_path = paths.bios_path;
    fe.jp_save_path = paths.jp_save_path;
    fe.module_path = paths.module_path;
    fe.jp_tcp_port = paths.jp_tcp_port;
    fe.label_digest = paths.label_digest;
  }
  for (const GuestHook& h : product_hooks()) {
    gba_mod_register_hook(h.name, h.pc, 1, h.callback);
    gba_mod_enable_hook(h.name, 1);
  }
  options.keyinput_provider = guarded_keyinput;
  options.overlay_hook = guarded_overlay;
  options.game_command_hook = product_game_command;
  options.savestate_refusal = selection_savestate_refusal;
  options.images_resolved = store_session_images;
  tessel::HostWindowExtensions extensions;
  extensions.make_lobby_ui = make_online_lobby_ui;
  extensions.invite_start = invite_start;
  extensions.invite_stop = invite_stop;
  tessel::set_host_window_extensions(extensions);
}

}  // namespace quor
