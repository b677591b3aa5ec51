// The Japanese combat driver: boots the cartridge, writes the chosen fighters and mode once its
// input routine has run 120 times, feeds both players' keys through the cartridge's own input
// routine, plays the right side from player 2's keys in versus, and ends the session when the
// fight state leaves its start value. Process-wide state of the module; everything but the
// scripted masks runs on the thread that runs the guest.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "host/host_window.h"
#include "product/guest_hook.h"
#include "product/jp_combat_request.h"
#include "runtime/runtime_abi.h"
#include "session/run_options.h"

namespace quor {

constexpr uint32_t kJpStartCalls = 120;

struct JpDriverState {
  JpCombatRequest request{};
  uint32_t frame_counter = 0;
  uint32_t session_frames = 0;  // input-routine calls this session; the request's max_frames ends it
  uint8_t started = 0;
  uint8_t ended = 0;
  uint8_t scripted_pair = 0;
  std::atomic<uint8_t> scripted{0};
  std::atomic<uint32_t> scripted_masks{0};  // player 2 in bits 16..25, player 1 in bits 0..9
  uint16_t inputs[2] = {0, 0};
  std::string failure;  // what stopped the session from inside a hook; empty when nothing did
  // Why the session refused the save it was given (its path and what is wrong with it).
  std::string refused_save;
  std::string refused_save_what;
};

JpDriverState& jp_driver();

// The expected SHA-1 of the Japanese cartridge (RunOptions::expected_rom_sha1).
struct JpModuleIdentity {
  const char* jp_rom_sha1 = "";
  const char* jp_rom_sha256 = "";
  const char* bios_sha1 = "";
};

// Copies the request, resets the driver, registers the match-state provider once per process
// (throws std::runtime_error with the registry's message when refused), fills the session's
// options, adopts the lent window and registers and enables both hooks.
void setup_jp_combat(tessel::RunOptions& options, const JpCombatRequest* request, const JpModuleIdentity& identity);

// Never throw: a failure inside ends the session with the failure kept in the driver state.
int jp_two_inputs(uint32_t pc, uint32_t thumb, CpuState* cpu);
int jp_local_right(uint32_t pc, uint32_t thumb, CpuState* cpu);

// Online loop: both masks come from the caller; the end of the fight no longer ends the session.
void set_scripted_inputs(uint16_t player1, uint16_t player2);
bool jp_combat_ended();

// The module's window: the lent window and the flags its event pump and presenter follow.
void adopt_borrowed_window(const tessel::BorrowedWindow& window);
void set_presentation_enabled(bool on);
bool quit_requested();
void request_session_end();

// Hook names and the fight's start values.
extern const char kHookJpTwoInputs[];
extern const char kHookJpLocalRight[];

// The two hooks on the Japanese cartridge, registered and enabled by setup_jp_combat;
// config/jp.toml and the fixture cartridge's config/jp_fight.toml name the same points.
std::span<const GuestHook> jp_hooks();

}  // namespace quor
