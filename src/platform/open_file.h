// A regular file held open for reading: what is read, hashed or loaded is the file that was
// checked, whatever happens to its name afterwards. Not copyable; movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/regular_file.h"

namespace tessel::platform {

class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;

  // Opens a regular file for reading without waiting for a FIFO's writer: a folder, FIFO or
  // device is refused (directory / not_regular), as is a link when follow_links is false.
  FileReadResult open(const std::string& path, bool follow_links = true);

  bool is_open() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // The permission bits (0777) the file had when it was opened.
  unsigned mode() const { return mode_; }
  // Exactly n bytes at offset; false on an error or when the file ends first.
  bool read_at(uint64_t offset, void* data, size_t n) const;
  // The whole file, refused (too_large) above max_bytes.
  FileReadResult read_all(std::vector<uint8_t>& out, uint64_t max_bytes) const;
  // A path that names this open file itself (its descriptor), for calls that take only a path.
  std::string descriptor_path() const;
  void close();

 private:
  friend class PrivateFolder;
  // Takes an open descriptor; false (and closes it) unless it is a regular file.
  FileReadResult adopt(int fd);

  int fd_ = -1;
  uint64_t size_ = 0;
  unsigned mode_ = 0;
  unsigned owner_ = 0;
};

}  // namespace tessel::platform
