// Files created new: never over an existing entry and never through a link, so a name planted
// beforehand makes the create fail instead of redirecting the write.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tessel::platform {

class PrivateFolder;

// A file created new for writing and held by its descriptor: what is written, synced and closed
// is the file that was created, whatever happens to its name meanwhile. Not copyable.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile() { close(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates path exclusively, never through a link, with the permission bits `mode` (less the
  // process's umask). False with the system's error text in *error; *exists, when given, tells
  // that something already stood at path.
  bool create(const std::string& path, unsigned mode, std::string* error = nullptr, bool* exists = nullptr);
  bool is_open() const { return fd_ >= 0; }
  // All size bytes at the end of what was written; false on an error.
  bool write(const void* data, size_t size);
  // Flushes what was written to the disk.
  bool sync();
  // Whether the entry at path (a link is not followed) is this file.
  bool is_at(const std::string& path) const;
  // False when the close reports an error (the bytes may not have reached the file).
  bool close();

 private:
  friend class PrivateFolder;
  bool same_file(const void* entry_stat) const;

  int fd_ = -1;
};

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
