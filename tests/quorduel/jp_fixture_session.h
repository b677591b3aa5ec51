// Test support for rollback on the fixture Japanese cartridge: the cartridge run in this process
// the way the combat module runs an online match (its own session, the combat driver's hooks,
// both players' keys scripted, the session's native frame control handed to a body), and a
// reader that names where two native frame snapshots differ.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "machine/simulation_state.h"
#include "product/jp_combat_request.h"
#include "quorduel/jp_combat.h"
#include "quorduel/jp_combat_driver.h"
#include "session/native_frame_control.h"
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

// One named stretch of a native frame snapshot; base is the guest address of its first byte,
// or 0 when the stretch is not guest memory.
struct SnapshotPart {
  std::string name;
  size_t begin = 0;
  size_t size = 0;
  uint32_t base = 0;
};

inline uint32_t snapshot_u32(const std::vector<uint8_t>& s, size_t at) {
  return at + 4 > s.size() ? 0 : uint32_t{s[at]} | uint32_t{s[at + 1]} << 8 | uint32_t{s[at + 2]} << 16 |
                                     uint32_t{s[at + 3]} << 24;
}

// The parts of an NCF2 snapshot in their order, or an empty list for one that cannot be read.
inline std::vector<SnapshotPart> snapshot_parts(const std::vector<uint8_t>& s) {
  std::vector<SnapshotPart> parts = {{"ROM identity", 4, 40, 0}, {"timing", 44, 40, 0}, {"CPU", 84, 184, 0}};
  size_t at = 268;
  const auto take = [&](const char* name, size_t n) {
    if (at > s.size() || s.size() - at < n) return false;
    parts.push_back({name, at, n, 0});
    at += n;
    return true;
  };
  const uint32_t depth = snapshot_u32(s, at);
  if (!take("call-return stack", 4 + size_t{depth} * 4)) return {};
  const uint32_t ledger = snapshot_u32(s, at);
  if (!take("SWI ledger", 4 + size_t{ledger} * 8)) return {};
  const size_t d = snapshot_u32(s, at);
  at += 4;
  const size_t device = at;
  if (s.size() < device || s.size() - device < d || d < gba::kStateBaseBytes) return {};
  const size_t tail = gba::kStateRtcBytes + gba::kStateGpioBytes + gba::kStatePpuBytes + 2 * gba::kStateSurfaceBytes;
  const size_t save_end = d - tail;
  const struct {
    const char* name;
    size_t begin, end;
    uint32_t base;
  } machine[] = {
      {"EWRAM", 0, 0x40000, 0x02000000},
      {"IWRAM", 0x40000, 0x48000, 0x03000000},
      {"palette", 0x48000, 0x48400, 0x05000000},
      {"VRAM", 0x48400, 0x60400, 0x06000000},
      {"OAM", 0x60400, gba::kStateBusOffset, 0x07000000},
      {"bus", gba::kStateBusOffset, gba::kStateIoOffset, 0},
      {"IO", gba::kStateIoOffset, gba::kStateIoOffset + gba::GbaIo::kSize, 0x04000000},
      {"IO latches", gba::kStateIoOffset + gba::GbaIo::kSize, gba::kStateSoundOffset, 0},
      {"APU", gba::kStateSoundOffset, gba::kStateSaveOffset, 0},
      {"save media", gba::kStateSaveOffset, save_end, 0},
      {"RTC", save_end, save_end + gba::kStateRtcBytes, 0},
      {"GPIO", save_end + gba::kStateRtcBytes, save_end + gba::kStateRtcBytes + gba::kStateGpioBytes, 0},
      {"PPU", d - gba::kStatePpuBytes - 2 * gba::kStateSurfaceBytes, d - 2 * gba::kStateSurfaceBytes, 0},
      {"PPU back surface", d - 2 * gba::kStateSurfaceBytes, d - gba::kStateSurfaceBytes, 0},
      {"PPU front surface", d - gba::kStateSurfaceBytes, d, 0},
  };
  static_assert(gba::kStateBusOffset == 0x60800);
  for (const auto& m : machine) parts.push_back({m.name, device + m.begin, m.end - m.begin, m.base});
  at = device + d;
  const uint32_t g = snapshot_u32(s, at);
  if (!take("mod state", 4 + size_t{g})) return {};
  return parts;
}

// "" for equal snapshots; otherwise every part that differs, with its first differing guest
// address (or offset in the part) and how many bytes differ, e.g. "EWRAM at 0x0203F000 (1 byte)".
inline std::string snapshot_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a == b) return "";
  const std::vector<SnapshotPart> pa = snapshot_parts(a), pb = snapshot_parts(b);
  if (pa.empty() || pb.empty() || pa.size() != pb.size()) return "unreadable snapshot";
  std::string out;
  for (size_t i = 0; i < pa.size(); ++i) {
    const SnapshotPart& x = pa[i];
    const SnapshotPart& y = pb[i];
    char line[160];
    if (x.size != y.size) {
      std::snprintf(line, sizeof line, "%s (%zu bytes against %zu)", x.name.c_str(), x.size, y.size);
    } else {
      size_t first = x.size, count = 0;
      for (size_t k = 0; k < x.size; ++k) {
        if (a[x.begin + k] != b[y.begin + k]) {
          if (first == x.size) first = k;
          ++count;
        }
      }
      if (count == 0) continue;
      if (x.base != 0) {
        std::snprintf(line, sizeof line, "%s at 0x%08X (%zu byte%s)", x.name.c_str(),
                      static_cast<unsigned>(x.base + first), count, count == 1 ? "" : "s");
      } else {
        std::snprintf(line, sizeof line, "%s at offset %zu (%zu byte%s)", x.name.c_str(), first, count,
                      count == 1 ? "" : "s");
      }
    }
    if (!out.empty()) out += ", ";
    out += line;
  }
  return out.empty() ? "snapshot framing" : out;
}

}  // namespace quor::test
