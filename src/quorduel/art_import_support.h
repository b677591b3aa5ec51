// Small helpers of the selection-art import and the pack writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/digest.h"

namespace quor {

// Throws std::runtime_error(message) when condition is false.
void require(bool condition, const char* message);

// Lower-case hex digest of a byte buffer; "Cannot verify game files" when hashing fails or the
// length does not match the algorithm.
std::string digest_hex(const uint8_t* data, size_t size, tessel::platform::DigestAlgorithm algorithm,
                       size_t digest_length);

}  // namespace quor
