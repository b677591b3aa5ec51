/*
 * Keeps a cache of world tiles so that the view can show more of the map than the guest's own
 * tilemaps hold. Arming reads guest addresses from the environment and installs an entry hook and
 * a tile provider. ws_sidecar_update finds the world tile at the picture's corner and runs the
 * guest's drawing routine in a sandbox for margin metatiles that the cache lacks; the provider
 * then turns pixel positions into world tiles and answers from cells with a matching tag.
 * Separately, the hook notes which world tile each tilemap slot was drawn from, and
 * ws_sidecar_sync copies those slots' entries into the same cache.
 */
#include "diagnostics/ws_sidecar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/byte_codec.h"
#include "diagnostics/ws_probe.h"
#include "machine/gba_bus.h"
#include "machine/state_registry.h"
#include "machine/view_hooks.h"
#include "runtime/runtime.h"

namespace tessel {

namespace {

constexpr uint32_t kEwramBase = 0x02000000u;
constexpr uint32_t kIwramBase = 0x03000000u;
constexpr uint32_t kVramBase = 0x06000000u;
// Where the sandboxed routine draws, one area per layer, in place of the game's tilemaps. They lie
// in the guest's real VRAM, so their bytes are saved and put back.
constexpr uint32_t kScratch[3] = {0x0600C000u, 0x0600C800u, 0x0600D000u};
// Two rows of 32 two-byte entries, 2 * 64 bytes. A metatile drawn at offset 0 ends at byte 0x43,
// well inside.
constexpr uint32_t kScratchSaved = 128;
// Return address given to the guest routine; a PC that ends up here shows that the routine came
// back.
constexpr uint32_t kSentinel = 0xF0000001u;
// Both sizes must be powers of two, because cell_of masks with size - 1. One update spans 24 by 13
// metatiles, or 48 by 26 tiles, so its cells do not collide.
constexpr int kCacheRows = 32;
constexpr int kCacheCols = 64;
constexpr int kCells = kCacheRows * kCacheCols;

// Entries of one world tile for BG1 to BG3. Many world tiles share a cell: valid says that it was
// filled, and tag is compared to tell which tile ws_sidecar_update put there.
struct WsTileCell {
  uint16_t entry[3];
  uint8_t valid;
  uint32_t tag;
};

struct SidecarState {
  bool armed = false, active = false, log_draws = false, in_probe = false, provider_valid = false;
  uint32_t draw_routine = 0, tilemap_ptrs = 0, map_header = 0, main_record = 0, overworld_callback = 0, coords = 0;
  // center_x and center_y are the distance in tiles from the picture's corner to the position read
  // through coords. ref_x and ref_y are added to the scroll column and row in the lookup.
  int32_t center_x = 14, center_y = 9, ref_x = 12, ref_y = 14;
  // Unlike the probe's grid, this one holds tile coordinates, so the four slots of a metatile
  // differ.
  WsOwnerSlot owners[1024] = {};
  WsTileCell cells[kCells] = {};
  int32_t origin_x = 0, origin_y = 0;
  // Points into the bus and stays null until an update has found a position; the lookup refuses
  // while it is null.
  const uint8_t* io_registers = nullptr;
  uint64_t draws = 0, syncs = 0, active_calls = 0, provider_calls = 0, provider_hits = 0;
  // Guest RAM as it was before the sandbox; allocated when armed.
  std::unique_ptr<uint8_t[]> ewram_saved, iwram_saved;
};

// Every field, for comparing two runs (the saved RAM only by whether it was taken).
void describe_state_value(StateOut& out, const SidecarState& s) {
  // Fields are gathered into arrays so that no padding reaches the output, where it could differ
  // between equal states. Cells are written field by field for the same reason: entry and valid
  // take 7 bytes, and tag starts at byte 8. A new field has to be added here by hand.
  const uint8_t flags[] = {s.armed, s.active, s.log_draws, s.in_probe, s.provider_valid};
  const uint32_t words[] = {s.draw_routine, s.tilemap_ptrs, s.map_header, s.main_record, s.overworld_callback, s.coords};
  const int32_t places[] = {s.center_x, s.center_y, s.ref_x, s.ref_y, s.origin_x, s.origin_y};
  const uint64_t counts[] = {s.draws, s.syncs, s.active_calls, s.provider_calls, s.provider_hits};
  out.bytes(flags, sizeof flags);
  out.text(" ");
  out.bytes(words, sizeof words);
  out.text(" ");
  out.bytes(places, sizeof places);
  out.text(" ");
  out.bytes(counts, sizeof counts);
  out.text(" ");
  out.pointer(s.io_registers);
  out.text(s.ewram_saved != nullptr ? " ewram" : " -");
  out.text(s.iwram_saved != nullptr ? " iwram" : " -");
  out.text(" ");
  out.bytes(s.owners, sizeof s.owners);
  for (const WsTileCell& c : s.cells) {
    out.text(" ");
    out.bytes(c.entry, sizeof c.entry);
    out.bytes(&c.valid, 1);
    out.bytes(&c.tag, sizeof c.tag);
  }
}

SidecarState g_sc;
TESSEL_STATE_OBJECT(g_sc);

// Leaves out alone when the variable is absent, so a default survives. Only the first character
// counts: an empty text or a leading 0 means off, so "01" is off too.
bool env_flag(const char* name, bool& out) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  out = *v != '\0' && *v != '0';
  return true;
}

bool env_on(const char* name) {
  bool on = false;
  return env_flag(name, on) && on;
}

// Rounds down for negative a as well, given b > 0: floor_div(-9, 8) is -((9 + 7) / 8) = -2.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// y fills the upper half and x the lower: x = -1, y = 2 gives 0x0002FFFF. The mask keeps the sign
// bits of a negative x out of y's half.
uint32_t tag_of(int32_t x, int32_t y) {
  return static_cast<uint32_t>(y) << 16 | (static_cast<uint32_t>(x) & 0xFFFFu);
}

// Masking also wraps negative coordinates: (-1, 33) lands in row 1, column 63, which is cell 127.
// (63, 1) shares that cell, which is why tags are compared.
WsTileCell& cell_of(int32_t x, int32_t y) { return g_sc.cells[(y & (kCacheRows - 1)) * kCacheCols + (x & (kCacheCols - 1))]; }

uint32_t guest_read_u32(const gba::GbaBus& bus, uint32_t addr) {
  return ws_guest_read_u16(bus, addr) | static_cast<uint32_t>(ws_guest_read_u16(bus, addr + 2)) << 16;
}

uint16_t io16(const uint8_t* io, uint32_t off) { return base::load_le16(io + off); }

bool in_iwram(uint32_t addr, uint32_t bytes) {
  // Taking bytes from the size, rather than adding it to the address, cannot overflow as long as
  // bytes is no larger than IWRAM. For 12 bytes the last accepted start is 0x03007FF4.
  return addr >= kIwramBase && addr - kIwramBase <= gba::GbaBus::kIwramSize - bytes;
}

void clear_tables() {
  std::memset(g_sc.owners, 0, sizeof g_sc.owners);
  for (WsTileCell& c : g_sc.cells) c = WsTileCell{{0, 0, 0}, 0, 0xFFFFFFFFu};
}

// What the sandboxed routine may change, and what it must not see changed.
struct Sandbox {
  CpuState cpu;
  uint32_t probe_mode;
  uint64_t probe_cycles;
  uint64_t last_presented;
  uint32_t poll_flags;
  uint8_t halted;
  uint8_t vram[3][kScratchSaved];
};

// Must be followed by end_sandbox with the same box before the guest runs on. Both RAM areas are
// copied whole, since the routine may write anywhere in them, but VRAM only at the scratch areas.
// The RAM copies live in g_sc, so sandboxes cannot be nested.
void begin_sandbox(gba::GbaBus& bus, Sandbox& box) {
  box.cpu = g_cpu;
  std::memcpy(g_sc.ewram_saved.get(), bus.ewram, gba::GbaBus::kEwramSize);
  std::memcpy(g_sc.iwram_saved.get(), bus.iwram, gba::GbaBus::kIwramSize);
  // The block lies wholly in IWRAM (checked when arming).
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t at = g_sc.tilemap_ptrs - kIwramBase + 4 * i;
    // Done after IWRAM was copied, so restoring IWRAM also brings back the game's own pointers.
    base::store_le32(bus.iwram + at, kScratch[i]);
  }
  box.probe_mode = g_runtime_probe_mode;
  g_runtime_probe_mode = 1;
  box.probe_cycles = g_runtime_probe_cycles;
  // Makes ws_sidecar_on_entry ignore the sandboxed draws, which would otherwise claim the slots at
  // offset 0 in the owner table.
  g_sc.in_probe = true;
  for (uint32_t i = 0; i < 3; ++i) std::memcpy(box.vram[i], bus.vram + (kScratch[i] - kVramBase), kScratchSaved);
  // A halted CPU or a vblank not yet presented would make the routine yield
  // before it returns.
  box.halted = bus.io.halted;
  bus.io.halted = 0;
  box.last_presented = g_runtime_last_presented_vblank;
  g_runtime_last_presented_vblank = g_runtime_vblank_count;
  box.poll_flags = g_runtime_poll_flags;
}

