// Reading a file whose path a player or a peer can name: regular files only, opened
// non-blocking so that a FIFO or a device can never hold the caller, and never more than a
// bound, so that a huge or endless file cannot exhaust memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::platform {

enum class BoundedRead {
  ok,           // out holds the file, or its first max_bytes bytes when it is longer
  cannot_open,  // missing, not permitted, ...
  not_regular,  // a folder, FIFO, socket or device
  read_failed,
};

// Reads at most max_bytes bytes of the regular file at path into out (replaced). A caller that
// must tell a longer file apart asks for one byte more than it accepts.
BoundedRead read_bounded_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out);

}  // namespace tessel::platform
