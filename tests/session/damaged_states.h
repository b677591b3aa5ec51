// Damaged copies of a good "GBAS" savestate, one for each way a file goes bad,
// for the tests of every load that must refuse them: random bytes over the CPU
// block, CPU values no running machine holds, code the trial run cannot get
// past, and broken containers.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tessel::test {

struct DamagedState {
  std::string name;
  std::string bytes;
  std::string refusal;  // what the loader's error says
};

// Where the payload of the section tag starts, or npos.
inline size_t section_payload(const std::string& state, const char* tag) {
  if (state.size() < 52) return std::string::npos;
  uint32_t count = 0;
  std::memcpy(&count, state.data() + 48, 4);
  size_t at = 52;
  for (uint32_t i = 0; i < count && at + 8 <= state.size(); ++i) {
    uint32_t length = 0;
    std::memcpy(&length, state.data() + at + 4, 4);
    if (state.compare(at, 4, tag) == 0) return at + 8;
    at += 8 + length;
  }
  return std::string::npos;
}

inline uint32_t word_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

inline void put_word(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// rom_size: the cartridge's bytes (a PC just past them runs nothing).
// with_handler: the state has interrupts running, so a handler that never
// returns is reached in the trial's frames.
inline std::vector<DamagedState> damaged_states(const std::string& good, uint64_t rom_size, bool with_handler) {
  std::vector<DamagedState> out;
  const size_t cpu = section_payload(good, "CPU0");
  const size_t bus = section_payload(good, "BUS0");
  if (cpu == std::string::npos || bus == std::string::npos) return out;
  const size_t r15 = cpu + 15 * 4, cpsr = cpu + 16 * 4, ewram = bus, iwram = bus + 0x40000;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::string s = good;
    std::mt19937 rng(seed);
    for (size_t i = 0; i < 160; ++i) s[cpu + i] = static_cast<char>(rng() & 0xFF);
    out.push_back({"random bytes over the CPU block, seed " + std::to_string(seed), s, "snapshot: invalid CPU state: "});
  }
  {
    std::string s = good;
    put_word(s, cpsr, (word_at(s, cpsr) & ~0x1Fu) | 0x0Au);
    out.push_back({"mode bits that are no CPU mode", s, "snapshot: invalid CPU state: mode bits 0x0A are not a CPU mode"});
  }
  {
    std::string s = good;
    put_word(s, r15, 0x04000000u);
    out.push_back({"a PC in the I/O registers", s,
                   "snapshot: invalid CPU state: PC 0x04000000 is in no memory that holds code"});
  }
  {
    std::string s = good;
    const uint32_t past = 0x08000000u + static_cast<uint32_t>((rom_size + 3) & ~uint64_t{3});
    put_word(s, r15, past);
    char text[96];
    std::snprintf(text, sizeof text, "snapshot: invalid CPU state: PC 0x%08X is in no memory that holds code", past);
    out.push_back({"a PC past the cartridge", s, text});
  }
  {
    std::string s = good;
    put_word(s, cpsr, word_at(s, cpsr) & ~0x20u);
    const uint32_t pc = (word_at(s, r15) & ~3u) | 1u;
    put_word(s, r15, pc);
    char text[96];
    std::snprintf(text, sizeof text, "snapshot: invalid CPU state: ARM PC 0x%08X is not on a word boundary", pc);
    out.push_back({"a Thumb bit on an ARM PC", s, text});
  }
  {
    // System mode, ARM, interrupts off, at an undefined instruction in work RAM.
    std::string s = good;
    put_word(s, cpsr, 0x9Fu);
    put_word(s, r15, 0x02000000u);
    put_word(s, ewram, 0xE7F000F0u);
    out.push_back({"an undefined instruction where it goes on", s,
                   "snapshot: the state does not run: runtime_arm: "});
  }
  if (with_handler) {
    // The interrupt handler the BIOS calls is a branch to itself.
    std::string s = good;
    put_word(s, iwram + 0x7FFC, 0x02000000u);
    put_word(s, ewram, 0xEAFFFFFEu);
    out.push_back({"an interrupt handler that never returns", s, "snapshot: the state does not run: "});
  }
  {
    std::string s = good;
    s.resize(section_payload(good, "PPU0") + 1000);
    out.push_back({"a truncated section", s, "snapshot: section overruns file"});
  }
  {
    std::string s = good;
    s[3] = 'X';
    out.push_back({"bad magic", s, "snapshot: bad magic (not a GBAS file)"});
  }
  return out;
}

}  // namespace tessel::test
