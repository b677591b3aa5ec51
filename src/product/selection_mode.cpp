// JP selection mode: entering it from the US menu, the select scene's start, the two players'
// input in place of the US input routine, and the key-input provider.
#include <SDL.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/state_entry.h"
#include "host/host_window.h"
#include "product/front_end.h"
#include "product/menu_label.h"
#include "product/online_room.h"
#include "product/pending_invitation.h"
#include "product/us_cartridge.h"

namespace quor {

// run_routine_under_hook switches a hook off and on by its name, so these texts must stay the same
// as the names the hooks are registered under.
const char kHookTwoLocalInputs[] = "quor.two-local-inputs";
const char kHookTwoLocalSelections[] = "quor.two-local-selections";
const char kHookLocalFighterInput[] = "quor.local-fighter-input";
const char kHookLocalSelectBegin[] = "quor.local-select-begin";

// The object is built at the first call and shared by the guest hooks and the key-input code,
// which lock its mutex before they touch it. The helpers that take a FrontEnd& do not lock, and
// rely on their caller to hold it.
FrontEnd& front_end() {
  static FrontEnd fe;
  TESSEL_PROCESS_LIFETIME(fe, "the game host's front end: set up before run_game, kept from start-up to exit");
  return fe;
}

namespace {

// Fighters 0..22 and 24.
constexpr uint32_t kPortedFighters = 0x17FFFFF;

// What is wrong with a file the select needs ("" when it is a regular file): " not found.",
// " is not a file." or why it cannot be looked at.
std::string file_problem(const std::string& path) {
  if (path.empty()) return " not found.";
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // Tested before ec, which the library may also set for a missing file; the other way round, a
  // missing file would read as one that cannot be looked at.
  if (st.type() == std::filesystem::file_type::not_found) return " not found.";
  if (ec) return " cannot be read (" + ec.message() + ").";
  return st.type() == std::filesystem::file_type::regular ? std::string() : " is not a file.";
}

void reset_inputs(FrontEnd& fe) {
  fe.inputs[0] = PlayerInputState{};
  fe.inputs[1] = PlayerInputState{};
}

// Every way into or out of the select ends an open room, telling the peer; the caller holds
// the front-end mutex.
void close_online_room() {
  OnlineRoom& room = online_room();
  if (room.has_transport()) room.leave();
}

}  // namespace

// Ends a hooked guest routine as BX LR would: bit 0 of the link register selects Thumb or ARM
// state and is cleared from the address. An LR of 0x08001235 goes on at 0x08001234 in Thumb state.
// A hook calls this before it returns 1 without having run the routine.
void return_to_guest_caller() {
  const uint32_t lr = g_cpu.R[14];
  if (lr & 1u) {
    g_cpu.cpsr |= CPSR_T_BIT;
  } else {
    g_cpu.cpsr &= ~CPSR_T_BIT;
  }
  g_cpu.R[15] = lr & ~1u;
  runtime_call_should_return(g_cpu.R[15]);
}

// Runs the guest's own routine from inside the hook set on it. The hook is off during the
// dispatch, or the dispatch would enter it again without end; bit 0 of the address asks for Thumb
// state.
void run_routine_under_hook(const char* hook_name, uint32_t pc) {
  gba_mod_enable_hook(hook_name, 0);
  runtime_dispatch_with_exchange(pc | 1u);
  gba_mod_enable_hook(hook_name, 1);
}

// Calls a Thumb routine from host code with up to four arguments in R0 to R3; further ones are
// ignored. The whole CPU state is put back afterwards, so a result in R0 is lost and only what the
// routine wrote to memory remains.
void call_guest_routine(uint32_t routine, const uint32_t* args, int count) {
  const CpuState saved = g_cpu;
  for (int i = 0; i < count && i < 4; ++i) g_cpu.R[i] = args[i];
  g_cpu.cpsr |= CPSR_T_BIT;
  g_cpu.R[14] = us::kSentinelReturn | 1u;
  g_cpu.R[15] = routine;
  // The sentinel marks where the guest code ends and the host goes on. It stands in LR and on the
  // runtime's return stack, so this push and the cancel after the dispatch have to stay a pair.
  runtime_call_push_return(us::kSentinelReturn);
  runtime_dispatch_with_exchange(routine | 1u);
  runtime_call_cancel_return(us::kSentinelReturn);
  g_cpu = saved;
}

// Only the presence and kind of the two files are looked at, not their contents. Both problems are
// joined in one text, and an empty text means the fighters can be offered.
std::string fighters_unavailable_notice(const std::string& module_path, const std::string& jp_rom_path) {
  std::string text;
  if (jp_rom_path.empty()) {
    text = "No Japanese cartridge given. Start the game with --jp-rom and the path of your own Japanese "
           "cartridge dump.";
  } else if (const std::string problem = file_problem(jp_rom_path); !problem.empty()) {
    text = "Japanese cartridge " + jp_rom_path + problem +
           " Give --jp-rom the path of your own Japanese cartridge dump.";
  }
  if (const std::string problem = file_problem(module_path); !problem.empty()) {
    if (!text.empty()) text += " ";
    text += "Combat module " + module_path + problem + " Install the game again to bring it back.";
  }
  return text;
}

void update_fighter_availability(FrontEnd& fe) {
  std::string why;
  try {
    why = fighters_unavailable_notice(fe.module_path, fe.jp_rom_path);
  } catch (const std::exception& e) {
    // Inside a guest hook nothing may unwind: report and offer no fighter.
    why = e.what();
  }
  // One bit per fighter. With a problem in either file the mask is 0, so the select still opens
  // but offers nobody.
  fe.selection.available = why.empty() ? kPortedFighters : 0;
  if (why.empty()) return;
  // Said once each time the select opens, not at each of its two starts.
  if (show_select_notice(fe.notice, why)) std::fprintf(stderr, "quor: %s\n", why.c_str());
}

// Opens the select by setting the front end's state first and then writing the guest's own state
// words, which take the US game to its select state. The calls in this document are made with the
// front-end mutex held.
void jp_entry(FrontEnd& fe, int32_t kind) {
  fe.selection.reset(13, 22, kind == kEntryTraining);
  reset_inputs(fe);
  fe.entry_kind = kind;
  fe.active = 1;
  update_fighter_availability(fe);
  fe.inputs[0].update(fe.raw[0]);
  fe.inputs[1].update(fe.raw[1]);
  bus_write_u8(us::kModeByte, 6);
  bus_write_u8(us::kLinkByte, 0);
  // The guest counts fighters from 1: fighter 4 is stored as 5, and local_select_begin takes the 1
  // off again.
  bus_write_u8(us::kFighter1Byte, static_cast<uint8_t>(fe.selection.fighter1 + 1));
  bus_write_u8(us::kFighter2Byte, static_cast<uint8_t>(fe.selection.fighter2 + 1));
  bus_write_u32(us::kSceneWord, 7);
  bus_write_u32(us::kStateWord, us::kStateSelect);
  bus_write_u32(us::kSubstateWord, 0);
  if (kind != kEntryOnlineLobby) {
    std::printf("jp_entry: %s -> JP character select\n", kind == kEntryTraining ? "training" : "local VS");
    std::fflush(stdout);
    return;
  }
  // A room left from an earlier visit is ended before the lobby is reset and given to the window,
  // so the new lobby does not start with the old peer.
  close_online_room();
  fe.last_online_result = JpCombatResult{};
  fe.qualification_frames = 0;
  fe.lobby.reset();
  tessel::host_window_attach_lobby(&fe.lobby);
  std::printf("jp_entry: %s -> JP character select\n", "online lobby");
  std::fflush(stdout);
}

// Closes the select from the host's side. The state word is left alone; only the scene and
// substate words are written to send the guest on its way out.
void leave_jp_selection(FrontEnd& fe) {
  fe.active = 0;
  fe.entry_kind = kEntryNone;
  close_online_room();
  tessel::host_window_attach_lobby(nullptr);
  bus_write_u32(us::kSceneWord, 4);
  bus_write_u32(us::kSubstateWord, 10);
}

// Returning 0 lets the US input routine run; returning 1 replaces it, and return_to_guest_caller
// must have set the guest's next address by then. The mutex is held for the whole call, which the
// helpers called from here depend on.
int two_local_inputs(uint32_t, uint32_t, CpuState*) {
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mutex);
  age_select_notice(fe.notice);
  uint32_t s = bus_read_u32(us::kStateWord);
  set_invitation_busy(!fe.active && s > us::kStateMainMenu ? 1 : 0);
  if ((fe.active || s <= us::kStateMainMenu) && s == us::kStateMainMenu) {
    rewrite_menu_label(guest_bus_bytes(), fe.label_digest);
  }
  if (!fe.pending_invitation.empty()) {
    // An invitation that arrives while the select is open closes it first. The text stays pending,
    // and the branch below takes it up once the game is back at the main menu.
    if (fe.active && s == us::kStateSelect) {
      leave_jp_selection(fe);
      return_to_guest_caller();
      return 1;
    }
    if (!fe.active && s == us::kStateMainMenu && bus_read_u8(us::kMenuReadyByte) == 3) {
      jp_entry(fe, kEntryOnlineLobby);
      // A link is outside input: nothing is sent until the player has seen where and agreed.
      fe.lobby.offer_link_join(fe.pending_invitation);
      fe.pending_invitation.clear();
      fe.start_pulse = 0;
      // s was read before jp_entry changed the guest's state. Left at the main menu value, it
      // would make the test further down close the select that was just opened.
      s = us::kStateSelect;
    }
  }
  const uint8_t m2 = static_cast<uint8_t>(bus_read_u8(us::kMenuByte2));
  const uint8_t m1 = static_cast<uint8_t>(bus_read_u8(us::kMenuByte1));
  const int32_t kind = fe.watcher.step(s, m1, m2);
  if (!fe.active) {
    if (kind == kEntryNone) return 0;
    jp_entry(fe, kind);
  }
  // The guest has gone back to its title or menu by itself, so only the host's side is closed;
  // unlike leave_jp_selection, this writes no guest words.
  if (s == us::kStateTitle || s == us::kStateTitleMenu || s == us::kStateMainMenu) {
    fe.active = 0;
    fe.entry_kind = kEntryNone;
    close_online_room();
    tessel::host_window_attach_lobby(nullptr);
    return 0;
  }
  for (int n = 0; n < 2; ++n) {
    fe.inputs[n].update(fe.raw[n]);
    write_guest_input_state(fe.inputs[n], n);
  }
  return_to_guest_caller();
  return 1;
}

