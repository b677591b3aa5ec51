/*
 * Works out how long a multiply takes from the size of its multiplier value, and checks at compile
 * time that the operation table ends at Msr.
 */
#include "armv4t/decoded_insn.h"

namespace armv4t {

static_assert(sizeof(detail::kOpInfo) / sizeof(detail::kOpInfo[0]) == op_code(Op::Msr) + 1);

uint32_t multiply_cycles(uint32_t value, bool is_signed, uint32_t extra) {
  uint32_t m;
  if (is_signed) {
    // Leading ones end a signed multiply early as well: 0xFFFFFF80 gives 1 here but 4 unsigned.
    auto same = [value](uint32_t mask) {
      uint32_t bits = value & mask;
      return bits == 0 || bits == mask;
    };
    m = same(0xFFFFFF00u) ? 1 : same(0xFFFF0000u) ? 2 : same(0xFF000000u) ? 3 : 4;
  } else {
    m = (value & 0xFFFFFF00u) == 0   ? 1
        : (value & 0xFFFF0000u) == 0 ? 2
        : (value & 0xFF000000u) == 0 ? 3
                                     : 4;
  }
  return m + extra;
}

}  // namespace armv4t
