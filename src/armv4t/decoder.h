// ARM and Thumb decoders. Pure functions: they never fail, allocate or read
// memory; an encoding outside ARMv4T comes back with undefined set and op Und.
#pragma once

#include <cstdint>

#include "armv4t/decoded_insn.h"

namespace armv4t {

// Fill out from an ARM word at address; returns out.
DecodedInsn& decode_arm(DecodedInsn& out, uint32_t word, uint32_t address);
// Helpers for three encoding groups of decode_arm; each clears out first.
DecodedInsn& decode_arm_data_processing(DecodedInsn& out, uint32_t word, uint32_t address);
DecodedInsn& decode_arm_halfword_transfer(DecodedInsn& out, uint32_t word, uint32_t address);
DecodedInsn& decode_arm_psr_transfer(DecodedInsn& out, uint32_t word, uint32_t address);

// Fill out from a Thumb halfword at address; returns out.
DecodedInsn& decode_thumb(DecodedInsn& out, uint16_t halfword, uint32_t address);

inline DecodedInsn decode_arm(uint32_t word, uint32_t address) {
  DecodedInsn out{};
  return decode_arm(out, word, address);
}

inline DecodedInsn decode_thumb(uint16_t halfword, uint32_t address) {
  DecodedInsn out{};
  return decode_thumb(out, halfword, address);
}

}  // namespace armv4t
