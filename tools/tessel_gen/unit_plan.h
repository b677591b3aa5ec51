// How tessel_gen spreads a cartridge's generated code over its units: the RAM
// windows cut from the configured ROM ranges, and which unit holds each
// function and window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/codegen/arm_codegen.h"
#include "gen_config.h"

namespace tessel_gen {

// A native-RAM window holds at most this many bytes of code.
constexpr uint32_t kWindowMax = 64;

struct Window {
  armv4t::RamWindowSpec spec;
  uint32_t rom_address = 0;  // where its bytes lie in the image
};

// Cuts each range of ram_windows into windows of at most kWindowMax bytes,
// named "nram_%04zu" in order, each with the offsets of its live-immediate
// words. False with a message for a range outside the image or a live address
// that is no live-immediate ARM word of its window.
bool cut_windows(const uint8_t* image, uint64_t size, uint32_t base, const std::vector<RamRange>& ram_windows,
                 std::vector<Window>* out, std::string* error);

struct UnitPlan {
  uint64_t slots = 0;   // instruction slots of all functions
  unsigned units = 0;   // units that hold code
  unsigned files = 0;   // unit files to write; those from `units` on stay empty
  unsigned needed = 0;  // units the slot bound asks for
  bool capped = false;  // the build's file count held the units below `needed`
  std::vector<std::vector<size_t>> functions;  // per unit: function indices, ascending
  std::vector<std::vector<size_t>> windows;    // per unit: window indices, ascending
};

// Spreads functions (slots[i]: instruction slots of function i) and `windows`
// RAM windows over the units. units != 0: exactly that many. Otherwise as many
// as keep each unit at unit_slots or fewer, but no more than unit_files when
// that is not 0. The largest function goes first onto the lightest unit;
// window i goes to unit i mod units.
UnitPlan plan_units(const std::vector<uint64_t>& slots, size_t windows, unsigned units, unsigned unit_slots,
                    unsigned unit_files);

}  // namespace tessel_gen
