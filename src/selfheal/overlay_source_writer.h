// Source text of one overlay library: the function the finder delimits at a
// miss PC, lowered in overlay mode, inside the frame that gives the library
// its three exports (overlay_abi, overlay_init, func_%08X) and g_ovl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "selfheal/finder/function_finder.h"

namespace tessel {

constexpr uint32_t kOverlayAbiVersion = 6;

// Empty text when the finder has no function at (pc, thumb); *end and *ranges
// (every code range lowered, [pc, end) among them, ascending) are set only when
// it has one. Throws what the lowering throws.
std::string overlay_write_source(uint32_t pc, bool thumb, const uint8_t* image, uint64_t image_length,
                                 uint32_t image_base, uint32_t* end, std::vector<CodeRange>* ranges = nullptr);

}  // namespace tessel