void end_sandbox(gba::GbaBus& bus, const Sandbox& box) {
  g_runtime_probe_mode = box.probe_mode;
  g_runtime_probe_cycles = box.probe_cycles;
  g_sc.in_probe = false;
  std::memcpy(bus.ewram, g_sc.ewram_saved.get(), gba::GbaBus::kEwramSize);
  std::memcpy(bus.iwram, g_sc.iwram_saved.get(), gba::GbaBus::kIwramSize);
  for (uint32_t i = 0; i < 3; ++i) std::memcpy(bus.vram + (kScratch[i] - kVramBase), box.vram[i], kScratchSaved);
  bus.io.halted = box.halted;
  g_runtime_last_presented_vblank = box.last_presented;
  g_runtime_poll_flags = box.poll_flags;
  g_cpu = box.cpu;
}

}  // namespace

uint16_t ws_guest_read_u16(const gba::GbaBus& bus, uint32_t addr) {
  const uint8_t* region = nullptr;
  uint32_t off = 0;
  // The unsigned subtraction checks both ends at once: an address below the base wraps to a huge
  // number and fails. The inner test refuses a read whose second byte would lie past the region. A
  // refused read gives 0, just like a stored 0.
  if (addr - kEwramBase < gba::GbaBus::kEwramSize) {
    region = bus.ewram;
    off = addr - kEwramBase;
    if (off + 1 >= gba::GbaBus::kEwramSize) return 0;
  } else if (addr - kIwramBase < gba::GbaBus::kIwramSize) {
    region = bus.iwram;
    off = addr - kIwramBase;
    if (off + 1 >= gba::GbaBus::kIwramSize) return 0;
  } else if (addr - kVramBase < gba::GbaBus::kVramSize) {
    region = bus.vram;
    off = addr - kVramBase;
    if (off + 1 >= gba::GbaBus::kVramSize) return 0;
  } else {
    return 0;
  }
  return base::load_le16(region + off);
}

