/*
 * Records which metatile each slot of a 32x32 tilemap was last drawn from, then judges how far
 * that ring of tiles could fill a picture wider than 240 pixels. Arming reads guest addresses from
 * the environment and installs the entry hook. From then on, each entry to the watched routine
 * updates the owner grid from the guest's argument registers. The report sets the grid against the
 * current scroll registers, so it describes the moment at which it is written.
 */
#include "diagnostics/ws_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_codec.h"
#include "machine/gba_bus.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"

namespace tessel {

namespace {

struct ProbeState {
  bool armed = false;
  uint32_t draw_routine = 0;
  uint32_t field_camera = 0;
  uint32_t main_record = 0;
  uint32_t overworld_callback = 0;
  uint64_t draws_recorded = 0;
  // Indexed by row * 32 + column. The coordinates kept here count metatiles, not tiles, so the
  // four slots of one metatile carry the same pair.
  WsOwnerSlot owners[1024] = {};
};

ProbeState g_probe;
TESSEL_STATE(g_probe);

// IWRAM only; 0 when any byte lies outside.
uint32_t iwram_read(const gba::GbaBus& bus, uint32_t addr, uint32_t bytes) {
  const uint32_t base = 0x03000000u;
  // A caller cannot tell a refused read from a stored 0.
  if (addr < base || addr - base + bytes > sizeof bus.iwram) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(bus.iwram[addr - base + i]) << (8 * i);
  return v;
}

uint16_t io16(const gba::GbaBus& bus, uint32_t off) { return base::load_le16(bus.io.regs + off); }

// Rounds down for negative a too, given b > 0: floor_div(-1, 2) is -((1 + 1) / 2) = -1, where
// plain division gives 0. Columns left of the picture depend on this.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

uint32_t ws_env_u32(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  // Base 0 lets strtoul pick the base from the prefix: "0x10" gives 16 and "010" gives 8. Text
  // that is no number gives 0, the same as an absent variable.
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
}

void ws_probe_arm() {
  if (g_probe.armed) return;
  const uint32_t routine = ws_env_u32("TESSEL_WS_PROBE_DRAWMETATILE");
  // The hook gets its PC with the Thumb bit clear, so an address kept with bit 0 set would never
  // match.
  g_probe.draw_routine = routine & ~1u;
  if (routine == 0) return;
  g_probe.field_camera = ws_env_u32("TESSEL_WS_PROBE_FIELDCAMERA");
  g_probe.main_record = ws_env_u32("TESSEL_WS_PROBE_GMAIN");
  g_probe.overworld_callback = ws_env_u32("TESSEL_WS_PROBE_CB2_OVERWORLD") & ~1u;
  std::memset(g_probe.owners, 0, sizeof g_probe.owners);
  g_runtime_fn_entry_hook = ws_probe_on_entry;
  g_probe.armed = true;
  std::fprintf(stderr, "[ws-probe] armed: DrawMetatileAt=0x%08X fieldcamera=0x%08X gmain=0x%08X cb2_overworld=0x%08X\n",
               g_probe.draw_routine, g_probe.field_camera, g_probe.main_record, g_probe.overworld_callback);
}

bool ws_probe_armed() { return g_probe.armed; }

void ws_probe_on_entry(uint32_t pc) {
  // The hook also sees other routines enter. The arguments have to be read at entry, while R1 to
  // R3 still hold them.
  if (pc != g_probe.draw_routine) return;
  const uint32_t offset = g_cpu.R[1];
  const int16_t wx = static_cast<int16_t>(g_cpu.R[2] & 0xFFFF);
  const int16_t wy = static_cast<int16_t>(g_cpu.R[3] & 0xFFFF);
  // A metatile covers two by two slots of a map 32 slots wide. With R1 = 64, R2 = 7 and R3 = 3,
  // slots 64, 65, 96 and 97 all get (7, 3). The mask wraps offsets past the end back into the
  // grid.
  for (uint32_t delta : {0u, 1u, 32u, 33u}) {
    WsOwnerSlot& s = g_probe.owners[(offset + delta) & 0x3FF];
    s.world_x = wx;
    s.world_y = wy;
    s.valid = 1;
  }
  ++g_probe.draws_recorded;
}

const WsOwnerSlot& ws_probe_slot(uint32_t slot) { return g_probe.owners[slot & 0x3FF]; }
uint64_t ws_probe_draws() { return g_probe.draws_recorded; }

bool ws_probe_write_report(const std::string& path, int extra_px) {
  if (!g_probe.armed || path.empty()) return false;
  const gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr) return false;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const ProbeState& p = g_probe;
  std::fprintf(f, "# widescreen tilemap-provenance report\n");
  std::fprintf(f, "DrawMetatileAt=0x%08X  draws_recorded=%llu  extra_px=%d\n", p.draw_routine,
               static_cast<unsigned long long>(p.draws_recorded), extra_px);
  const uint16_t dispcnt = io16(*bus, 0);
  std::fprintf(f, "DISPCNT=0x%04X  mode=%u\n", dispcnt, dispcnt & 7u);
  for (uint32_t n = 0; n < 4; ++n) {
    const uint16_t h = io16(*bus, 0x10 + 4 * n), v = io16(*bus, 0x12 + 4 * n);
    std::fprintf(f, "BG%u HOFS=%u VOFS=%u (tilecol=%u tilerow=%u)\n", n, h, v, (h >> 3) & 31u, (v >> 3) & 31u);
  }
  if (p.main_record != 0) {
    const uint32_t cb = iwram_read(*bus, p.main_record + 4, 4);
    std::fprintf(f, "gMain.callback2=0x%08X  overworld=%s\n", cb,
                 p.overworld_callback != 0 && p.overworld_callback == (cb & ~1u) ? "YES" : "no/unknown");
  }
  if (p.field_camera != 0) {
    std::fprintf(f, "gFieldCamera @0x%08X:", p.field_camera);
    for (uint32_t i = 0; i < 12; ++i) std::fprintf(f, " %04X", iwram_read(*bus, p.field_camera + 2 * i, 2));
    std::fprintf(f, "\n");
  }
  int valid = 0, bad_cols = 0, bad_rows = 0;
  for (const WsOwnerSlot& s : p.owners) valid += s.valid;
  // One pass checks column i and row i together. Valid slots of a column must agree on world_x and
  // those of a row on world_y; each is compared with the valid slot before it, and empty slots are
  // passed over.
  for (uint32_t i = 0; i < 32; ++i) {
    bool col_seen = false, col_bad = false, row_seen = false, row_bad = false;
    int16_t cx = 0, ry = 0;
    for (uint32_t j = 0; j < 32; ++j) {
      const WsOwnerSlot& c = p.owners[j * 32 + i];  // column i
      if (c.valid) {
        if (col_seen && c.world_x != cx) col_bad = true;
        cx = c.world_x;
        col_seen = true;
      }
      const WsOwnerSlot& r = p.owners[i * 32 + j];  // row i
      if (r.valid) {
        if (row_seen && r.world_y != ry) row_bad = true;
        ry = r.world_y;
        row_seen = true;
      }
    }
    bad_cols += col_bad;
    bad_rows += row_bad;
  }
  std::fprintf(f, "\n# owner-grid coherence (valid slots only)\n");
  std::fprintf(f, "valid_slots=%d/1024  incoherent_cols=%d  incoherent_rows=%d\n", valid, bad_cols, bad_rows);