int local_select_begin(uint32_t, uint32_t, CpuState*) {
  FrontEnd& fe = front_end();
  {
    std::lock_guard<std::mutex> lock(fe.mutex);
    if (!fe.active) return 0;
    fe.selection.reset(2, 10, fe.entry_kind == kEntryTraining);
    update_fighter_availability(fe);
    uint8_t* cursors[2] = {&fe.selection.cursor1, &fe.selection.cursor2};
    uint8_t* fighters[2] = {&fe.selection.fighter1, &fe.selection.fighter2};
    for (int n = 0; n < 2; ++n) {
      // A byte of 0 wraps to 255 and is dropped by the test below with the other values out of
      // range, so the choice made by the reset stays.
      const uint8_t f = static_cast<uint8_t>(bus_read_u8(us::kFighter1Byte + static_cast<uint32_t>(n)) - 1);
      if (f > 24) continue;
      // Fighter 23 has no cell: the fighter is taken and the cursor stays where it was reset.
      const int cell = roster_cell_of(f);
      *fighters[n] = f;
      if (cell >= 0) *cursors[n] = static_cast<uint8_t>(cell);
    }
  }
  // Runs after the lock's block has ended: guest code can lead back into hooks that lock the same
  // mutex, and std::mutex cannot be locked twice by one thread.
  run_routine_under_hook(kHookLocalSelectBegin, us::kLocalSelectBeginPc);
  return 1;
}