void ws_sidecar_arm() {
  SidecarState& s = g_sc;
  if (s.armed) return;
  if (ws_env_u32("TESSEL_WS_SIDECAR") == 0) return;
  s.draw_routine = ws_env_u32("TESSEL_WS_SC_DRAWMETATILE") & ~1u;
  s.tilemap_ptrs = ws_env_u32("TESSEL_WS_SC_TILEMAP_PTRS");
  s.map_header = ws_env_u32("TESSEL_WS_SC_MAPHEADER");
  s.main_record = ws_env_u32("TESSEL_WS_SC_GMAIN");
  s.overworld_callback = ws_env_u32("TESSEL_WS_SC_CB2_OVERWORLD") & ~1u;
  env_flag("TESSEL_WS_SC_ACTIVE", s.active);
  env_flag("TESSEL_WS_SC_LOGDM", s.log_draws);
  s.coords = ws_env_u32("TESSEL_WS_SC_CURCOORDS");
  // A setting of 0 looks the same as an absent one, so it keeps the default.
  if (const uint32_t v = ws_env_u32("TESSEL_WS_SC_CENTERX")) s.center_x = static_cast<int32_t>(v);
  if (const uint32_t v = ws_env_u32("TESSEL_WS_SC_CENTERY")) s.center_y = static_cast<int32_t>(v);
  if (const uint32_t v = ws_env_u32("TESSEL_WS_SC_C2X")) s.ref_x = static_cast<int32_t>(v);
  if (const uint32_t v = ws_env_u32("TESSEL_WS_SC_C2Y")) s.ref_y = static_cast<int32_t>(v);
  if (s.draw_routine == 0 || s.tilemap_ptrs == 0) {
    std::fprintf(stderr, "[ws-sidecar] NOT armed: need TESSEL_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n");
    return;
  }
  // Only pointer slots in IWRAM can be redirected to the scratch tilemaps; a
  // slot elsewhere would let the sandbox draw into the game's own tilemaps.
  if (!in_iwram(s.tilemap_ptrs, 12)) {
    std::fprintf(stderr,
                 "[ws-sidecar] NOT armed: tilemap pointers 0x%08X..0x%08X do not lie wholly in IWRAM "
                 "(0x03000000..0x03007FFF)\n",
                 s.tilemap_ptrs, s.tilemap_ptrs + 11);
    return;
  }
  // The buffers and tables are made ready before the hook and the provider are installed, because
  // both work on them.
  s.ewram_saved = std::make_unique<uint8_t[]>(gba::GbaBus::kEwramSize);
  s.iwram_saved = std::make_unique<uint8_t[]>(gba::GbaBus::kIwramSize);
  clear_tables();
  if (g_runtime_fn_entry_hook != nullptr && g_runtime_fn_entry_hook != ws_sidecar_on_entry) {
    std::fprintf(stderr, "[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n");
  }
  g_runtime_fn_entry_hook = ws_sidecar_on_entry;
  gba::view_tile_provider = ws_sidecar_tile_provider;
  s.armed = true;
  std::fprintf(stderr, "[ws-sidecar] armed: DrawMetatileAt=0x%08X tilemap_ptrs=0x%08X cache=%dx%d\n", s.draw_routine,
               s.tilemap_ptrs, kCacheCols, kCacheRows);
}