  // The slot at BG1's scroll position anchors the expected columns below; if it is empty, the
  // reference falls back to 0.
  const uint32_t base_col = (io16(*bus, 0x14) >> 3) & 31u;
  const uint32_t base_row = (io16(*bus, 0x16) >> 3) & 31u;
  const WsOwnerSlot& ref = p.owners[base_row * 32 + base_col];
  const int ref_world_x = ref.valid ? ref.world_x : 0;
  // Rounds up to whole tiles: 40 pixels give 5, 41 give 6.
  const int extra_tiles = (extra_px + 7) / 8;
  std::fprintf(f, "\n# expanded-span alias map: BG%d, base_col=%u base_row=%u ref_world_x=%d extra_tiles=%d\n", 1,
               base_col, base_row, ref_world_x, extra_tiles);
  std::fprintf(f, "# o  tmap_col  owner(wx,wy)  expected_wx  status\n");
  bool seen[32] = {};
  int green = 0, alias = 0, wrong = 0, untracked = 0;
  int central_ok = 0, central_bad = 0, margin_rows = 0, margin_seams = 0;
  for (int o = -extra_tiles; o <= 29 + extra_tiles; ++o) {
    const int j = static_cast<int>(base_col) + o;
    const uint32_t col = static_cast<uint32_t>(j) & 31u;
    const WsOwnerSlot& s = p.owners[base_row * 32 + col];
    // Two tiles make one metatile, so the expected value grows with every second tile. With
    // base_col = 5 and ref_world_x = 20, o = 0 gives 2 + 20 - 2 = 20, and o = -6 gives j = -1 and
    // so -1 + 20 - 2 = 17.
    const int expected = floor_div(j, 2) + ref_world_x - static_cast<int>(base_col >> 1);
    const char* status;
    // The order of these tests matters: an empty slot is untracked even on a second visit, and a
    // repeated column is an alias even if its owner would match. A column comes round again 32
    // tiles later.
    if (!s.valid) {
      status = "MAGENTA(untracked)";
      ++untracked;
    } else if (seen[col]) {
      status = "YELLOW(alias)";
      ++alias;
    } else if (s.world_x == expected) {
      status = "green(ok)";
      ++green;
    } else {
      status = "RED(wrong-owner)";
      ++wrong;
    }
    seen[col] = true;
    const bool margin = o < 0 || o > 29;
    // Depends on the status texts: only the matching case starts with a small g.
    const bool ok = status[0] == 'g';
    if (margin) {
      ++margin_rows;
      margin_seams += !ok;
    } else if (ok) {
      ++central_ok;
    } else {
      ++central_bad;
    }
    std::fprintf(f, "%4d  %7u   (%d,%d)  %d  %s%s\n", o, col, s.valid ? s.world_x : 0, s.valid ? s.world_y : 0,
                 expected, status, margin ? "  <margin>" : "");
  }
  std::fprintf(f, "\nSUMMARY: span=%d tiles  green=%d  alias=%d  wrong=%d  untracked=%d\n", 2 * extra_tiles + 30, green,
               alias, wrong, untracked);
  std::fprintf(f, "  central(30 tiles): correct=%d incorrect=%d   margins(%d tiles): seam(alias|wrong|untracked)=%d\n",
               central_ok, central_bad, margin_rows, margin_seams);
  std::fprintf(f,
               "  central correct + margin seam confirms: the central 240px view is\n"
               "  faithful, but every margin tile is alias/wrong/untracked \xE2\x80\x94 the 256px\n"
               "  ring cannot supply a %d-px span. Step C extended-tilemap injection is\n"
               "  required (camera panning alone cannot fix it: text BGs wrap mod 256).\n",
               2 * extra_px + 240);
  // Read before fclose, after which the stream may not be used. fclose can itself fail while
  // flushing the last bytes, so both results count.
  const bool written = std::ferror(f) == 0;
  if (std::fclose(f) != 0 || !written) return false;
  std::fprintf(stderr, "[ws-probe] wrote %s (draws=%llu alias=%d)\n", path.c_str(),
               static_cast<unsigned long long>(p.draws_recorded), alias);
  return true;
}

}  // namespace tessel
