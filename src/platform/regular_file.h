// Whole-file reads, and opens for writing, that never block: a FIFO, a device or a folder where a
// file is expected is refused, as is a file above a size limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::platform {

enum class FileReadResult { ok, cannot_open, directory, not_regular, too_large, short_read, no_memory };

// Reads a whole regular file into out (cleared on failure). The open does not wait for a FIFO's
// writer. *size, when given, receives the file's size once it is known. A file larger than
// max_bytes is refused before it is read.
FileReadResult read_regular_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes,
                                 uint64_t* size = nullptr);

// Settings files hold a few lines; this bound keeps an odd file in their place from filling memory.
constexpr uint64_t kSettingsFileLimit = uint64_t{1} << 20;

// The text of a settings file: true only when the path is a regular file of at most max_bytes that
// was read whole. Anything else (missing, a folder, a FIFO or device, too large, unreadable) gives
// false and empty text, which callers treat as a missing file unless they ask why: *problem, when
// given, is then empty for a path where nothing is, and otherwise says why the file that is there
// was not read, in words that follow its name as regular_file_problem's do ("is a folder", "cannot
// be read (Permission denied)", "is too large for a settings file (1048577 bytes)").
bool read_settings_file(const std::string& path, std::string& text, uint64_t max_bytes = kSettingsFileLimit,
                        std::string* problem = nullptr);

// Opens path for writing as a regular file, created with the permission bits `mode` (less the
// umask) or emptied, without ever waiting: a folder, FIFO, device or socket in its place, or at the
// end of a link, is refused and left as it is. A link to a regular file is followed. Returns the
// descriptor (close-on-exec, blocking writes), or -1 with the reason in *reason, in words that
// name what is wrong: "a folder is in its place", "it is a link to a device, not a regular file",
// "the folder is not writable", ...
int open_regular_file_for_writing(const std::string& path, unsigned mode, std::string* reason);

// Why path cannot be opened for reading as a regular file, in words that follow its name ("is a
// folder", "is a FIFO (a named pipe)", "links to a device", "is a link to nothing", "cannot be
// read (Permission denied)"). Empty when it can, and when nothing at all is there (then *missing
// is set). Never opens a FIFO or device, so it never waits.
std::string regular_file_problem(const std::string& path, bool* missing = nullptr);

}  // namespace tessel::platform
