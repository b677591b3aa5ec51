// Widescreen tilemap-provenance probe: a developer instrument for the
// expanded view. Watches a guest metatile-drawing routine (addresses from the
// environment), records which world metatile each slot of a 32x32 tilemap was
// last drawn from, and writes a text report on whether the tiles left and
// right of the 240-pixel picture come from the right world columns.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// One tilemap slot's last drawing source.
struct WsOwnerSlot {
  int16_t world_x;
  int16_t world_y;
  uint8_t valid;
  uint8_t spare;
};

// Arms from TESSEL_WS_PROBE_DRAWMETATILE (and the report-only variables);
// installs the function-entry hook. Does nothing once armed or without an
// address.
void ws_probe_arm();
bool ws_probe_armed();
// Function-entry hook: entry PC with the Thumb bit clear.
void ws_probe_on_entry(uint32_t pc);
// False when not armed, without a path or machine, or when the file cannot be
// created.
bool ws_probe_write_report(const std::string& path, int extra_px);

// A number with C-style base prefix from the environment; absent or empty is 0.
uint32_t ws_env_u32(const char* name);
// Slot owner of tilemap slot 0..1023 (tests and the report).
const WsOwnerSlot& ws_probe_slot(uint32_t slot);
uint64_t ws_probe_draws();

}  // namespace tessel
