// Small helpers of the selection-art import and the pack writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace quor {

// Throws std::runtime_error(message) when condition is false.
void require(bool condition, const char* message);

// Lower-case hex digest of a byte buffer; "Cannot verify game files" when hashing fails or the
// length does not match the algorithm.
std::string digest_hex(const uint8_t* data, size_t size, tessel::platform::DigestAlgorithm algorithm,
                       size_t digest_length);

}  // namespace quor

namespace quor {

// A regular file of at most max_bytes (opened non-blocking, so a FIFO or device is refused at
// once); a larger file gives no bytes, which no size check accepts. "Cannot read an input file"
// when it cannot be opened, is not a regular file or fails to read.
std::vector<uint8_t> read_file_bytes(const std::string& path, size_t max_bytes);

// True when both paths name the same existing file (st_dev, st_ino); a path that does not
// exist never matches.
bool same_file(const std::string& a, const std::string& b);

// Removes folder/(prefix + pid + suffix), for each of the suffixes, that a process no longer
// running left behind (an import killed part-way gives each run its own names). Files of running
// processes, this one's among them, and anything not a file or link stay.
void remove_stale_process_files(const std::string& folder, const std::string& prefix,
                                const std::vector<std::string>& suffixes);

}  // namespace quor
