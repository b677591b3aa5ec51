// Whole-file reads and the finished-file replace used by saves and snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/new_file.h"
#include "platform/regular_file.h"

namespace tessel::platform {
class PrivateFolder;
}  // namespace tessel::platform

namespace tessel {

// Size of a regular file; false when it cannot be taken or the path is not a
// regular file.
bool regular_file_size(const std::string& path, uint64_t& size);

// Whole-file reads that refuse FIFOs, devices, folders and files above a limit.
using platform::FileReadResult;
using platform::read_regular_file;

// Reads a whole regular file. Errors: "could not open " + path, "could not
// stat " + path, "could not read " + path; a file larger than max_bytes is
// refused before it is read: path + " is too large (" N " bytes, limit " M ")".
bool load_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error,
                     uint64_t max_bytes = UINT64_MAX);

enum class FileWriteResult { ok, cannot_open, write_failed };

// File operations behind the replace, so its fallback path and every step of
// a durable write can be exercised.
struct SnapshotFileOps {
  // Moves from over to, replacing an existing `to`; false with the system's
  // error text.
  std::function<bool(const std::string& from, const std::string& to, std::string* error)> move;
  // Removes a file or a link; never a folder.
  std::function<void(const std::string& path)> remove;
  // Whether path is a regular file (a link is not followed): only such a
  // target is ever set aside.
  std::function<bool(const std::string& path)> exists;
  // Creates path afresh, writes the bytes, flushes them to the disk and closes
  // it. A stale file or link of that name is removed first, and the new file
  // is created exclusively without following a link, so the bytes never land
  // in another file. A failed flush or close counts as a failed write, as does
  // a name that no longer holds the file once it is written.
  std::function<FileWriteResult(const std::string& path, const uint8_t* data, size_t size)> write;
  // write, with the bytes written by fill through the file created (false
  // from fill: a failed write); optional.
  std::function<FileWriteResult(const std::string& path, const std::function<bool(platform::NewFile&)>& fill)>
      write_with;
  // Flushes a folder's entries to the disk; optional.
  std::function<void(const std::string& folder)> sync_folder;
};
// rename(2), unlink(2), lstat(2), open/write/fsync/close and a folder fsync.
const SnapshotFileOps& default_snapshot_file_ops();
// The same operations on the entries of a held folder, whatever has become of
// its path: a path is taken as `shown` (the folder as the caller names it), a
// slash and an entry's name; any other path fails ("not in the folder").
SnapshotFileOps folder_file_ops(std::shared_ptr<const platform::PrivateFolder> folder, const std::string& shown);
// The entry name of path when it lies directly in the folder `shown`, else empty.
std::string name_in_folder(const std::string& shown, const std::string& path);

// Moves a finished temporary file over target; when that move fails and the
// target is a regular file, sets it aside as target + ".bak" and retries (a
// folder or link is never moved). On failure the temporary file is removed,
// unless the target could not be put back: then the new data stays in it.
// After a move the target's folder is synced.
bool replace_file_keeping_backup(const std::string& temp, const std::string& target, std::string* error,
                                 const SnapshotFileOps& ops = default_snapshot_file_ops());

// The durable replace: writes bytes to target + ".tmp" (synced to the disk),
// then replace_file_keeping_backup over target, so a crash at any step leaves
// the old target or the new one whole. A failed write or replace leaves no
// temporary file (but see replace_file_keeping_backup); a failed replace puts
// the reason in *replace_error.
enum class DurableWriteResult { ok, cannot_open, write_failed, replace_failed };
DurableWriteResult write_file_durably(const std::string& target, const uint8_t* data, size_t size,
                                      std::string* replace_error,
                                      const SnapshotFileOps& ops = default_snapshot_file_ops());

// What may stand at a path that a client's command is to replace: nothing, or
// a regular file (not a link) whose first bytes are `magic`. A shorter file
// passes only when allow_torn is set and it holds a beginning of the magic (a
// temporary file cut short by a crash). False with the reason, which names
// path and `kind` ("a savestate file"), in error.
bool replaceable_file(const std::string& path, std::string_view magic, const char* kind, bool allow_torn,
                      std::string& error);

// Makes folder and any missing folder above it (each owner-only), then checks
// it as platform::PrivateFolder does: every folder on the way, no folder
// another user can change. False with the reason in error.
bool make_private_folder(const std::string& folder, std::string& error);

}  // namespace tessel
