// The tilemap-provenance probe: arming from the environment, the owner grid
// and the report's alias map; both widescreen watchers across sessions.
#include "diagnostics/ws_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/ws_sidecar.h"
#include "machine/gba_bus.h"
#include "machine/machine.h"
#include "machine/view_hooks.h"
#include "runtime/runtime.h"
#include "runtime/session_begin.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void draw(uint32_t offset, uint32_t mx, uint32_t my) {
  g_cpu.R[1] = offset;
  g_cpu.R[2] = mx;
  g_cpu.R[3] = my;
  ws_probe_on_entry(0x08001234);
}

void scroll_bg1(gba::GbaBus& bus, uint16_t hofs, uint16_t vofs) {
  bus.io.regs[0x14] = static_cast<uint8_t>(hofs);
  bus.io.regs[0x15] = static_cast<uint8_t>(hofs >> 8);
  bus.io.regs[0x16] = static_cast<uint8_t>(vofs);
  bus.io.regs[0x17] = static_cast<uint8_t>(vofs >> 8);
}

// The probe arms once per process, so the stages run in order in one test.
TEST(WsProbe, ArmsRecordsAndReports) {
  test::ScratchDir dir;
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  runtime_attach_bus(bus);
  g_runtime_fn_entry_hook = nullptr;

  unsetenv("TESSEL_WS_PROBE_DRAWMETATILE");
  ws_probe_arm();
  EXPECT_FALSE(ws_probe_armed());
  EXPECT_FALSE(ws_probe_write_report(dir.file("r.txt"), 0));
  setenv("TESSEL_WS_PROBE_DRAWMETATILE", "0", 1);
  ws_probe_arm();
  EXPECT_FALSE(ws_probe_armed());

  // A Thumb address watches the even address below it.
  setenv("TESSEL_WS_PROBE_DRAWMETATILE", "0x08001235", 1);
  setenv("TESSEL_WS_PROBE_GMAIN", "0x03000100", 1);
  setenv("TESSEL_WS_PROBE_CB2_OVERWORLD", "0x08000401", 1);
  ws_probe_arm();
  ASSERT_TRUE(ws_probe_armed());
  EXPECT_EQ(g_runtime_fn_entry_hook, &ws_probe_on_entry);

  // No draw yet: every column untracked.
  const std::string path = dir.file("report.txt");
  ASSERT_TRUE(ws_probe_write_report(path, 0));
  std::string text = test::read_file(path);
  EXPECT_NE(text.find("valid_slots=0/1024"), std::string::npos) << text;
  EXPECT_EQ(count(text, "MAGENTA(untracked)"), 30);
  EXPECT_EQ(count(text, "<margin>"), 0);
  EXPECT_NE(text.find("gMain.callback2=0x00000000  overworld=no/unknown"), std::string::npos) << text;

  ws_probe_on_entry(0x08001236);
  EXPECT_EQ(ws_probe_draws(), 0u);
  draw(1023, 7, 0xFFFE);
  EXPECT_EQ(ws_probe_draws(), 1u);
  for (uint32_t slot : {1023u, 0u, 31u, 32u}) {
    EXPECT_TRUE(ws_probe_slot(slot).valid) << slot;
    EXPECT_EQ(ws_probe_slot(slot).world_x, 7);
    EXPECT_EQ(ws_probe_slot(slot).world_y, -2);
  }
  EXPECT_FALSE(ws_probe_slot(1).valid);

  // Row 0 drawn from world metatiles 100.. (two tile columns each).
  for (uint32_t c = 0; c < 32; c += 2) draw(c, 100 + c / 2, 5);
  bus->iwram[0x104] = 0x01;
  bus->iwram[0x105] = 0x04;
  bus->iwram[0x106] = 0x00;
  bus->iwram[0x107] = 0x08;
  scroll_bg1(*bus, 30 * 8, 0);
  ASSERT_TRUE(ws_probe_write_report(path, 1));
  text = test::read_file(path);
  EXPECT_EQ(count(text, "<margin>"), 2) << text;
  EXPECT_NE(text.find("gMain.callback2=0x08000401  overworld=YES"), std::string::npos) << text;
  // base_col 30, extra 16 px: j runs 28..61; tilemap columns 28 and 29 come round again.
  ASSERT_TRUE(ws_probe_write_report(path, 16));
  text = test::read_file(path);
  EXPECT_NE(text.find("base_col=30 base_row=0 ref_world_x=115 extra_tiles=2"), std::string::npos) << text;
  // Tilemap columns 0..27 hold the world left of the picture, not right of it.
  EXPECT_NE(text.find("SUMMARY: span=34 tiles  green=4  alias=2  wrong=28  untracked=0"), std::string::npos) << text;
  EXPECT_NE(text.find("central(30 tiles): correct=2 incorrect=28   margins(4 tiles): seam(alias|wrong|untracked)=2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  ring cannot supply a 272-px span."), std::string::npos) << text;
  EXPECT_FALSE(ws_probe_write_report(dir.file("missing/r.txt"), 0));
  runtime_attach_bus(nullptr);
  g_runtime_fn_entry_hook = nullptr;
}

// A session begins with the function-entry hook and the tile provider cleared, so a watcher
// armed in an earlier session must start unarmed and empty, and arm again with its hooks.
TEST(WsProbe, EachSessionArmsTheWatchersAfresh) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    void (*arm)();
    bool (*armed)();
    void (*entry_hook)(uint32_t);
    gba::ViewTileProvider tile_provider;
  };
  const Case cases[] = {
      {"probe", {{"TESSEL_WS_PROBE_DRAWMETATILE", "0x08001235"}}, ws_probe_arm, ws_probe_armed, ws_probe_on_entry,
       nullptr},
      {"sidecar",
       {{"TESSEL_WS_SIDECAR", "1"}, {"TESSEL_WS_SC_DRAWMETATILE", "0x08001235"}, {"TESSEL_WS_SC_TILEMAP_PTRS", "0x03000100"}},
       ws_sidecar_arm,
       ws_sidecar_armed,
       ws_sidecar_on_entry,
       ws_sidecar_tile_provider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_begin_session();
    for (const auto& [name, value] : c.environment) setenv(name, value, 1);
    testing::internal::CaptureStderr();
    c.arm();
    ASSERT_TRUE(c.armed());
    EXPECT_EQ(g_runtime_fn_entry_hook, c.entry_hook);
    if (c.entry_hook == ws_probe_on_entry) {
      draw(3, 1, 1);
      EXPECT_EQ(ws_probe_draws(), 1u);
    }

    runtime_begin_session();
    EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
    EXPECT_FALSE(c.armed()) << "a new session finds the watcher armed without its hook";
    EXPECT_EQ(ws_probe_draws(), 0u);
    c.arm();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.armed());
    EXPECT_EQ(g_runtime_fn_entry_hook, c.entry_hook);
    EXPECT_EQ(gba::view_tile_provider, c.tile_provider);
    for (const auto& [name, value] : c.environment) unsetenv(name);
  }
  runtime_begin_session();
}

}  // namespace
}  // namespace tessel
