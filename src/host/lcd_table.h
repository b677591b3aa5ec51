// Screen colour models: a 32768-entry table from guest colours to RGB24.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

enum class LcdModel : int { raw = 0, unlit = 1, frontlit = 2, backlit = 3, classic = 4 };

// Exact, case-sensitive words; false leaves *model unchanged.
bool parse_screen_mode(const char* text, LcdModel* model);

struct LcdTable {
  std::vector<uint8_t> table;  // 32768 x {R, G, B}; empty for raw
  bool identity = true;

  static LcdTable build(LcdModel model);
  // Each pixel maps through the top five bits of each byte; src may equal dst.
  void apply(const uint8_t* src, uint8_t* dst, int width, int height) const;
};

}  // namespace tessel