// Writes player 2's keys to the guest word that R2 points at and then runs the routine. Outside a
// battle, with R1 other than 1, or with an address that is not one of the three, it returns 0 and
// changes nothing.
int local_fighter_input(uint32_t, uint32_t, CpuState* cpu) {
  FrontEnd& fe = front_end();
  {
    std::lock_guard<std::mutex> lock(fe.mutex);
    if (!fe.active || bus_read_u32(us::kStateWord) != us::kStateBattle || cpu->R[1] != 1) return 0;
    const uint32_t r2 = cpu->R[2];
    const PlayerInputState& p2 = fe.inputs[1];
    if (r2 == us::kBattleInput2) {
      bus_write_u32(r2, p2.current);
    } else if (r2 == us::kBattleInput2Pressed) {
      bus_write_u32(r2, p2.pressed);
    } else if (r2 == us::kBattleInput2Quick) {
      bus_write_u32(r2, p2.quick);
    } else {
      return 0;
    }
  }
  run_routine_under_hook(kHookLocalFighterInput, us::kLocalFighterInputPc);
  return 1;
}

uint16_t product_keyinput(const tessel::KeyInputContext*) {
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mutex);
  std::string handed;
  if (take_pending_invitation(handed)) {
    fe.pending_invitation = std::move(handed);
    fe.start_pulse = 0;
  }
  if (!fe.pending_invitation.empty() && !fe.active) {
    fe.raw[0] = fe.raw[1] = 0;
    if (bus_read_u32(us::kStateWord) <= 3) {
      ++fe.start_pulse;
      // Start is down for counts 1 and 2, then 60 to 62, 120 to 122 and so on, so the game sees
      // separate presses and not one key held down.
      if (fe.start_pulse % 60 < 3) {
        fe.raw[0] = kKeyStart;
        return static_cast<uint16_t>(kKeyMask & ~kKeyStart);
      }
    }
    return kKeyMask;
  }
  if (fe.scripted.load() != 0) {
    const uint32_t masks = fe.scripted_masks.load();
    // The low half of the word is player 1 and the high half player 2: 0x00020001 gives raw[0] = 1
    // and raw[1] = 2. A set bit means pressed in raw, while the GBA register returned below clears
    // the bit of a pressed key.
    fe.raw[0] = static_cast<uint16_t>(masks & kKeyMask);
    fe.raw[1] = static_cast<uint16_t>((masks >> 16) & kKeyMask);
    return static_cast<uint16_t>(~fe.raw[0] & kKeyMask);
  }
  fe.raw[0] = fe.raw[1] = 0;
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    uint32_t both = 0;
    tessel::host_window_sample_keyinput(&both);
    fe.raw[0] = static_cast<uint16_t>(both & kKeyMask);
    fe.raw[1] = static_cast<uint16_t>((both >> 16) & kKeyMask);
  }
  return kKeyMask;
}

void combat_read_inputs(uint16_t inputs[2]) {
  // Called from the combat module's generated code: nothing may unwind from here.
  inputs[0] = inputs[1] = 0;
  try {
    // Called for what it leaves in fe.raw; its return value is not needed. It locks the mutex
    // itself, so the lock below must come after it. If it throws, both inputs stay 0, which means
    // no keys.
    product_keyinput(nullptr);
    FrontEnd& fe = front_end();
    std::lock_guard<std::mutex> lock(fe.mutex);
    inputs[0] = fe.raw[0];
    inputs[1] = fe.raw[1];
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor: key input failed: %s\n", e.what());
  }
}

}  // namespace quor
