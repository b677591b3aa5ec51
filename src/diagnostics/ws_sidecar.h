// Widescreen sidecar: an experimental world-tile cache that lets the expanded
// view show a scrolling field wider than a background's 256-pixel wrap. It
// copies what a watched guest metatile routine draws and, for the metatiles
// just outside the 240-pixel picture, runs that routine itself in a sandbox
// (three scratch tilemaps in VRAM, guest RAM and CPU state put back after it).
// Its tile provider answers the wide composer for backgrounds 1 to 3 outside
// the picture. Guest addresses come from the environment.
#pragma once

#include <cstdint>
#include <string>

namespace gba {
class GbaBus;
}

namespace tessel {

// Tilemap entries of one metatile as the routine drew it: per layer (BG1,
// BG2, BG3) top-left, top-right, bottom-left, bottom-right.
struct WsMetatileEntries {
  uint16_t layer[3][4];
};

// Arms from TESSEL_WS_SIDECAR and the TESSEL_WS_SC_ settings; installs the
// function-entry hook and the view tile provider. Refuses (with a message) a
// tilemap pointer block that does not lie wholly in IWRAM. Once armed, stays
// armed; further calls do nothing.
void ws_sidecar_arm();
bool ws_sidecar_armed();
bool ws_sidecar_active();

// Function-entry hook: entry PC with the Thumb bit clear.
void ws_sidecar_on_entry(uint32_t pc);

// Between guest frames only, on the thread that runs the guest: the update
// fills the cache around the camera through the sandbox and switches the
// pillarbox; the sync copies the game's own tilemaps for the watched draws.
void ws_sidecar_update();
void ws_sidecar_sync();

// Runs the routine once for metatile (mx, my) into slot 0 of the scratch
// tilemaps. The caller owns the sandbox (the update sets it up). False when
// the routine did not return to the sentinel address.
bool ws_sidecar_draw_metatile(gba::GbaBus& bus, uint32_t value, int32_t mx, int32_t my, WsMetatileEntries& out);

// The view tile provider: bg 1..3, (x, y) relative to the picture's top-left.
int ws_sidecar_tile_provider(int bg, int x, int y, uint16_t* entry);
bool ws_sidecar_lookup_tile(int bg, int x, int y, uint16_t* entry);

// False when not armed, without a path or machine, or when the file cannot be
// created.
bool ws_sidecar_write_verify_report(const std::string& path, int extra_px);

// Counters and cache cells, for tests and the report.
struct WsSidecarCounters {
  uint64_t draws, syncs, active_calls, provider_calls, provider_hits;
};
WsSidecarCounters ws_sidecar_counters();
// The cached entry of world tile (x, y) for layer 0..2; false when the cell is
// empty or, with tagged, holds another tile (the sync fills cells untagged).
bool ws_sidecar_cached(int32_t x, int32_t y, int layer, uint16_t* entry, bool tagged = true);

// Little-endian halfword from EWRAM, IWRAM or VRAM; 0 elsewhere.
uint16_t ws_guest_read_u16(const gba::GbaBus& bus, uint32_t addr);

}  // namespace tessel