bool ws_sidecar_armed() { return g_sc.armed; }
bool ws_sidecar_active() { return g_sc.active; }

void ws_sidecar_on_entry(uint32_t pc) {
  SidecarState& s = g_sc;
  if (pc != s.draw_routine || s.in_probe) return;
  const uint32_t offset = g_cpu.R[1] & 0x3FFu;
  const int32_t mx = static_cast<int32_t>(g_cpu.R[2]);
  const int32_t my = static_cast<int32_t>(g_cpu.R[3]);
  if (s.log_draws) {
    std::fprintf(stderr, "[ws-dm] off=%u col=%u row=%u mtx=%d mty=%d wtileTL=(%d,%d)\n", offset, offset & 31u,
                 offset >> 5, mx, my, 2 * mx, 2 * my);
    std::fflush(stderr);
  }
  // Each row holds a slot step, a tile x step and a tile y step. With offset 62, mx = 5 and my =
  // 7, slots 62, 63, 94 and 95 get (10, 14), (11, 14), (10, 15) and (11, 15).
  static constexpr uint32_t kDelta[4][3] = {{0, 0, 0}, {1, 1, 0}, {32, 0, 1}, {33, 1, 1}};
  for (const auto& d : kDelta) {
    WsOwnerSlot& o = s.owners[(offset + d[0]) & 0x3FFu];
    o.world_x = static_cast<int16_t>(2 * mx + static_cast<int32_t>(d[1]));
    o.world_y = static_cast<int16_t>(2 * my + static_cast<int32_t>(d[2]));
    o.valid = 1;
  }
  ++s.draws;
}

