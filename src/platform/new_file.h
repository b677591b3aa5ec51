// Files created new: never over an existing entry and never through a link, so a name planted
// beforehand makes the create fail instead of redirecting the write.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tessel::platform {

// A stream ("wb") on a file created at path with the permission bits `mode` (less the process's
// umask); null with the system's error text in *error when anything is already at path.
std::FILE* create_new_file(const std::string& path, unsigned mode, std::string* error = nullptr);

// create_new_file, the bytes, and a close that must succeed; a failed write removes the file.
bool write_new_file(const std::string& path, const void* data, size_t size, unsigned mode,
                    std::string* error = nullptr);

// Writes the bytes to a new sibling of path and renames it over path: whatever was at path, a
// link included, is replaced, never written through.
bool replace_with_new_file(const std::string& path, const void* data, size_t size, unsigned mode,
                           std::string* error = nullptr);

}  // namespace tessel::platform
