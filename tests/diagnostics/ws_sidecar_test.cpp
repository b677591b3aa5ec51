// The widescreen probe and sidecar on the ws_field fixture, run through its
// generated units: watched draws, the sandboxed routine (guest RAM, VRAM, CPU
// state and cycles unchanged by it), the tile cache, the tile provider in a
// wide frame, and a whole session through the test game entry.
#include "diagnostics/ws_sidecar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "armv4t/codegen/codegen_machine.h"
#include "diagnostics/debug_inspect.h"
#include "diagnostics/ws_probe.h"
#include "machine/gba_ppu.h"
#include "machine/line_layers.h"
#include "machine/view_hooks.h"
#include "runtime/runtime_poll.h"
#include "session/process_runner.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

// Addresses of the ws_field fixture (tests/fixtures/carts/ws_field.s).
constexpr uint32_t kDrawMetatileAt = 0x08000800;
constexpr uint32_t kPtrs = 0x03000100;
constexpr uint32_t kMapHeader = 0x03000110;
constexpr uint32_t kGmain = 0x03000120;
constexpr uint32_t kCallbackField = 0x08000201;
constexpr uint32_t kCoords = 0x03000130;
constexpr uint32_t kDrawCount = 0x02000004;
constexpr uint32_t kMapValue = 5;
// The picture's top-left world tile.
constexpr int kOriginX = 26, kOriginY = 15;

