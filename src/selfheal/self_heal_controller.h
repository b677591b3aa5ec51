// Run-time recompilation of guest functions the static build missed: the
// overlay map the dispatcher consults, the heal worker that compiles off the
// frame loop, the table overlays are built against, and the native-set
// operations of the replay services. Off unless TESSEL_SELFHEAL_RECOMPILE asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/overlay_abi.h"

extern "C" {
// Runs the overlay installed for (pc, thumb); false when there is none.
bool self_heal_run_overlay(uint32_t pc, uint32_t thumb);
}

namespace tessel {

struct SelfHealCounters {
  uint64_t healed_native;
  uint64_t native_calls;
  uint64_t inflight;
  uint64_t failed;
};

// ((pc & ~1) << 1) | thumb.
constexpr uint64_t heal_key(uint32_t pc, bool thumb) { return (uint64_t{pc & ~1u} << 1) | (thumb ? 1u : 0u); }

// Once per session, after the report set-up. bios: the 16 KiB image or null.
// Throws std::system_error when the worker thread cannot be created.
void self_heal_start(const std::string& default_root, const std::string& rom_sha1, const uint8_t* bios);
// Joins the worker; installed overlays stay loaded but no longer run. Idempotent.
void self_heal_stop();
// At the start of every run step, on the guest thread.
void self_heal_install_finished();

// True when an overlay for (pc, thumb) is installed now (possibly just built).
bool self_heal_try_heal(uint32_t pc, bool thumb);
SelfHealCounters self_heal_counters();
// True when an overlay is installed for (pc, thumb); *calls gets its call count.
bool self_heal_is_native(uint32_t pc, bool thumb, uint64_t* calls);
bool self_heal_recompile_enabled();

// Replay services: the installed keys, sorted; tracking mode 0 (install at
// once), 1 (hold back until take_new_native), 2 (no background builds).
std::vector<uint64_t> self_heal_native_set();
std::vector<uint64_t> self_heal_take_new_native();
void self_heal_set_native_tracking(int mode);
bool self_heal_make_native(const std::vector<uint64_t>& keys, std::string* error);

// The self-heal state that the heal worker and the debug server reach from their own threads
// while a session runs (the controller, the miss log, the compiles' cancel flag). Whatever swaps
// the runtime's state out around another run leaves it live; that run must not reach it.
bool self_heal_shared_state(const void* variable);

// The table handed to every overlay (filled by self_heal_start).
const GbaOverlayCallbacks* self_heal_overlay_table();
// The overlay folder of the chosen back-end; empty while inactive.
std::string self_heal_overlay_folder();

}  // namespace tessel