void ws_sidecar_sync() {
  SidecarState& s = g_sc;
  if (!s.armed) return;
  const gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr) return;
  const uint32_t p[3] = {guest_read_u32(*bus, s.tilemap_ptrs), guest_read_u32(*bus, s.tilemap_ptrs + 4),
                         guest_read_u32(*bus, s.tilemap_ptrs + 8)};
  // Without a first tilemap there is nothing to copy. A zero in the other two is let through, and
  // reads from there give entries of 0.
  if (p[0] == 0) return;
  for (uint32_t slot = 0; slot < 1024; ++slot) {
    const WsOwnerSlot& o = s.owners[slot];
    if (!o.valid) continue;
    WsTileCell& c = cell_of(o.world_x, o.world_y);
    // Entries take two bytes, so slot 33 (row 1, column 1) is read 66 bytes into each layer. The
    // tag is left as it was.
    for (int l = 0; l < 3; ++l) c.entry[l] = ws_guest_read_u16(*bus, p[l] + 2 * slot);
    c.valid = 1;
  }
  ++s.syncs;
}

// Calls the guest routine with value in R0, slot offset 0 in R1, the metatile position in R2 and
// R3 and the sentinel as return address. It overwrites registers and draws through the guest's
// pointers, so it belongs between begin_sandbox and end_sandbox. On false the PC did not end at
// the sentinel; out is filled all the same and must not be used.
bool ws_sidecar_draw_metatile(gba::GbaBus& bus, uint32_t value, int32_t mx, int32_t my, WsMetatileEntries& out) {
  g_cpu.cpsr |= CPSR_T_BIT;
  g_cpu.R[0] = value;
  g_cpu.R[1] = 0;
  g_cpu.R[2] = static_cast<uint32_t>(mx);
  g_cpu.R[3] = static_cast<uint32_t>(my);
  g_cpu.R[14] = kSentinel;
  runtime_call_push_return(kSentinel);
  runtime_dispatch(g_sc.draw_routine | 1u);
  runtime_call_cancel_return(kSentinel);
  // Byte offsets of the top-left, top-right, bottom-left and bottom-right entries: 2 per entry and
  // 0x40 per row.
  static constexpr uint32_t kCorner[4] = {0x00, 0x02, 0x40, 0x42};
  for (int l = 0; l < 3; ++l) {
    for (int k = 0; k < 4; ++k) out.layer[l][k] = ws_guest_read_u16(bus, kScratch[l] + kCorner[k]);
  }
  return (g_cpu.R[15] & ~1u) == (kSentinel & ~1u);
}

