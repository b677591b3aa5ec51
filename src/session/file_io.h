// Whole-file reads and the finished-file replace used by saves and snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

// Size of a regular file; false when it cannot be taken or the path is not a
// regular file.
bool regular_file_size(const std::string& path, uint64_t& size);

// Reads a whole regular file. Errors: "could not open " + path, "could not
// stat " + path, "could not read " + path; a file larger than max_bytes is
// refused before it is read: path + " is too large (" N " bytes, limit " M ")".
bool load_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error,
                     uint64_t max_bytes = UINT64_MAX);

// Moves temp over target. When the plain move fails the old target is set
// aside as target + ".bak" and the move retried; see the error texts in the
// implementation. The new data is never removed on failure.
bool replace_file_keeping_backup(const std::string& temp, const std::string& target, std::string* error);

}  // namespace tessel