// The fixture's tilemap entry for a value (world x, world y, or their sum with the map value).
uint16_t entry_of(int v) { return static_cast<uint16_t>((1 + (v & 7)) | ((v >> 3) & 7) << 12); }
// The colour of the fixture's palette entry k.
uint16_t colour_of(int k) { return static_cast<uint16_t>((0x0421 + 0x0123 * k) & 0x7FFF); }
// Its BG1 colour at world tile column x.
std::vector<uint8_t> bg1_rgb(int wx) {
  const uint16_t e = entry_of(wx);
  uint8_t rgb[3];
  gba::line_layers::write_rgb(rgb, colour_of((e >> 12) * 16 + (e & 0x3FF)));
  return {rgb[0], rgb[1], rgb[2]};
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

void clear_ws_env() {
  for (const char* n : {"TESSEL_WS_SIDECAR", "TESSEL_WS_SC_DRAWMETATILE", "TESSEL_WS_SC_TILEMAP_PTRS",
                        "TESSEL_WS_SC_MAPHEADER", "TESSEL_WS_SC_GMAIN", "TESSEL_WS_SC_CB2_OVERWORLD",
                        "TESSEL_WS_SC_ACTIVE", "TESSEL_WS_SC_LOGDM", "TESSEL_WS_SC_CURCOORDS", "TESSEL_WS_SC_DUMP",
                        "TESSEL_WS_PROBE_DRAWMETATILE"}) {
    ::unsetenv(n);
  }
}

void poke32(gba::GbaBus& bus, uint32_t addr, uint32_t v) {
  for (int i = 0; i < 4; ++i) bus.iwram[addr - 0x03000000 + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint16_t cached(int x, int y, int layer, bool tagged = true) {
  uint16_t e = 0xFFFF;
  EXPECT_TRUE(ws_sidecar_cached(x, y, layer, &e, tagged)) << x << "," << y << " layer " << layer;
  return e;
}

// Guest state the sandbox must leave as it found it.
struct Guest {
  DebugStateHash hash;
  uint32_t regs[17];
  uint64_t cycles, probe_cycles;
  uint32_t draw_count;

  static Guest take(codegen_test::Machine& m) {
    Guest g{};
    g.hash = debug_state_hash(m.bus(), g_runtime_cycles);
    for (int i = 0; i < 16; ++i) g.regs[i] = g_cpu.R[i];
    g.regs[16] = g_cpu.cpsr;
    g.cycles = g_runtime_cycles;
    g.probe_cycles = g_runtime_probe_cycles;
    g.draw_count = m.word(kDrawCount);
    return g;
  }
  void expect_same(codegen_test::Machine& m) const {
    const Guest now = take(m);
    EXPECT_EQ(now.hash.ewram, hash.ewram);
    EXPECT_EQ(now.hash.iwram, hash.iwram);
    EXPECT_EQ(now.hash.vram, hash.vram);
    EXPECT_EQ(now.hash.combined, hash.combined);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(now.regs[i], regs[i]) << "register " << i;
    EXPECT_EQ(now.cycles, cycles);
    EXPECT_EQ(now.probe_cycles, probe_cycles);
    EXPECT_EQ(now.draw_count, draw_count);
  }
};

// The sidecar arms once per process, so the stages run in order in one test.
TEST(WsSidecar, ProbeAndSidecarOnTheFieldFixture) {
#ifdef TESSEL_NO_GENERATED_UNITS
  GTEST_SKIP() << "no generated units";
#else
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("ws_field.gba"), true)) GTEST_SKIP() << "fixtures not built";
  clear_ws_env();
  m.start(false);
  ASSERT_EQ(m.bus().read_u16(kDrawMetatileAt), 0xB5F0u) << "DrawMetatileAt moved";  // push {r4-r7, lr}

  // The probe watches the game's draws: 15 x 11 metatiles a frame.
  set_env("TESSEL_WS_PROBE_DRAWMETATILE", hex(kDrawMetatileAt | 1));
  ws_probe_arm();
  ASSERT_TRUE(ws_probe_armed());
  m.run_frames(3);
  ASSERT_EQ(m.word(0x02000000), 0x600Du);
  const uint64_t probe_draws = ws_probe_draws();
  EXPECT_GE(probe_draws, 165u);
  EXPECT_EQ(probe_draws % 165, 0u);
  // Metatile (13, 7) is drawn at tilemap column 14, row 0.
  EXPECT_TRUE(ws_probe_slot(14).valid);
  EXPECT_EQ(ws_probe_slot(14).world_x, 13);
  EXPECT_EQ(ws_probe_slot(14).world_y, 7);
  // Its alias map: the 30 tilemap columns of the picture hold the right world
  // columns, but the margins can only repeat (or miss) tilemap columns, and the
  // columns 9..11 listed in the left margin come back as aliases on the right.
  {
    test::ScratchDir dir;
    ASSERT_TRUE(ws_probe_write_report(dir.file("probe.txt"), 40));
    const std::string report = test::read_file(dir.file("probe.txt"));
    EXPECT_TRUE(contains(report, "base_col=14 base_row=1 ref_world_x=13 extra_tiles=5\n")) << report;
    EXPECT_TRUE(contains(report, "  central(30 tiles): correct=27 incorrect=3   margins(10 tiles): "
                                 "seam(alias|wrong|untracked)=10\n"))
        << report;
  }

  // Refusals: not configured, no routine, a pointer block not wholly in IWRAM.
  struct Refusal {
    const char* sidecar;
    const char* routine;
    uint32_t ptrs;
    const char* message;
  };
  const Refusal refusals[] = {
      {nullptr, "0x08000801", kPtrs, ""},
      {"0", "0x08000801", kPtrs, ""},
      {"1", nullptr, kPtrs, "[ws-sidecar] NOT armed: need TESSEL_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n"},
      {"1", "0x08000801", 0x03007FF8,
       "[ws-sidecar] NOT armed: tilemap pointers 0x03007FF8..0x03008003 do not lie wholly in IWRAM"},
      {"1", "0x08000801", 0x03007FF6, "do not lie wholly in IWRAM"},
      {"1", "0x08000801", 0x02FFFFFC, "do not lie wholly in IWRAM"},
      {"1", "0x08000801", 0x02010000, "do not lie wholly in IWRAM"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(hex(r.ptrs));
    clear_ws_env();
    if (r.sidecar != nullptr) ::setenv("TESSEL_WS_SIDECAR", r.sidecar, 1);
    if (r.routine != nullptr) ::setenv("TESSEL_WS_SC_DRAWMETATILE", r.routine, 1);
    set_env("TESSEL_WS_SC_TILEMAP_PTRS", hex(r.ptrs));
    testing::internal::CaptureStderr();
    ws_sidecar_arm();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ws_sidecar_armed());
    if (*r.message == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(contains(err, r.message)) << err;
    }
    EXPECT_EQ(g_runtime_fn_entry_hook, &ws_probe_on_entry);
    EXPECT_EQ(gba::view_tile_provider, nullptr);
  }

  // Armed over the probe: a warning, and the probe records nothing more.
  clear_ws_env();
  set_env("TESSEL_WS_SIDECAR", "1");
  set_env("TESSEL_WS_SC_DRAWMETATILE", hex(kDrawMetatileAt | 1));
  set_env("TESSEL_WS_SC_TILEMAP_PTRS", hex(kPtrs));
  set_env("TESSEL_WS_SC_MAPHEADER", hex(kMapHeader));
  set_env("TESSEL_WS_SC_GMAIN", hex(kGmain));
  set_env("TESSEL_WS_SC_CB2_OVERWORLD", hex(kCallbackField));
  set_env("TESSEL_WS_SC_CURCOORDS", hex(kCoords));
  testing::internal::CaptureStderr();
  ws_sidecar_arm();
  const std::string armed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ws_sidecar_armed());
  EXPECT_FALSE(ws_sidecar_active());
  EXPECT_EQ(armed,
            "[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n"
            "[ws-sidecar] armed: DrawMetatileAt=0x08000800 tilemap_ptrs=0x03000100 cache=64x32\n");
  EXPECT_EQ(g_runtime_fn_entry_hook, &ws_sidecar_on_entry);
  EXPECT_EQ(gba::view_tile_provider, &ws_sidecar_tile_provider);
  m.run_frames(2);
  EXPECT_EQ(ws_probe_draws(), probe_draws);
  EXPECT_GE(ws_sidecar_counters().draws, 165u);

  // Sync: the central picture's tiles from the game's own buffers, untagged,
  // so the provider does not answer from them.
  ws_sidecar_sync();
  EXPECT_EQ(ws_sidecar_counters().syncs, 1u);
  EXPECT_EQ(cached(kOriginX, kOriginY, 0, false), entry_of(kOriginX));
  EXPECT_EQ(cached(kOriginX, kOriginY, 1, false), entry_of(kOriginY));
  EXPECT_EQ(cached(55, 34, 2, false), entry_of(55 + 34 + kMapValue));
  EXPECT_FALSE(ws_sidecar_cached(kOriginX, kOriginY, 0, nullptr));
  EXPECT_FALSE(ws_sidecar_cached(kOriginX - 1, kOriginY, 0, nullptr, false));

  // Update: the routine runs for the 9 x 13 margin metatiles in the sandbox,
  // and guest memory, CPU state and cycles come out as they went in.
  const Guest before = Guest::take(m);
  ws_sidecar_update();
  EXPECT_EQ(ws_sidecar_counters().active_calls, 117u);
  before.expect_same(m);
  EXPECT_EQ(gba::view_pillarbox, 0u);
  struct Tile {
    int x, y;
  };
  const Tile margin_tiles[] = {{25, 15}, {18, 12}, {19, 37}, {56, 15}, {65, 37}, {64, 12}};
  for (const Tile& t : margin_tiles) {
    SCOPED_TRACE(testing::Message() << t.x << "," << t.y);
    EXPECT_EQ(cached(t.x, t.y, 0), entry_of(t.x));
    EXPECT_EQ(cached(t.x, t.y, 1), entry_of(t.y));
    EXPECT_EQ(cached(t.x, t.y, 2), entry_of(t.x + t.y + kMapValue));
  }
  // Cached metatiles are not drawn again.
  ws_sidecar_update();
  EXPECT_EQ(ws_sidecar_counters().active_calls, 117u);

  // The provider: layers 1 to 3 outside the picture, floor division left of it.
  struct Ask {
    int bg, x, y, answer;
    uint16_t entry;
  };
  const Ask asks[] = {
      {1, -1, 0, 1, entry_of(25)},
      {1, -8, 0, 1, entry_of(25)},
      {1, -9, 0, 1, entry_of(24)},
      {1, 240, 0, 1, entry_of(56)},
      {1, 279, 159, 1, entry_of(60)},
      {2, -1, -1, 1, entry_of(14)},
      {2, 240, 20, 1, entry_of(15 + 2)},
      {3, -40, 0, 1, entry_of(21 + 15 + kMapValue)},
      {0, -1, 0, 0, 0},
      {4, -1, 0, 0, 0},
      {1, -200, 0, 0, 0},  // beyond the cached margin
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(testing::Message() << "bg " << a.bg << " at " << a.x << "," << a.y);
    const WsSidecarCounters c0 = ws_sidecar_counters();
    uint16_t e = 0;
    EXPECT_EQ(gba::view_tile_provider(a.bg, a.x, a.y, &e), a.answer);
    if (a.answer == 1) {
      EXPECT_EQ(e, a.entry);
    }
    const WsSidecarCounters c1 = ws_sidecar_counters();
    EXPECT_EQ(c1.provider_calls, c0.provider_calls + 1);
    EXPECT_EQ(c1.provider_hits, c0.provider_hits + (a.answer == 1 ? 1 : 0));
  }

  // A 320 x 160 frame: the margins show the world tiles beyond the 256-pixel
  // wrap; without the provider they show the wrapped tilemap instead.
  gba::GbaPpu ppu;
  ppu.set_expanded_view(40, 40, 0, 0);
  std::vector<uint8_t> frame(size_t{320} * 160 * 3);
  gba::GbaBus& bus = m.bus();
  auto render = [&] {
    ppu.render_frame(frame.data(), bus.io.stored_u16(0), bus.io.regs, bus.vram, bus.oam, bus.palette);
  };
  auto pixel = [&](int column, int line) {
    const uint8_t* p = frame.data() + (static_cast<size_t>(line) * 320 + column) * 3;
    return std::vector<uint8_t>{p[0], p[1], p[2]};
  };
  render();
  for (int column : {0, 7, 8, 39, 40, 100, 279, 280, 300, 319}) {
    for (int line : {0, 80, 159}) {
      const int wx = kOriginX + (column - 40 < 0 ? (column - 40 - 7) / 8 : (column - 40) / 8);
      EXPECT_EQ(pixel(column, line), bg1_rgb(wx)) << "column " << column << " line " << line;
    }
  }
  gba::view_tile_provider = nullptr;
  render();
  EXPECT_NE(pixel(0, 0), bg1_rgb(kOriginX - 5));
  EXPECT_EQ(pixel(0, 0), bg1_rgb(kOriginX - 5 + 32));  // tilemap column 9 holds world 53
  gba::view_tile_provider = ws_sidecar_tile_provider;

  // Off the field: the pillarbox, and nothing else; back on it, cleared.
  poke32(bus, kGmain + 4, 0x08000301);
  ws_sidecar_update();
  EXPECT_EQ(gba::view_pillarbox, 1u);
  poke32(bus, kGmain + 4, kCallbackField);
  ws_sidecar_update();
  EXPECT_EQ(gba::view_pillarbox, 0u);
  EXPECT_EQ(ws_sidecar_counters().active_calls, 117u);

  // No map value: the provider answers nothing.
  poke32(bus, kMapHeader, 0);
  ws_sidecar_update();
  {
    const uint64_t hits = ws_sidecar_counters().provider_hits;
    uint16_t e = 0;
    EXPECT_EQ(ws_sidecar_tile_provider(1, -1, 0, &e), 0);
    EXPECT_EQ(ws_sidecar_counters().provider_hits, hits);
  }
  poke32(bus, kMapHeader, kMapValue);

  // 32 metatiles further on, every margin cell holds another world tile: all
  // are drawn again, and still nothing of the guest changes. The game waits
  // halted here: the routine runs all the same, and the CPU stays halted.
  bus.iwram[kCoords - 0x03000000] = 52;
  bus.io.halted = 1;
  tessel::detail::poll_set(tessel::detail::kPollHalted);
  const Guest moved = Guest::take(m);
  ws_sidecar_update();
  EXPECT_EQ(ws_sidecar_counters().active_calls, 2u * 117u);
  moved.expect_same(m);
  EXPECT_EQ(bus.io.halted, 1u);
  EXPECT_NE(g_runtime_poll_flags & tessel::detail::kPollHalted, 0u);
  bus.io.halted = 0;
  EXPECT_EQ(cached(89, 15, 0), entry_of(89));
  EXPECT_EQ(cached(129, 37, 2), entry_of(129 + 37 + kMapValue));
  bus.iwram[kCoords - 0x03000000] = 20;
  ws_sidecar_update();
  EXPECT_EQ(ws_sidecar_counters().active_calls, 3u * 117u);

  // The verify report covers the whole 40-pixel margins from the cache.
  test::ScratchDir dir;
  const std::string path = dir.file("verify.txt");
  EXPECT_FALSE(ws_sidecar_write_verify_report("", 40));
  EXPECT_FALSE(ws_sidecar_write_verify_report(dir.file("missing/verify.txt"), 40));
  ASSERT_TRUE(ws_sidecar_write_verify_report(path, 40));
  const std::string report = test::read_file(path);
  EXPECT_TRUE(contains(report, "BG1 hofs=112 vofs=8  world_origin(scan)=(26,15)\n")) << report;
  EXPECT_TRUE(contains(report, "world_origin(center-sample)=(26,15)  == scan\n")) << report;
  EXPECT_TRUE(contains(report, " -5  (21,25)  YES  0x" )) << report;
  EXPECT_TRUE(contains(report, "SUMMARY: span=40  resolved_from_cache=40  world_tiles_consecutive(no-alias)=YES\n"))
      << report;
  m.detach();
  clear_ws_env();
#endif
}