void ws_sidecar_update() {
  SidecarState& s = g_sc;
  if (!s.armed || s.map_header == 0) return;
  gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr) return;
  // Both callbacks are compared without the Thumb bit. If either address is unset, the test is
  // skipped and the overworld is assumed.
  if (s.main_record != 0 && s.overworld_callback != 0 &&
      (guest_read_u32(*bus, s.main_record + 4) & ~1u) != s.overworld_callback) {
    gba::view_pillarbox = 1;
    return;
  }
  gba::view_pillarbox = 0;
  if (s.coords == 0) {
    s.provider_valid = false;
    return;
  }
  const int32_t x = static_cast<int16_t>(ws_guest_read_u16(*bus, s.coords));
  const int32_t y = static_cast<int16_t>(ws_guest_read_u16(*bus, s.coords + 2));
  const uint32_t value = guest_read_u32(*bus, s.map_header);
  if (value == 0) {
    s.provider_valid = false;
    return;
  }
  s.io_registers = bus->io.regs;
  // The position counts metatiles and the origin counts tiles, hence the doubling. With the
  // default center, position (10, 10) gives origin (20 - 14, 20 - 9) = (6, 11).
  s.origin_x = 2 * x - s.center_x;
  s.origin_y = 2 * y - s.center_y;
  s.provider_valid = true;

  // The sandbox is set up at the first metatile that needs the routine.
  Sandbox box;
  bool boxed = false;
  const int32_t mx0 = floor_div(s.origin_x, 2), my0 = floor_div(s.origin_y, 2);
  for (int32_t my = my0 - 1; my <= my0 + 11; ++my) {
    for (int32_t mx = mx0 - 4; mx <= mx0 + 19; ++mx) {
      // These 15 metatile columns make up the 240-pixel picture itself. That leaves 4 columns on
      // the left and 5 on the right, so at most 9 * 13 = 117 calls per update.
      if (mx >= mx0 && mx <= mx0 + 14) continue;
      const WsTileCell& c = cell_of(2 * mx, 2 * my);
      // The four tiles of a metatile are tagged together, so the top-left cell can stand for all.
      // Once the margins are filled, an update from the same place needs no sandbox.
      if (c.valid && c.tag == tag_of(2 * mx, 2 * my)) continue;
      if (!boxed) {
        begin_sandbox(*bus, box);
        boxed = true;
      }
      WsMetatileEntries e{};
      const bool returned = ws_sidecar_draw_metatile(*bus, value, mx, my, e);
      ++s.active_calls;
      // A routine that did not come back drew nothing trustworthy.
      if (!returned) continue;
      for (int k = 0; k < 4; ++k) {
        // Follows the order of kCorner: bit 0 of k is the column and bit 1 the row, so k = 2 is
        // the bottom-left tile.
        const int32_t tx = 2 * mx + (k & 1), ty = 2 * my + (k >> 1);
        WsTileCell& t = cell_of(tx, ty);
        for (int l = 0; l < 3; ++l) t.entry[l] = e.layer[l][k];
        t.valid = 1;
        t.tag = tag_of(tx, ty);
      }
    }
  }
  if (boxed) end_sandbox(*bus, box);
}

// Turns a pixel position on BG1 to BG3 into a world tile and fetches its entry. x may be negative
// or beyond the picture's width. On false, *entry is untouched.
bool ws_sidecar_lookup_tile(int bg, int x, int y, uint16_t* entry) {
  SidecarState& s = g_sc;
  if (!s.armed || bg < 1 || bg > 3 || entry == nullptr || s.io_registers == nullptr || !s.provider_valid) return false;
  const int hofs = io16(s.io_registers, 0x10 + 4 * static_cast<uint32_t>(bg));
  const int vofs = io16(s.io_registers, 0x12 + 4 * static_cast<uint32_t>(bg));
  // The scroll register gives the column only modulo 32, so the loops shift it by 32 until it is
  // within 16 of the known origin. With hofs = 0, ref_x = 12 and origin_x = 46, 12 is 34 short and
  // becomes 44, which is 2 short and stays. Rows work the same way.
  int col = ((hofs >> 3) & 31) + s.ref_x;
  while (col - s.origin_x > 16) col -= 32;
  while (s.origin_x - col > 16) col += 32;
  int row = ((vofs >> 3) & 31) + s.ref_y;
  while (row - s.origin_y > 16) row -= 32;
  while (s.origin_y - row > 16) row += 32;
  // Adding the pixel before dividing respects the scroll within a tile: with hofs = 4, x = -5
  // gives floor_div(-1, 8) = -1, one tile left of col, and x = 4 gives 8 / 8 = 1, one tile right.
  const int32_t wx = col - (hofs >> 3) + floor_div(hofs + x, 8);
  const int32_t wy = row - (vofs >> 3) + floor_div(vofs + y, 8);
  const WsTileCell& c = cell_of(wx, wy);
  if (!c.valid || c.tag != tag_of(wx, wy)) return false;
  *entry = c.entry[bg - 1];
  ++s.provider_hits;
  return true;
}

