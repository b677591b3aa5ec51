/*
 * Puts a requested match into the running cartridge and steers it from two hooks on guest code.
 * setup_jp_combat must run before the session, since the hooks take the request and every flag
 * from the one driver state it resets. Each call of the cartridge's input routine then moves the
 * match along: count up to the start, write the start values, watch for the end, fetch both
 * players' keys and store them through the guest's own routine. A hook ends the session by raising
 * a host window flag, and a failure's text waits in the driver state until run_jp_combat reports
 * it.
 */
#include "quorduel/jp_combat_driver.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/state_entry.h"
#include "product/front_end.h"
#include "product/jp_cartridge.h"
#include "quorduel/jp_game_command.h"
#include "quorduel/jp_match_state.h"

namespace quor {

const char kHookJpTwoInputs[] = "quor.jp-two-inputs";
const char kHookJpLocalRight[] = "quor.jp-local-right";

namespace {

// Both the value written at the start and the one drive_inputs compares against afterwards, so a
// fight counts as over once the guest's word differs from it.
uint32_t start_state(const JpCombatRequest& r) { return r.training == 1 ? jp::kStateTraining : jp::kStateVersus; }

void write_start_values(const JpCombatRequest& r) {
  const bool training = r.training == 1;
  bus_write_u32(jp::kFightState, start_state(r));
  bus_write_u32(jp::kSubstate, 0);
  bus_write_u32(jp::kStateWord2, 0);
  bus_write_u8(jp::kMatchFlag, 1);
  bus_write_u8(jp::kMatchMode, training ? 2 : 6);
  const uint8_t fighters[2] = {r.fighter1, r.fighter2};
  for (uint32_t s = 0; s < 2; ++s) {
    bus_write_u8(jp::kChosenFighters + s, fighters[s]);
    bus_write_u8(jp::kSideByteA + s, 4);
    bus_write_u8(jp::kSideByteB + s, 0);
    // Three bytes per side, four apart: side 1 fills 0x03007608 to 0x0300760A, and the fourth byte
    // of each group is left alone.
    for (uint32_t j = 0; j < 3; ++j) bus_write_u8(jp::kSideGauges + 4 * s + j, 100);
    bus_write_u8(jp::kSideByteC + s, 225);
  }
  bus_write_u8(jp::kTrailer1, 0);
  bus_write_u8(jp::kTrailer2, 0);
}

void register_hook(const char* name, uint32_t pc, GbaModHookFn fn) {
  // A refused hook has to stop the setup: without the input hook nothing would count calls, so the
  // fight would never be started.
  if (gba_mod_register_hook(name, pc, 1, fn) == 0) {
    throw std::runtime_error(std::string("cannot register the guest hook ") + name);
  }
  gba_mod_enable_hook(name, 1);
}

}  // namespace

JpDriverState& jp_driver() {
  static JpDriverState* state = new JpDriverState;  // lives until the process ends
  TESSEL_PROCESS_LIFETIME(state, "the match driver: setup_jp_combat starts every field afresh before run_game");
  return *state;
}

void setup_jp_combat(tessel::RunOptions& options, const JpCombatRequest* request, const JpModuleIdentity& identity) {
  JpDriverState& d = jp_driver();
  // Copies the struct only; what its pointers refer to, such as the paths, stays the caller's.
  d.request = *request;
  d.frame_counter = 0;
  d.session_frames = 0;
  d.failure.clear();
  d.refused_save.clear();
  d.refused_save_what.clear();
  d.started = 0;
  d.ended = 0;
  // Left over from an online match, this would keep a later local match running after its fight
  // ended.
  d.scripted_pair = 0;
  d.scripted.store(0);
  d.scripted_masks.store(0);
  d.inputs[0] = d.inputs[1] = 0;

  static std::once_flag provider_once;
  TESSEL_PROCESS_LIFETIME(provider_once, "the match-state provider, registered once per process");
  // If the registration throws, the flag stays unset and the next setup tries again.
  std::call_once(provider_once, [] { register_jp_match_state(); });

  if (request->training == 1) {
    options.title = "Velkan Quor Orvane / Tarnhold - Training";
  } else if (request->window.online != 0) {
    options.title = "Velkan Quor Orvane / Tarnhold - Online VS";
  } else {
    options.title = "Velkan Quor Orvane / Tarnhold - Local VS";
  }
  options.expected_rom_sha1 = identity.jp_rom_sha1;
  options.replay_capture_default = 0;
  options.game_command_hook = jp_game_command;
  // The host's own debug port; the match serves one only on the request's port.
  options.observe_port_from_environment = 0;
  // A windowed match ends inside the game host's frame loop, whose picture must not wait for the
  // match's disk: its last writes finish on the writer while the host goes on.
  if (request->window.window != nullptr) options.finish_writes_at_end = 0;

  adopt_borrowed_window(request->window);
  // A windowed match shows nothing and plays nothing until the fight starts.
  set_presentation_enabled(request->window.window == nullptr);

  for (const GuestHook& h : jp_hooks()) register_hook(h.name, h.pc, h.callback);
}

std::span<const GuestHook> jp_hooks() {
  // Static because the returned span only points at the table.
  static const GuestHook kHooks[] = {
      {kHookJpTwoInputs, jp::kInputRoutinePc, jp_two_inputs},
      {kHookJpLocalRight, jp::kRightSideRoutinePc, jp_local_right},
  };
  return kHooks;
}

namespace {

// Steps 1 to 3 of the input hook: the fight's start, its end, a local frame limit and the keys.
void drive_inputs(JpDriverState& d) {
  const JpCombatRequest& r = d.request;
  if (!d.started) {
    d.frame_counter += 1;
    // Calls 1 to 119 only count; the 120th writes the start values.
    if (d.frame_counter >= kJpStartCalls) {
      d.frame_counter = kJpStartCalls;
      write_start_values(r);
      d.started = 1;
      d.inputs[0] = d.inputs[1] = 0;
      set_presentation_enabled(true);
      std::printf("jp_combat: native fighters %u / %u, %s, no serial\n", r.fighter1, r.fighter2,
                  r.training == 1 ? "training" : "versus");
      std::fflush(stdout);
    }
  }
  // In the starting call this reads back the value just written, so an end shows on a later call
  // at the earliest.
  if (d.started && bus_read_u32(jp::kFightState) != start_state(r)) {
    d.ended = 1;
    if (!d.scripted_pair) request_session_end();
  }
  // Online, the match loop turns the limit into an end frame both sides agree on.
  d.session_frames += 1;
  // The count includes the calls before the start: a limit of 600 leaves 481 calls from the start
  // on. Zero means no limit.
  if (r.max_frames != 0 && !d.scripted_pair && d.session_frames >= r.max_frames) request_session_end();
  if (d.scripted.load() != 0) {
    const uint32_t masks = d.scripted_masks.load();
    // Ten key bits each: masks of 0x00020001 give player 1 0x001 and player 2 0x002.
    d.inputs[0] = static_cast<uint16_t>(masks & 0x3FF);
    d.inputs[1] = static_cast<uint16_t>((masks >> 16) & 0x3FF);
  } else {
    // Cleared first, so that before the start, or without a callback, no key of the previous call
    // stays held.
    d.inputs[0] = d.inputs[1] = 0;
    if (d.started && r.read_inputs != nullptr) r.read_inputs(d.inputs);
  }
}

void stop_on_failure(JpDriverState& d, const char* what) {
  // The first failure is kept, as later ones may only follow from it. The keys are cleared because
  // the hook still hands them to the guest after this.
  if (d.failure.empty()) d.failure = what;
  d.inputs[0] = d.inputs[1] = 0;
  request_session_end();
}

}  // namespace

int jp_two_inputs(uint32_t, uint32_t, CpuState*) {
  JpDriverState& d = jp_driver();
  // Called from generated code, which nothing may unwind through.
  try {
    drive_inputs(d);
  } catch (const std::exception& e) {
    stop_on_failure(d, e.what());
  } catch (...) {
    stop_on_failure(d, "the input callback failed");
  }
  // Reached after a failure too: the guest runs on until the session sees the stop request, and
  // its caller expects the routine to have returned.
  const uint32_t player1[2] = {jp::kInputBlock1, d.inputs[0]};
  call_guest_routine(jp::kStoreKeysPc, player1, 2);
  const uint32_t player2[2] = {jp::kInputBlock2, d.inputs[1]};
  call_guest_routine(jp::kStoreKeysPc, player2, 2);
  return_to_guest_caller();
  return 1;
}

int jp_local_right(uint32_t, uint32_t, CpuState* cpu) {
  JpDriverState& d = jp_driver();
  // Before the start and in training, 0 is returned with the guest untouched, so player 2's keys
  // drive the right side only in a started versus match.
  if (!d.started || d.request.training == 1) return 0;
  const uint32_t args[2] = {cpu->R[0] + jp::kRightRecordOffset, jp::kInputBlock2};
  call_guest_routine(jp::kHumanRightPc, args, 2);
  return_to_guest_caller();
  return 1;
}

void set_scripted_inputs(uint16_t player1, uint16_t player2) {
  JpDriverState& d = jp_driver();
  d.scripted_pair = 1;
  // The masks are stored before the flag, so a hook that sees the flag finds them. Player 1 at
  // 0x001 and player 2 at 0x3FF pack to 0x03FF0001.
  d.scripted_masks.store(((uint32_t{player2} << 16) & 0x3FFFFFFu) | (player1 & 0x3FFu));
  d.scripted.store(1);
}

bool jp_combat_ended() { return jp_driver().ended != 0; }

void adopt_borrowed_window(const tessel::BorrowedWindow& window) {
  // Cleared on each change of window, so a stop or close from one match cannot end the next.
  // run_jp_combat therefore reads quit_requested before its cleanup comes here.
  tessel::host_window_stop_request = false;
  tessel::host_window_close_seen = false;
  if (window.window == nullptr && window.renderer == nullptr && window.bindings == nullptr) {
    tessel::host_window_clear_borrowed();
  } else {
    tessel::host_window_set_borrowed(window);
  }
  tessel::g_host_output_enabled = true;
}

void set_presentation_enabled(bool on) { tessel::g_host_output_enabled = on; }

bool quit_requested() { return tessel::host_window_close_seen; }

// Only sets a flag, so the hook call that asks for the end still runs to its own end.
void request_session_end() { tessel::host_window_stop_request = true; }

}  // namespace quor
