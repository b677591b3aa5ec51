// Test support for rollback on the fixture Japanese cartridge: the cartridge run in this process
// the way the combat module runs an online match (its own session, the combat driver's hooks,
// both players' keys scripted, the session's native frame control handed to a body), and a
// reader that names where two native frame snapshots differ.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "product/jp_combat_request.h"
#include "quorduel/jp_combat.h"
#include "quorduel/jp_combat_driver.h"
#include "session/native_frame_control.h"
#include "session/native_snapshot_parts.h"
#include "session/run_game.h"
#include "session/run_options.h"

namespace quor::test {

#ifdef JP_FIXTURE_CART
inline const std::string kJpFixtureCart = JP_FIXTURE_CART;
#else
inline const std::string kJpFixtureCart;
#endif
inline const std::string kJpFixtureBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";

// Both players' keys of the scripted fight (active high): presses and releases that make both
// fighters hit and move, different for the two sides.
inline uint16_t scripted_keys(int player, int32_t frame) {
  const uint32_t f = static_cast<uint32_t>(frame);
  if (player == 0) return static_cast<uint16_t>(((f / 3) % 4 == 0 ? 0x001 : 0) | ((f / 17) % 2 ? 0x010 : 0x020));
  return static_cast<uint16_t>(((f / 5) % 3 == 0 ? 0x002 : 0) | ((f / 11) % 3 == 0 ? 0x040 : 0));
}

// Runs the fixture cartridge headless (versus, or training when asked; fighters 1 and 8) with
// body as the session's native_main; the save lives in folder. leaves_writes: the session ends
// without waiting for its last writes, as a match in the game host's window does. Returns
// run_game's result, or -1 when the cartridge cannot be read.
inline int run_jp_fixture_session(const std::string& folder, int (*body)(tessel::NativeFrameControl&),
                                  bool training = false, bool leaves_writes = false) {
  std::ifstream in(kJpFixtureCart, std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (image.empty()) return -1;
  static std::string sha1;
  sha1 = gba::sha1_hex(gba::sha1(image.data(), image.size()));
  const std::string save = folder + "/jp.sav";
  JpCombatRequest r{};
  r.version = kJpCombatRequestVersion;
  r.rom_path = kJpFixtureCart.c_str();
  r.bios_path = kJpFixtureBios.c_str();
  r.save_path = save.c_str();
  r.fighter1 = 1;
  r.fighter2 = 8;
  r.training = training ? 1 : 0;
  JpModuleIdentity identity;
  identity.jp_rom_sha1 = sha1.c_str();
  tessel::RunOptions options;
  setup_jp_combat(options, &r, identity);
  set_scripted_inputs(0, 0);
  options.native_main = body;
  if (leaves_writes) options.finish_writes_at_end = 0;
  std::vector<std::string> args = jp_combat_command_line(r, save);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return tessel::run_game(static_cast<int>(args.size()), argv.data(), options);
}

// Where two native frame snapshots differ, for the fixture's tests.
using tessel::test::snapshot_difference;
using tessel::test::snapshot_parts;

}  // namespace quor::test