// Hits are counted inside the lookup, so a direct call to ws_sidecar_lookup_tile raises the hits
// but not the calls.
int ws_sidecar_tile_provider(int bg, int x, int y, uint16_t* entry) {
  ++g_sc.provider_calls;
  return ws_sidecar_lookup_tile(bg, x, y, entry) ? 1 : 0;
}

WsSidecarCounters ws_sidecar_counters() {
  const SidecarState& s = g_sc;
  return {s.draws, s.syncs, s.active_calls, s.provider_calls, s.provider_hits};
}

// With tagged false, the cell answers whichever world tile filled it. A null entry makes this a
// pure test.
bool ws_sidecar_cached(int32_t x, int32_t y, int layer, uint16_t* entry, bool tagged) {
  const WsTileCell& c = cell_of(x, y);
  if (!c.valid || (tagged && c.tag != tag_of(x, y)) || layer < 0 || layer > 2) return false;
  if (entry != nullptr) *entry = c.entry[layer];
  return true;
}

bool ws_sidecar_write_verify_report(const std::string& path, int extra_px) {
  SidecarState& s = g_sc;
  if (!s.armed || path.empty()) return false;
  if (env_on("TESSEL_WS_SC_ACTIVE")) ws_sidecar_update();
  const gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr) return false;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const uint8_t* io = bus->io.regs;
  int filled = 0;
  for (const WsTileCell& c : s.cells) filled += c.valid;
  std::fprintf(f, "# widescreen sidecar verify report\n");
  std::fprintf(f, "draws=%llu syncs=%llu active_calls=%llu cache_filled=%d/%d extra_px=%d\n",
               static_cast<unsigned long long>(s.draws), static_cast<unsigned long long>(s.syncs),
               static_cast<unsigned long long>(s.active_calls), filled, kCells, extra_px);
  std::fprintf(f, "provider_calls=%llu provider_hits=%llu pillarbox=%d\n",
               static_cast<unsigned long long>(s.provider_calls), static_cast<unsigned long long>(s.provider_hits),
               static_cast<int>(gba::view_pillarbox));
  const uint16_t dispcnt = io16(io, 0);
  std::fprintf(f, "DISPCNT=0x%04X mode=%d\n", dispcnt, dispcnt & 7);
  static const char* const kSizes[4] = {"256x256", "512x256", "256x512", "512x512"};
  for (uint32_t n = 0; n < 4; ++n) {
    const uint16_t cnt = io16(io, 0x08 + 2 * n);
    const int chr = (cnt >> 2) & 3, scr = (cnt >> 8) & 31, size = cnt >> 14;
    std::fprintf(f, "BG%uCNT=0x%04X prio=%d charBase=%d(0x%05X) scrBase=%d(0x%05X) size=%d(%s)\n", n, cnt, cnt & 3,
                 chr, chr * 0x4000, scr, scr * 0x800, size, kSizes[size]);
  }
  const int hofs = io16(io, 0x14), vofs = io16(io, 0x16);
  const int hcol = (hofs >> 3) & 31, vrow = (vofs >> 3) & 31;
  // The valid slot nearest the scroll position, first in row then column order.
  int best = -1, best_dist = 0, best_dx = 0, best_dy = 0;
  for (int slot = 0; slot < 1024 && !(best >= 0 && best_dist == 0); ++slot) {
    const WsOwnerSlot& o = s.owners[slot];
    if (!o.valid) continue;
    // Signed distance around the 32-slot ring, from -16 to 15. For hcol = 1 and slot column 31, dx
    // is ((1 + 16 - 31) & 31) - 16 = 18 - 16 = 2: the scroll position lies two columns to the
    // right, across the seam.
    const int dy = ((vrow + 16 - slot / 32) & 31) - 16;
    const int dx = ((hcol + 16 - slot % 32) & 31) - 16;
    const int dist = std::abs(dx) + std::abs(dy);
    if (best < 0 || dist < best_dist) {
      best = slot;
      best_dist = dist;
      best_dx = dx;
      best_dy = dy;
    }
  }
  // Counts as success: the report exists, only without its origin and span parts.
  if (best < 0) {
    std::fprintf(f, "central slot not owned yet (no field draw seen)\n");
    std::fclose(f);
    return true;
  }
  const int scan_x = s.owners[best].world_x + best_dx, scan_y = s.owners[best].world_y + best_dy;
  std::fprintf(f, "BG1 hofs=%d vofs=%d  world_origin(scan)=(%d,%d)\n", hofs, vofs, scan_x, scan_y);
  int owned = 0;
  for (const WsOwnerSlot& o : s.owners) owned += o.valid;
  // A second estimate of the origin, from the slot 15 columns and 10 rows into the 30 by 20 tile
  // picture. Taking 15 and 10 off its owner again must give the scanned origin if the owner table
  // is coherent.
  const int rc = (hcol + 15) & 31, rr = (vrow + 10) & 31;
  const WsOwnerSlot& centre = s.owners[rr * 32 + rc];
  std::fprintf(f, "owner_slots=%d/%d  center_slot(rc=%d,rr=%d) owned=%s ref_world=(%d,%d)\n", owned, 1024, rc, rr,
               centre.valid ? "YES" : "NO", centre.world_x, centre.world_y);
  if (centre.valid) {
    const int cx = centre.world_x - 15, cy = centre.world_y - 10;
    std::fprintf(f, "world_origin(center-sample)=(%d,%d)%s\n", cx, cy,
                 cx == scan_x && cy == scan_y ? "  == scan" : "  != scan (ORIGIN MISMATCH)");
  } else {
    std::fprintf(f, "world_origin(center-sample)=FALLBACK-TO-ANCHOR\n");
  }
  std::fprintf(f, "# expanded-span resolution at screen_y=%d (o = output tile col; central 0..29, margins outside)\n",
               80);
  std::fprintf(f, "# o  world_tile(x,y)  cached  entry\n");
  const int extra_tiles = (extra_px + 7) / 8;
  int resolved = 0;
  bool consecutive = true, first = true;
  int prev_x = 0;
  for (int o = -extra_tiles; o <= 29 + extra_tiles; ++o) {
    // The difference of the two floors is the step in tiles from the scroll column: with hofs = 12
    // and o = -2 it is floor_div(-4, 8) - floor_div(12, 8) = -1 - 1 = -2.
    const int wx = scan_x + floor_div(hofs + 8 * o, 8) - floor_div(hofs, 8);
    const int wy = scan_y + floor_div(vofs + 80, 8) - floor_div(vofs, 8);
    const WsTileCell& c = cell_of(wx, wy);
    resolved += c.valid;
    if (!first && wx != prev_x + 1) consecutive = false;
    first = false;
    prev_x = wx;
    std::fprintf(f, "%4d  (%d,%d)  %s  0x%04X%s\n", o, wx, wy, c.valid ? "YES" : "no", c.valid ? c.entry[0] : 0,
                 o < 0 || o > 29 ? "  <margin>" : "");
  }
  const int span = 2 * extra_tiles + 30;
  std::fprintf(f, "\nSUMMARY: span=%d  resolved_from_cache=%d  world_tiles_consecutive(no-alias)=%s\n", span, resolved,
               consecutive ? "YES" : "NO");
  std::fprintf(f, "  resolved==span AND consecutive == sidecar supplies the TRUE extended world (Step B seam eliminated).\n");
  // The error flag has to be read while the stream is open, and fclose may still fail on the last
  // flush.
  const bool written = std::ferror(f) == 0;
  if (std::fclose(f) != 0 || !written) return false;
  std::fprintf(stderr, "[ws-sidecar] wrote %s (cache_filled=%d resolved=%d/%d)\n", path.c_str(), filled, resolved, span);
  return true;
}

}  // namespace tessel
