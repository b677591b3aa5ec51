// A reader of native frame ("NCF2") snapshots for tests: their parts in order, and where two
// snapshots differ, named by part and guest address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "machine/gba_io.h"
#include "machine/simulation_state.h"

namespace tessel::test {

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

}  // namespace tessel::test