// A whole session through the test game entry: the sidecar armed from the
// environment, present-in-place off, the frame dump's margins from the cache
// and the verify report at exit.
TEST(WsSidecar, SessionThroughTheTestEntry) {
  const std::string entry = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_test_entry_ws_field";
  const std::string fixtures = TESSEL_FIXTURE_DIR;
  const std::string bios = fixtures + "/test_bios.bin", rom = fixtures + "/ws_field.gba";
  if (!std::filesystem::exists(entry)) GTEST_SKIP() << "tessel_test_entry_ws_field not built";
  if (!std::filesystem::exists(bios) || !std::filesystem::exists(rom)) GTEST_SKIP() << "fixtures not built";
  auto sha1 = [](const std::string& path) {
    const std::string b = test::slurp(path);
    return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  };
  test::ScratchDir dir;
  const std::string bmp = dir.file("wide.bmp"), report = dir.file("verify.txt"), probe = dir.file("probe.txt");
  const std::vector<std::string> args = {entry, "--bios", bios, "--bios-sha1", sha1(bios), "--rom", rom,
                                         "--rom-sha1", sha1(rom), "--no-window", "--frames", "4",
                                         "--view-width", "320", "--dump-bmp", bmp, "--save", dir.file("g.sav")};
  const std::vector<std::string> env = {
      "TESSEL_FORCE_INTERP",
      "TESSEL_WS_WIP=1",
      "TESSEL_WS_SIDECAR=1",
      "TESSEL_WS_SC_ACTIVE=1",
      "TESSEL_WS_SC_DRAWMETATILE=" + hex(kDrawMetatileAt | 1),
      "TESSEL_WS_SC_TILEMAP_PTRS=" + hex(kPtrs),
      "TESSEL_WS_SC_MAPHEADER=" + hex(kMapHeader),
      "TESSEL_WS_SC_GMAIN=" + hex(kGmain),
      "TESSEL_WS_SC_CB2_OVERWORLD=" + hex(kCallbackField),
      "TESSEL_WS_SC_CURCOORDS=" + hex(kCoords),
      "TESSEL_WS_SC_DUMP=" + report,
      "TESSEL_WS_PROBE_DRAWMETATILE=" + hex(kDrawMetatileAt | 1),
      "TESSEL_WS_PROBE_DUMP=" + probe,
  };
  const test::ProcessResult r = test::run_process(entry, args, dir.path().string(), env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "[ws-probe] armed: DrawMetatileAt=0x08000800")) << r.err;
  EXPECT_TRUE(contains(r.err, "[ws-sidecar] WARNING: fn-entry hook already installed")) << r.err;
  EXPECT_TRUE(contains(r.err, "[ws-sidecar] armed: DrawMetatileAt=0x08000800 tilemap_ptrs=0x03000100")) << r.err;
  EXPECT_FALSE(contains(r.err, "present-in-place ON")) << r.err;
  EXPECT_TRUE(contains(r.err, "margins=40/40")) << r.err;
  const std::string text = test::read_file(report);
  // Active, the sidecar caches only the margins: 5 + 5 of the 40 columns.
  EXPECT_TRUE(contains(text, "  -5  (21,25)  YES  0x")) << text;
  EXPECT_TRUE(contains(text, "  34  (60,25)  YES  0x")) << text;
  EXPECT_TRUE(contains(text, "SUMMARY: span=40  resolved_from_cache=10  world_tiles_consecutive(no-alias)=YES\n"))
      << text;
  // The probe armed first and saw no draw once the sidecar took the hook.
  EXPECT_TRUE(contains(test::read_file(probe), "draws_recorded=0 ")) << test::read_file(probe);

  const std::string b = test::slurp(bmp);
  ASSERT_GE(b.size(), 54u);
  int32_t width = 0, height = 0;
  uint32_t offset = 0;
  std::memcpy(&offset, b.data() + 10, 4);
  std::memcpy(&width, b.data() + 18, 4);
  std::memcpy(&height, b.data() + 22, 4);
  ASSERT_EQ(width, 320);
  ASSERT_EQ(height, 160);
  auto at = [&](int x, int y) {
    const size_t i = offset + static_cast<size_t>(159 - y) * 960 + static_cast<size_t>(x) * 3;
    return std::vector<uint8_t>{static_cast<uint8_t>(b[i + 2]), static_cast<uint8_t>(b[i + 1]),
                                static_cast<uint8_t>(b[i])};
  };
  for (int column : {0, 39, 60, 280, 319}) {
    const int wx = kOriginX + (column - 40 < 0 ? (column - 40 - 7) / 8 : (column - 40) / 8);
    EXPECT_EQ(at(column, 10), bg1_rgb(wx)) << column;
  }
}

}  // namespace
}  // namespace tessel
