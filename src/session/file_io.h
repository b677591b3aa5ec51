// Whole-file reads and the finished-file replace used by saves and snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessel {

// Size of a regular file; false when it cannot be taken or the path is not a
// regular file.
bool regular_file_size(const std::string& path, uint64_t& size);

enum class FileReadResult { ok, cannot_open, directory, not_regular, too_large, short_read, no_memory };

// Reads a whole regular file into out (cleared on failure). *size, when
// given, receives the file's size once it is known. A file larger than
// max_bytes is refused before it is read.
FileReadResult read_regular_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes,
                                 uint64_t* size = nullptr);

// Reads a whole regular file. Errors: "could not open " + path, "could not
// stat " + path, "could not read " + path; a file larger than max_bytes is
// refused before it is read: path + " is too large (" N " bytes, limit " M ")".
bool load_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error,
                     uint64_t max_bytes = UINT64_MAX);

// File operations behind the replace, so its fallback path can be exercised.
struct SnapshotFileOps {
  // Moves from over to, replacing an existing `to`; false with the system's
  // error text.
  std::function<bool(const std::string& from, const std::string& to, std::string* error)> move;
  std::function<void(const std::string& path)> remove;
  std::function<bool(const std::string& path)> exists;
};
// rename(2), remove(3) and lstat(2).
const SnapshotFileOps& default_snapshot_file_ops();

// Moves a finished temporary file over target; when that move fails, sets
// the old target aside as target + ".bak" and retries. The new data is never
// removed on failure.
bool replace_file_keeping_backup(const std::string& temp, const std::string& target, std::string* error,
                                 const SnapshotFileOps& ops = default_snapshot_file_ops());

}  // namespace tessel
