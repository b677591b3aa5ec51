// Damaged copies of a "GBAS" state for the seeds of the snapshot targets.
#pragma once

#include <algorithm>
#include <cstdint>

#include "fuzz_target.h"

namespace tessel::fuzz {

// 160 bytes of a fixed sequence over the CPU image of a state: a CPU block gone bad on disk.
inline Bytes with_damaged_cpu(const Bytes& state, uint32_t seed) {
  Bytes out = state;
  static const uint8_t tag[4] = {'C', 'P', 'U', '0'};
  const auto cpu = std::search(out.begin(), out.end(), tag, tag + 4);
  if (cpu == out.end() || out.end() - cpu < 8 + 160) return out;
  for (size_t i = 0; i < 160; ++i) {
    seed = seed * 1103515245u + 12345u;
    cpu[8 + static_cast<std::ptrdiff_t>(i)] = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

}  // namespace tessel::fuzz
