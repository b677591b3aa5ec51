// The map lockstep_fuzz writes beside its cartridge (cg_fuzz.map and the like): the driver's idle loop and,
// for every random program, its index, seed, mode and address range.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen_machine.h"

namespace fuzz_map {

struct MapLine {
  uint32_t index = 0;
  unsigned long long seed = 0;
  std::string mode;
  uint32_t first = 0, last = 0;
};

// The programs of fixture cart and the driver's idle loop, from cart.map.
inline bool read_map(const std::string& cart, std::vector<MapLine>& lines, uint32_t& idle) {
  std::ifstream in(codegen_test::fixture((cart + ".map").c_str()));
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t at = text.rfind("0x");
  if (at == std::string::npos) return false;
  idle = static_cast<uint32_t>(std::stoul(text.substr(at), nullptr, 16));
  while (std::getline(in, text)) {
    std::istringstream s(text);
    MapLine m;
    std::string first, last;
    if (s >> m.index >> m.seed >> m.mode >> first >> last) {
      m.first = static_cast<uint32_t>(std::stoul(first, nullptr, 16));
      m.last = static_cast<uint32_t>(std::stoul(last, nullptr, 16));
      lines.push_back(m);
    }
  }
  return !lines.empty();
}

// The program that holds pc, or null (the driver).
inline const MapLine* program_at(const std::vector<MapLine>& lines, uint32_t pc) {
  for (const MapLine& p : lines) {
    if (pc >= p.first && pc <= p.last) return &p;
  }
  return nullptr;
}

// "thumb program 17 of seed 3 (0x...-0x...); rebuild it alone with ...".
inline std::string describe(const MapLine& p) {
  std::ostringstream s;
  s << p.mode << " program " << p.index << " of seed " << p.seed << " (0x" << std::hex << p.first << "-0x"
    << p.last << std::dec << "); rebuild it alone with lockstep_fuzz --seed " << p.seed << " --first " << p.index
    << " --programs 1";
  return s.str();
}

}  // namespace fuzz_map
