// Per-image generator configuration: a small TOML subset (arrays of tables,
// integers, strings, booleans and one-line integer arrays).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel_gen {

struct ExtraFunc {
  uint32_t addr = 0;
  bool thumb = false;
};

// Every function of the mode whose entry lies in [addr, end).
struct OmitRange {
  uint32_t addr = 0;
  uint32_t end = 0;  // addr + 1 when not given: the entry alone
  bool thumb = false;
};

// Words at addr, addr + stride, ...; each names a function entry.
struct JumpTable {
  uint32_t addr = 0;
  uint32_t stride = 4;
  uint32_t count = 0;
  // "auto": bit 0 of each word selects Thumb; else the fixed mode.
  bool mode_auto = true;
  bool thumb = false;
};

struct HookPoint {
  std::string name;
  uint32_t addr = 0;
  bool thumb = false;
};

// ROM bytes [rom_start, rom_end) that the game copies to RAM and runs there.
struct RamRange {
  uint32_t rom_start = 0;
  uint32_t rom_end = 0;
  bool thumb = false;
  std::vector<uint32_t> live;  // ROM addresses of live-immediate ARM words
};

struct GenConfig {
  std::vector<ExtraFunc> extra_funcs;
  // Functions left out of the units on purpose (test cartridges of the self-heal path).
  std::vector<OmitRange> omit_funcs;
  std::vector<JumpTable> jump_tables;
  std::vector<HookPoint> hooks;
  std::vector<RamRange> ram_windows;
};

// False with a message in *error for malformed text.
bool parse_gen_config(const std::string& text, GenConfig* out, std::string* error);

}  // namespace tessel_gen
